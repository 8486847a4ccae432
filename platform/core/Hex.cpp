/*
 * Converts bytes to and from hexadecimal text and tests whether text is lower-case hex. The digest
 * helpers hash first and then encode with hexLower, so their result is always 64 characters.
 */
#include "platform/core/Hex.h"

#include "platform/core/Crypto.h"

namespace lumasift {

std::string hexLower(ByteView bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.resize(bytes.size() * 2);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // The high four bits come first: 0x3f becomes "3f".
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 0x0f];
    }
    return out;
}

bool hasNonLowercaseHexDigit(std::string_view text) {
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return true;
    return false;
}

bool isLowerHex64(std::string_view text) {
    if (text.size() != 64) return false;
    // No early exit: a ledger checks one key per group, and the whole key is checked in one vector pass.
    bool other = false;
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // Unsigned subtraction wraps, so one comparison checks both ends of a range: '/' minus '0'
        // gives 255, which is not below 10.
        other |= !(static_cast<unsigned char>(u - '0') < 10 || static_cast<unsigned char>(u - 'a') < 6);
    }
    return !other;
}

// Empty text decodes to empty bytes, not to nothing. One bad character discards the whole result.
std::optional<Bytes> bytesFromHex(std::string_view text) {
    if (text.size() % 2 != 0) return std::nullopt;
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    Bytes out(text.size() / 2);
    for (std::size_t i = 0; i < out.size(); ++i) {
        int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return std::nullopt;
        // For "3F", 3 << 4 | 15 gives 63.
        out[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return out;
}

std::string sha256Hex(std::string_view text) { return hexLower(crypto::sha256(text)); }
std::string sha256Hex(ByteView bytes) { return hexLower(crypto::sha256(bytes)); }

}  // namespace lumasift
