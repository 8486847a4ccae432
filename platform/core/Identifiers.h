#pragma once
// UUIDs (upper-case canonical text, as every stored name uses) and ISO 8601 UTC dates to the second.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumasift {

// A random (version 4) UUID, e.g. "1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41".
std::string newUuid();
// True for 36 characters in the 8-4-4-4-12 form with upper-case hex digits only.
bool isUpperUuid(std::string_view text);

// "YYYY-MM-DDTHH:MM:SSZ" of whole seconds since 1970 (UTC); fractional seconds are floored. Nothing for
// a time outside the years 0000...9999, an infinity or NaN.
std::optional<std::string> formatIsoDate(double secondsSince1970);
// Parses exactly "YYYY-MM-DDTHH:MM:SSZ" with a valid calendar date; nothing otherwise.
std::optional<std::int64_t> parseIsoDate(std::string_view text);

}  // namespace lumasift
