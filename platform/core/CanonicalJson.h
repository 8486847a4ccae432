#pragma once
// The compact writer for every JSON text that is hashed, keyed or sealed. Unlike nlohmann's dump():
// object keys in byte order, no spaces, "/" written as "\/", control characters as \u00xx, other
// characters as raw UTF-8, integers as integers, and a floating-point number that holds a whole value
// of at most 2^53 written without a fraction (as the platform encoder writes 84.0 as 84).
#include <cstddef>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Appends the canonical text of an integer.
void appendInteger(std::string& out, std::int64_t value);

// Shortest round-trip text of a finite double, with "." whatever the locale; whole values without a fraction.
std::string formatDouble(double value);

// Whether text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF), as the
// parser requires of every string.
bool isWellFormedUtf8(std::string_view text);
// The text with each ill-formed part replaced by U+FFFD: one for each longest start of a sequence that
// breaks off, and one for each byte that starts none.
std::string replacingInvalidUtf8(std::string_view text);

// Writes the text canonical() gives (default options) straight from values, for documents too large to
// build as a Json first. Keys must come in strictly increasing byte order (std::logic_error otherwise); a
// string that is not well-formed UTF-8 or a non-finite number throws std::invalid_argument, as the text
// would not parse back.
class CanonicalWriter {
public:
    explicit CanonicalWriter(std::string& out) : out_(out) {}
    void beginObject();
    void endObject();
    void beginArray();
    void endArray();
    void key(std::string_view name);
    void string(std::string_view text);
    void integer(std::int64_t value);
    void number(double value);
    void boolean(bool value);

private:
    struct Level {
        bool object;
        bool first = true;
        std::string lastKey;
    };
    void beforeValue();

    std::string& out_;
    std::vector<Level> levels_;
};

// Reads text spelled exactly as canonical() (default options) writes it straight into values, in one pass
// and without a Json tree. Any other spelling of a value (white space, another escape or number form, keys
// out of byte order, null) or text that parse() refuses throws NotCanonical; the caller then reads the
// text with parse(), which accepts any spelling and names the faults. What this reader accepts, parse()
// reads as the same values, and canonical() writes those back as the text read.
class CanonicalReader {
public:
    struct NotCanonical : std::exception {
        const char* what() const noexcept override { return "not canonical JSON"; }
    };

    explicit CanonicalReader(std::string_view text) : text_(text) {}
    [[noreturn]] static void mismatch() { throw NotCanonical(); }

    void beginObject();
    // Reads the key when it is the next member's; false, reading nothing, otherwise. Asked in byte order,
    // so a member out of order is left unread and refused by endObject.
    bool member(std::string_view name);
    // Reads the next member's key (any key, each above the one before), or nothing at the object's end.
    std::optional<std::string> nextKey();
    void endObject();
    void beginArray();
    // Readies the next element; false, having closed the array, at its end.
    bool nextElement();

    std::string string();
    std::int64_t integer();
    double number();
    bool boolean();

    // Where the reader stands in the text.
    std::size_t offset() const { return at_; }
    // Throws NotCanonical unless every value was closed and the whole text read.
    void finish() const;

private:
    struct Level {
        bool first = true;
        std::string lastKey;
    };
    void expect(char c);
    void separator();
    std::string_view numberToken();

    std::string_view text_;
    std::size_t at_ = 0;
    std::vector<Level> levels_;
};

// The deepest nesting of arrays and objects that parse() accepts. Walking a parsed value (writing,
// copying, comparing) recurses once per level, so a hostile text nested 100,000 deep would overflow
// the stack long after it was parsed; no document of this system comes near the limit.
inline constexpr std::size_t kMaxDepth = 64;

// Parses a whole document; throws nlohmann::json::exception on malformed text, trailing bytes other than
// white space, a NUL byte anywhere, or nesting deeper than kMaxDepth (checked before anything is built).
Json parse(std::string_view text);

}  // namespace lumasift::json
