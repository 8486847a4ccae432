#pragma once
// Standard Base64 (RFC 4648 alphabet with "+" and "/", "=" padding, no line breaks): byte data inside
// stored JSON. Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"

namespace lumasift {

std::string base64Encoded(ByteView data);
// The bytes of canonical Base64 text: a multiple of four characters of the alphabet, padding only at the
// end, unused bits of the last group zero. Nothing for any other text, so each byte string has exactly
// one accepted text.
std::optional<Bytes> base64Decoded(std::string_view text);

}  // namespace lumasift
