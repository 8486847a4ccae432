#pragma once
// A private temporary folder for one test, removed with everything in it when the test ends. Its path is
// resolved (path checks compare resolved paths) and its mode is 0700, like every folder the system makes.
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace lumasift::testing {

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "lumasift-test-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = std::filesystem::canonical(pattern);
        ::chmod(path_.c_str(), 0700);
    }
    ~TempFolder() {
        std::error_code ignored;
        // Folders a test left without write or search permission must not stop the clean-up.
        ::chmod(path_.c_str(), 0700);
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ignored);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ignored)) {
            if (!it->is_symlink(ignored) && it->is_directory(ignored)) ::chmod(it->path().c_str(), 0700);
        }
        // A library of the process let go of on one of its own threads may close its last connection to a database
        // in here meanwhile, which deletes the database's log and shared index under the removal: it starts again.
        for (int attempt = 0; attempt < 4; ++attempt) {
            std::error_code error;
            std::filesystem::remove_all(path_, error);
            if (error != std::errc::no_such_file_or_directory) break;
        }
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::filesystem::path& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

}  // namespace lumasift::testing
