#pragma once
// A fresh, canonical temporary folder per test, removed afterwards, and whole-file text helpers.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

    TempFolder folder_;
    std::filesystem::path root_ = folder_.path();
};

}  // namespace lumasift::testing
