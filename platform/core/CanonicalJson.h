#pragma once
// The compact writer for every JSON text that is hashed, keyed or sealed. Unlike nlohmann's dump():
// object keys in byte order, no spaces, "/" written as "\/", control characters as \u00xx, other
// characters as raw UTF-8, integers as integers, and a floating-point number that holds a whole value
// of at most 2^53 written without a fraction (as the platform encoder writes 84.0 as 84).
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumasift::json {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

struct CanonicalOptions {
    // Sort object keys in byte order; when false the given order is kept (use OrderedJson then).
    bool sortKeys = true;
    // Write "/" as "\/".
    bool escapeSlash = true;
};

std::string canonical(const Json& value, CanonicalOptions options = {});
std::string canonical(const OrderedJson& value, CanonicalOptions options = {.sortKeys = false, .escapeSlash = true});

// Appends the JSON string literal of text, with the escapes above.
void appendQuoted(std::string& out, std::string_view text, bool escapeSlash = true);

// Shortest round-trip text of a finite double, with "." whatever the locale; whole values without a fraction.
std::string formatDouble(double value);

// The deepest nesting of arrays and objects that parse() accepts. Walking a parsed value (writing,
// copying, comparing) recurses once per level, so a hostile text nested 100,000 deep would overflow
// the stack long after it was parsed; no document of this system comes near the limit.
inline constexpr std::size_t kMaxDepth = 64;

// Parses a whole document; throws nlohmann::json::exception on malformed text, trailing bytes, or
// nesting deeper than kMaxDepth (checked before anything is built).
Json parse(std::string_view text);

}  // namespace lumasift::json
