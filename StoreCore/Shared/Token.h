#pragma once
// The shared token check and the small UTF-8 helpers behind it. Pure; thread-safe.
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace lumasift {

// True when text is valid UTF-8 of 1 to 1024 bytes and none of its scalars is a control character
// (general category Cc or Cf). Invalid UTF-8 fails: it is not text.
bool isValidToken(std::string_view text);

// Unicode general category Cc or Cf (Unicode 15): U+0000-001F, U+007F-009F, U+00AD, U+200B-200F,
// U+202A-202E, U+2060-2064, U+FEFF and the other format characters.
bool isControlScalar(char32_t scalar);

// White space or line break for title trimming: general category Z (Zs, Zl, Zp), U+0009-000D (tab and
// the line breaks), U+0085.
bool isWhitespaceOrNewlineScalar(char32_t scalar);

// Decodes strict UTF-8 (no overlongs, surrogates or values above U+10FFFF); nothing when malformed.
std::optional<std::vector<char32_t>> decodeUtf8(std::string_view text);

}  // namespace lumasift
