#pragma once
// The shared helpers that open an existing file for writing and close a descriptor quietly. The
// descriptor's owner is UniqueFd; platform errors are thrown as std::system_error carrying errno unchanged.
#include <filesystem>

#include "platform/core/UniqueFd.h"

namespace lumasift {

// Opens an existing file for writing (O_WRONLY | O_CLOEXEC | O_NOFOLLOW, no O_CREAT, no truncation),
// positioned at its start. Throws std::system_error with the system's errno (ENOENT when missing, ELOOP for
// a symbolic link).
UniqueFd openExistingFileForWriting(const std::filesystem::path& path);

// Closes the descriptor held and ignores a failure to close; safe when none is held.
void closeQuietly(UniqueFd& handle) noexcept;

}  // namespace lumasift
