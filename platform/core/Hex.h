#pragma once
// Lower-case hexadecimal text of digests and byte strings.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"

namespace lumasift {

std::string hexLower(ByteView bytes);
template <std::size_t N>
std::string hexLower(const std::array<std::uint8_t, N>& bytes) {
    return hexLower(ByteView(bytes.data(), N));
}

// True when any byte of text is not one of 0-9 and a-f (false for the empty text). It never looks at the
// length: a digest, token or proof is accepted only as exactly 64 characters of which none is such a byte,
// which is isLowerHex64.
bool hasNonLowercaseHexDigit(std::string_view text);

// Exactly 64 characters of [0-9a-f].
bool isLowerHex64(std::string_view text);

// Decodes hexadecimal text of either case; nothing for odd lengths or other characters.
std::optional<Bytes> bytesFromHex(std::string_view text);

// Lower-case hex SHA-256 of text.
std::string sha256Hex(std::string_view text);
std::string sha256Hex(ByteView bytes);

}  // namespace lumasift
