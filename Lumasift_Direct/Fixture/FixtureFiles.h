#pragma once
// The file steps the fixture and synthetic scans share: a new file that refuses to replace anything, a
// plain overwrite (to damage a cached file on purpose), and a removal that never fails a scan.
//
// Thread-safe and stateless. Errors: std::system_error carrying errno unchanged.
#include <filesystem>

#include "platform/core/Bytes.h"

namespace lumasift {

// Creates the file (mode 0600, never through a symbolic link) and writes every byte; EEXIST when a file of
// that name is already there.
void writeNewFile(const std::filesystem::path& path, ByteView bytes);
// Replaces the content of an existing or new file with bytes (truncating it first).
void overwriteFile(const std::filesystem::path& path, ByteView bytes);
// Removes a file or a folder with everything in it and ignores every error.
void removeFileItem(const std::filesystem::path& path) noexcept;

}  // namespace lumasift
