#pragma once
// A file's bytes, and a PNG's width and height as its header chunk gives them (big-endian at bytes 16 and
// 20); 0 by 0 for a file that is not a PNG.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace lumasift::testing {

inline std::string fileContents(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::pair<std::uint32_t, std::uint32_t> pngSize(const std::filesystem::path& file) {
    const std::string bytes = fileContents(file);
    if (bytes.size() < 24 || bytes.compare(1, 3, "PNG") != 0) return {0, 0};
    auto word = [&](std::size_t at) {
        std::uint32_t value = 0;
        for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
        return value;
    };
    return {word(16), word(20)};
}

}  // namespace lumasift::testing
