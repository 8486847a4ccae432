#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

struct Range {
    char32_t first;
    char32_t last;
};

// General category Cf, Unicode 15.0.
constexpr Range kFormatRanges[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},
    {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
};

// General category Z (Zs, Zl, Zp).
constexpr Range kSeparatorRanges[] = {
    {0x0020, 0x0020}, {0x00A0, 0x00A0}, {0x1680, 0x1680}, {0x2000, 0x200A},
    {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

template <std::size_t N>
bool inRanges(const Range (&ranges)[N], char32_t scalar) {
    for (const auto& range : ranges)
        if (scalar >= range.first && scalar <= range.last) return true;
    return false;
}

}  // namespace

bool isControlScalar(char32_t scalar) {
    if (scalar <= 0x1F || (scalar >= 0x7F && scalar <= 0x9F)) return true;
    // Most text (every hex token) lies below the first format range.
    if (scalar < kFormatRanges[0].first) return false;
    return inRanges(kFormatRanges, scalar);
}

bool isWhitespaceOrNewlineScalar(char32_t scalar) {
    if ((scalar >= 0x09 && scalar <= 0x0D) || scalar == 0x85) return true;
    return inRanges(kSeparatorRanges, scalar);
}

namespace {

// The scalar that starts at text[i], advancing i past it; nothing when the bytes there are not UTF-8.
std::optional<char32_t> nextScalar(std::string_view text, std::size_t& i) {
    auto b0 = static_cast<unsigned char>(text[i]);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t length;
    char32_t scalar;
    char32_t minimum;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2, scalar = b0 & 0x1F, minimum = 0x80;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3, scalar = b0 & 0x0F, minimum = 0x800;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4, scalar = b0 & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
        auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        scalar = (scalar << 6) | (b & 0x3F);
    }
    if (scalar < minimum || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return std::nullopt;
    i += length;
    return scalar;
}

}  // namespace

std::optional<std::vector<char32_t>> decodeUtf8(std::string_view text) {
    std::vector<char32_t> out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::optional<char32_t> scalar = nextScalar(text, i);
        if (!scalar) return std::nullopt;
        out.push_back(*scalar);
    }
    return out;
}

bool isValidToken(std::string_view text) {
    if (text.empty() || text.size() > 1024) return false;
    // Checked as it is decoded: a whole library checks a token per group, and a decoded copy of each
    // would cost more than the check.
    std::size_t i = 0;
    while (i < text.size()) {
        const std::optional<char32_t> scalar = nextScalar(text, i);
        if (!scalar || isControlScalar(*scalar)) return false;
    }
    return true;
}

}  // namespace lumasift
