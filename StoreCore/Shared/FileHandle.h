#pragma once
// An owned, writable file descriptor (in place of a Foundation file handle) and the shared helper that
// opens an existing file for writing. Move-only; one thread at a time. Platform errors are
// thrown as std::system_error carrying errno unchanged.
#include <cstdint>
#include <filesystem>

#include "platform/core/Bytes.h"

namespace lumasift {

class FileHandle {
public:
    FileHandle() = default;
    // Takes ownership of an open descriptor (-1 for none).
    explicit FileHandle(int fd) noexcept : fd_(fd) {}
    FileHandle(FileHandle&& other) noexcept;
    FileHandle& operator=(FileHandle&& other) noexcept;
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    // Closes quietly if still open.
    ~FileHandle();

    bool isOpen() const noexcept { return fd_ >= 0; }
    int descriptor() const noexcept { return fd_; }

    // Writes every byte (retrying short writes and EINTR); throws std::system_error.
    void write(ByteView data);
    // fsync(2); throws std::system_error.
    void synchronize();
    // close(2); the handle is closed afterwards even when this throws std::system_error.
    void close();
    // Closes and ignores any error; safe on a closed handle.
    void closeQuietly() noexcept;
    // Gives up ownership without closing.
    int release() noexcept;

private:
    int fd_ = -1;
};

// Opens an existing file for writing (O_WRONLY | O_CLOEXEC | O_NOFOLLOW, no O_CREAT, no truncation),
// positioned at its start. Throws std::system_error with the system's errno (ENOENT when missing, ELOOP for
// a symbolic link).
FileHandle openExistingFileForWriting(const std::filesystem::path& path);

// closeQuietly: closes the handle and ignores a failure to close.
void closeQuietly(FileHandle& handle) noexcept;

}  // namespace lumasift
