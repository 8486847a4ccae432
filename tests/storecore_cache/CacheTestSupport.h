/*
 * Reads and writes whole files as raw bytes and inspects directory entries without following
 * symbolic links.
 */
#pragma once
// Small file helpers of the cache tests.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/FailureOf.h"

#include "platform/core/Failure.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A link reports its own mode. The failure value 0xFFFF lies above the 07777 mask, so it cannot
// equal a real mode.
inline unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

// A dangling link counts as existing, because lstat looks at the entry itself.
inline bool existsEntry(const fs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace lumasift::testing
