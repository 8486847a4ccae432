#pragma once
// Lower-case hexadecimal digests and keyed digests used across the core module.
// Pure functions; thread-safe.
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

namespace lumasift {

// The per-byte pairs themselves ("0a", "ab", ...), in byte order.
std::vector<std::string> authenticationCodeHexPairs(ByteView code);

// Lower-case hex SHA-256 of bytes or text (64 characters).
std::string sha256DigestHex(ByteView data);
inline std::string sha256DigestHex(std::string_view text) { return sha256DigestHex(asBytes(text)); }

// HMAC-SHA256 of data keyed directly with key, as 64 lower-case hexadecimal digits. Never fails.
std::string hmacHex(ByteView data, ByteView key);
inline std::string hmacHex(std::string_view data, ByteView key) { return hmacHex(asBytes(data), key); }

// Exactly 64 characters of 0-9 and a-f, and its length-free half (re-exported from the platform's Hex.h).
using lumasift::hasNonLowercaseHexDigit;
using lumasift::isLowerHex64;

}  // namespace lumasift
