/*
 * Both writers go through one open call, and the single flag each adds decides what an existing
 * file means: O_EXCL makes it an EEXIST error, O_TRUNC empties it.
 */
#include "Lumasift_Direct/Fixture/FixtureFiles.h"

#include <fcntl.h>

#include <cerrno>
#include <system_error>

#include "platform/core/UniqueFd.h"

namespace lumasift {

namespace {

// Mode 0600 applies only when this open creates the file; an overwrite leaves an existing file's
// mode alone.
void writeWhole(const std::filesystem::path& path, ByteView bytes, int flags, const char* what) {
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | flags, 0600));
    if (!fd.valid()) throw std::system_error(errno, std::generic_category(), what);
    fd.write(bytes);
    fd.close();
}

}  // namespace

void writeNewFile(const std::filesystem::path& path, ByteView bytes) {
    writeWhole(path, bytes, O_EXCL, "cannot create a fixture file");
}

void overwriteFile(const std::filesystem::path& path, ByteView bytes) {
    writeWhole(path, bytes, O_TRUNC, "cannot replace a fixture file");
}

void removeFileItem(const std::filesystem::path& path) noexcept {
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

}  // namespace lumasift
