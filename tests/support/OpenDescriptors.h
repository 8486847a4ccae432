#pragma once
// What this process holds open in a folder: a library's connections keep a descriptor of the folder they read
// and of the database's files in it until they are closed, and closing the last one deletes the database's log
// there. A test that removes a library's folder waits until none is left, or the removal meets a file deleted
// under it.
#include <cstddef>
#include <filesystem>
#include <string>
#include <system_error>

namespace lumasift::testing {

// Whether a descriptor of this process refers to the folder or to something in it.
inline bool descriptorIn(const std::filesystem::path& folder) {
    const std::string prefix = folder.string() + "/";
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        const std::string target = std::filesystem::read_symlink(entry.path(), unreadable).string();
        if (unreadable) continue;
        if (target == folder.string() || target.starts_with(prefix)) return true;
    }
    return false;
}

// How many descriptors of this process refer to the file.
inline std::size_t descriptorsTo(const std::filesystem::path& file) {
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        std::error_code unreadable;
        if (std::filesystem::read_symlink(entry.path(), unreadable) == file && !unreadable) ++count;
    }
    return count;
}

// Waits until this process holds nothing open in the folder: `step` is what lets the holder go on (a watch pass of
// the library, which lets go of a folder no longer at its path; a pause while a library is let go of on one of its
// own threads), taken at most `steps` times. Whether nothing is held any more.
template <typename Step>
bool awaitLetGoOf(const std::filesystem::path& folder, Step step, int steps) {
    for (int taken = 0; taken < steps && descriptorIn(folder); ++taken) step();
    return !descriptorIn(folder);
}

}  // namespace lumasift::testing
