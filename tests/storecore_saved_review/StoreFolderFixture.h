#pragma once
// A fresh, canonical temporary folder per test, removed afterwards, and whole-file text helpers.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/TempFolder.h"

namespace lumasift::testing {

class StoreFolderFixture : public ::testing::Test {
protected:
    static std::string read(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const std::filesystem::path& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static timespec modifiedTime(const std::filesystem::path& path) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) throw std::runtime_error("stat");
        return st.st_mtim;
    }
    // Sets the access and modification times; the change time becomes now, as on every status change.
    static void setModifiedTime(const std::filesystem::path& path, timespec modified) {
        const timespec times[2] = {modified, modified};
        if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0) throw std::runtime_error("utimensat");
    }

    TempFolder folder_;
    std::filesystem::path root_ = folder_.path();
};

}  // namespace lumasift::testing
