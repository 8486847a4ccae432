/*
 * Turns JSON values into one compact spelling, with no white space and a single form for each
 * number, and reads such text back strictly. canonical() walks a parsed tree through write(),
 * while CanonicalWriter appends values in the order its caller names them; both rely on
 * appendQuoted() and formatDouble(). CanonicalReader goes the other way: it moves at_ through the
 * text, keeps a stack of open levels to know when a comma is due, and calls mismatch() on other
 * spellings. Its finish() belongs after the last value. parse() stands apart: it takes ordinary
 * JSON but refuses NUL bytes and excessive nesting before nlohmann's parser runs.
 */
#include "platform/core/CanonicalJson.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace lumasift::json {

namespace {

// The bytes a string literal never holds as they are: the quote, the backslash, the control characters,
// and "/" unless it is left as it is.
struct SpecialBytes {
    // Both tables are indexed by the unsigned byte value and differ only at "/". The writing side
    // picks one by option; CanonicalReader::string() uses this one, so it accepts "/" only in its
    // escaped form.
    bool withSlash[256] = {};
    bool withoutSlash[256] = {};
    constexpr SpecialBytes() {
        for (int c = 0; c < 0x20; ++c) withSlash[c] = withoutSlash[c] = true;
        withSlash['"'] = withoutSlash['"'] = true;
        withSlash['\\'] = withoutSlash['\\'] = true;
        withSlash['/'] = true;
    }
};
constexpr SpecialBytes kSpecial;

}  // namespace

void appendInteger(std::string& out, std::int64_t value) {
    // The longest value, -9223372036854775808, has 20 characters, so the conversion cannot run out
    // of room and its error code needs no check.
    char digits[24];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
}

// Appends to out without clearing it. Bytes from 0x80 up are copied unchecked, so a caller that
// needs valid UTF-8 must test the text first, as CanonicalWriter::string() does.
void appendQuoted(std::string& out, std::string_view text, bool escapeSlash) {
    static constexpr char kDigits[] = "0123456789abcdef";
    const bool* special = escapeSlash ? kSpecial.withSlash : kSpecial.withoutSlash;
    out.push_back('"');
    // Bytes that stand for themselves are copied a run at a time.
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Without the cast, a byte from 0x80 up could be negative where char is signed and index
        // before the table.
        const auto c = static_cast<unsigned char>(text[i]);
        if (!special[c]) continue;
        // With "a/b" and escaped slashes, the stop at i = 1 copies "a", sets run to 2 and adds the
        // escape; the "b" is copied after the loop. Two special bytes in a row give an empty run
        // here.
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '/': out += "\\/"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out.push_back(kDigits[c >> 4]);
                out.push_back(kDigits[c & 0xf]);
        }
    }
    out.append(text.data() + run, text.size() - run);
    out.push_back('"');
}

std::string formatDouble(double value) {
    if (!std::isfinite(value)) throw std::invalid_argument("canonical JSON: non-finite number");
    // Whole numbers up to 2^53 in magnitude are written without point or exponent: 3.0 gives "3",
    // and -0.0 gives "0" because the cast drops the sign. The bound also keeps the cast to long
    // long in range.
    if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0) {
        char buf[32];
        auto res = std::to_chars(buf, buf + sizeof buf, static_cast<long long>(value));
        return {buf, res.ptr};
    }
    char buf[64];
    // Without a format argument, to_chars gives the shortest text that reads back as the same
    // double, whatever the locale: 0.1 stays "0.1" and 1e16 becomes "1e+16".
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return {buf, res.ptr};
}

namespace {

// Calls itself once per nesting level, appending to the same string, so the stack used grows with
// the depth of the value.
template <typename J>
void write(std::string& out, const J& value, const CanonicalOptions& options) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: out += "null"; break;
        case nlohmann::json::value_t::boolean: out += value.template get<bool>() ? "true" : "false"; break;
        case nlohmann::json::value_t::number_integer: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, value.template get<std::int64_t>());
            out.append(buf, res.ptr);
            break;
        }
        case nlohmann::json::value_t::number_unsigned: {
            char buf[32];
            auto res = std::to_chars(buf, buf + sizeof buf, value.template get<std::uint64_t>());
            out.append(buf, res.ptr);
            break;
        }
        // A float holding a whole number loses its type in the text: 2.0 and the integer 2 both
        // come out as "2".
        case nlohmann::json::value_t::number_float: out += formatDouble(value.template get<double>()); break;
        case nlohmann::json::value_t::string:
            appendQuoted(out, value.template get_ref<const std::string&>(), options.escapeSlash);
            break;
        case nlohmann::json::value_t::array: {
            out.push_back('[');
            bool first = true;
            for (const auto& item : value) {
                if (!first) out.push_back(',');
                first = false;
                write(out, item, options);
            }
            out.push_back(']');
            break;
        }
        case nlohmann::json::value_t::object: {
            // Sorting moves pointers to the keys and values instead of copying them; they stay
            // valid because the tree is not changed during the walk.
            std::vector<std::pair<const std::string*, const J*>> items;
            items.reserve(value.size());
            for (auto it = value.begin(); it != value.end(); ++it) items.emplace_back(&it.key(), &it.value());
            // Keys compare as unsigned bytes, so "Z" (0x5A) comes before "a" (0x61) and non-ASCII
            // keys follow all ASCII ones. Without sorting, the container's own order is kept.
            if (options.sortKeys)
                std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
            out.push_back('{');
            bool first = true;
            for (const auto& [key, item] : items) {
                if (!first) out.push_back(',');
                first = false;
                appendQuoted(out, *key, options.escapeSlash);
                out.push_back(':');
                write(out, *item, options);
            }
            out.push_back('}');
            break;
        }
        // nlohmann's binary and discarded values end here, as JSON has no spelling for them.
        default: throw std::invalid_argument("canonical JSON: unsupported value");
    }
}

}  // namespace

std::string canonical(const Json& value, CanonicalOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

std::string canonical(const OrderedJson& value, CanonicalOptions options) {
    std::string out;
    write(out, value, options);
    return out;
}

namespace {

// The length of the well-formed sequence that starts at bytes[i] (1 to 4), or 0 when none does; then
// `prefix` is the length of the longest start of a well-formed sequence there (at least 1).
std::size_t sequenceAt(const unsigned char* bytes, std::size_t size, std::size_t i, std::size_t& prefix) {
    // The caller must ensure i < size, as this byte is read without a test.
    const unsigned char b0 = bytes[i];
    prefix = 1;
    if (b0 < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        length = 2;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        length = 3;
        if (b0 == 0xE0) low = 0xA0;   // overlong
        if (b0 == 0xED) high = 0x9F;  // surrogates
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        length = 4;
        if (b0 == 0xF0) low = 0x90;   // overlong
        if (b0 == 0xF4) high = 0x8F;  // above U+10FFFF
    } else {
        // A stray continuation byte, C0 and C1 (which could only start overlong forms) and F5 to
        // FF never start a sequence; prefix stays 1.
        return 0;
    }
    if (size - i < 2 || bytes[i + 1] < low || bytes[i + 1] > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        // The k bytes before this one have passed, so they form the prefix if this one fails. For
        // E2 82 41 the third byte is no continuation, and the result is 0 with prefix 2.
        prefix = k;
        if (size - i <= k || (bytes[i + k] & 0xC0) != 0x80) return 0;
    }
    return length;
}

}  // namespace

bool isWellFormedUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::size_t i = 0;
    while (i < size) {
        // ASCII eight bytes at a time.
        std::uint64_t word;
        if (size - i >= sizeof word) {
            // memcpy reads the word at any alignment. The mask tests the top bit of each byte, so
            // byte order does not matter. When a bit is set, a single sequence is checked below
            // and the word test is tried again after it.
            std::memcpy(&word, bytes + i, sizeof word);
            if ((word & 0x8080808080808080u) == 0) {
                i += sizeof word;
                continue;
            }
        }
        std::size_t prefix;
        const std::size_t length = sequenceAt(bytes, size, i, prefix);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Each broken stretch becomes one U+FFFD, not one per byte: E2 82 41 gives one replacement
// character and then "A". Well-formed text comes back unchanged.
std::string replacingInvalidUtf8(std::string_view text) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    std::string out;
    out.reserve(size);
    std::size_t i = 0;
    while (i < size) {
        std::size_t prefix;
        const std::size_t length = sequenceAt(bytes, size, i, prefix);
        if (length > 0) {
            out.append(text.substr(i, length));
            i += length;
        } else {
            out += "\xEF\xBF\xBD";  // U+FFFD
            // prefix is at least 1, so the loop moves on even when the first byte is invalid by
            // itself.
            i += prefix;
        }
    }
    return out;
}

// ---- Writer ------------------------------------------------------------------------------------------

void CanonicalWriter::beforeValue() {
    // Inside an object this does nothing, which also lets key() write its name through string()
    // without a second comma.
    if (levels_.empty() || levels_.back().object) return;  // a key already placed its comma
    if (!levels_.back().first) out_.push_back(',');
    levels_.back().first = false;
}

void CanonicalWriter::beginObject() {
    // Must come before the push, while the top level is still the parent whose comma may be due.
    beforeValue();
    out_.push_back('{');
    levels_.push_back({.object = true, .first = true, .lastKey = {}});
}

void CanonicalWriter::endObject() {
    if (levels_.empty() || !levels_.back().object) throw std::logic_error("canonical JSON: no object to end");
    levels_.pop_back();
    out_.push_back('}');
}

void CanonicalWriter::beginArray() {
    beforeValue();
    out_.push_back('[');
    levels_.push_back({.object = false, .first = true, .lastKey = {}});
}

void CanonicalWriter::endArray() {
    if (levels_.empty() || levels_.back().object) throw std::logic_error("canonical JSON: no array to end");
    levels_.pop_back();
    out_.push_back(']');
}

void CanonicalWriter::key(std::string_view name) {
    if (levels_.empty() || !levels_.back().object) throw std::logic_error("canonical JSON: key outside an object");
    Level& level = levels_.back();
    // The first key skips the order test: lastKey is still empty then, and the test would refuse
    // an empty first key. For later keys, "<=" refuses duplicates as well as "B" after "a".
    if (!level.first) {
        if (name <= level.lastKey) throw std::logic_error("canonical JSON: keys out of byte order");
        out_.push_back(',');
    }
    level.first = false;
    level.lastKey = name;
    string(name);
    out_.push_back(':');
}

void CanonicalWriter::string(std::string_view text) {
    // Tested before beforeValue(), so refused text leaves neither a comma nor a changed level
    // behind.
    if (!isWellFormedUtf8(text)) throw std::invalid_argument("canonical JSON: text is not UTF-8");
    beforeValue();
    appendQuoted(out_, text);
}

void CanonicalWriter::integer(std::int64_t value) {
    beforeValue();
    char buf[32];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    out_.append(buf, res.ptr);
}

// A whole value is written as an integer, so number(3.0) and integer(3) append the same text.
void CanonicalWriter::number(double value) {
    beforeValue();
    out_ += formatDouble(value);
}

void CanonicalWriter::boolean(bool value) {
    beforeValue();
    out_ += value ? "true" : "false";
}

// ---- Reader ------------------------------------------------------------------------------------------

void CanonicalReader::expect(char c) {
    if (at_ >= text_.size() || text_[at_] != c) mismatch();
    ++at_;
}

// The comma before every member or element but the first.
void CanonicalReader::separator() {
    // Needs an open level; nextKey() and nextElement() test for one before they call this.
    Level& level = levels_.back();
    if (!level.first) expect(',');
    level.first = false;
}

// Looks for no comma: member(), nextKey() or nextElement() has already taken the one before this
// value.
void CanonicalReader::beginObject() {
    expect('{');
    levels_.emplace_back();
}

// Takes the next key only if it is name; otherwise nothing moves, and the caller can try another
// name or end the object. The name is compared with the raw text, so a key containing escapes must
// be given in escaped form. lastKey is not updated: the order of keys read this way is the order
// of the caller's calls.
bool CanonicalReader::member(std::string_view name) {
    if (levels_.empty()) mismatch();
    const bool first = levels_.back().first;
    // The key starts after the comma, if one is due. With ,"id":5 left and name "id", at is at_ +
    // 1, the match covers five bytes, and at_ ends on the 5.
    std::size_t at = at_ + (first ? 0 : 1);
    // The whole key with its quotes and colon: a key that merely begins with name is another member.
    if (at + name.size() + 3 > text_.size() || (!first && text_[at_] != ',') || text_[at] != '"' ||
        text_.compare(at + 1, name.size(), name) != 0 || text_[at + 1 + name.size()] != '"' ||
        text_[at + 2 + name.size()] != ':') {
        return false;
    }
    levels_.back().first = false;
    at_ = at + name.size() + 3;
    return true;
}

std::optional<std::string> CanonicalReader::nextKey() {
    if (levels_.empty()) mismatch();
    // The closing brace is left in place for endObject(), unlike nextElement(), which takes its
    // bracket and closes the level itself.
    if (at_ < text_.size() && text_[at_] == '}') return std::nullopt;
    // Read before separator() clears the flag; the order test below needs to know whether a key
    // came before.
    const bool first = levels_.back().first;
    separator();
    std::string name = string();
    expect(':');
    Level& level = levels_.back();
    if (!first && name <= level.lastKey) mismatch();
    level.lastKey = name;
    return name;
}

void CanonicalReader::endObject() {
    // Pairs with beginObject(), whose level is popped below. Unread members stop it, as the next
    // byte is then not the brace.
    expect('}');
    levels_.pop_back();
}

void CanonicalReader::beginArray() {
    expect('[');
    levels_.emplace_back();
}

bool CanonicalReader::nextElement() {
    if (levels_.empty()) mismatch();
    if (at_ < text_.size() && text_[at_] == ']') {
        ++at_;
        levels_.pop_back();
        return false;
    }
    // After a trailing comma, as in [1,], this still returns true; the read of the element then
    // fails on the bracket.
    separator();
    return true;
}

std::string CanonicalReader::string() {
    expect('"');
    std::string out;
    // Stays true while no raw byte is above 0x7F, which spares plain text the UTF-8 pass at the
    // end. Escapes yield only ASCII, so they need not clear it.
    bool ascii = true;
    for (;;) {
        // Bytes that stand for themselves, copied a run at a time.
        std::size_t run = at_;
        while (run < text_.size()) {
            const auto c = static_cast<unsigned char>(text_[run]);
            if (kSpecial.withSlash[c]) break;
            if (c >= 0x80) ascii = false;
            ++run;
        }
        out.append(text_.data() + at_, run - at_);
        at_ = run;
        if (at_ >= text_.size()) mismatch();
        const char c = text_[at_++];
        if (c == '"') break;
        if (c != '\\' || at_ >= text_.size()) mismatch();  // a raw "/" or control character
        const char escaped = text_[at_++];
        switch (escaped) {
            case '"': out.push_back('"'); break;
            case '\\': out.push_back('\\'); break;
            case '/': out.push_back('/'); break;
            case 'b': out.push_back('\b'); break;
            case 'f': out.push_back('\f'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 'u': {
                // Only the other control characters, as \u00 and two lower-case digits.
                static constexpr std::string_view kDigits = "0123456789abcdef";
                if (text_.size() - at_ < 4 || text_.compare(at_, 2, "00") != 0) mismatch();
                const std::size_t high = kDigits.find(text_[at_ + 2]);
                const std::size_t low = kDigits.find(text_[at_ + 3]);
                if (high > 1 || low == std::string_view::npos) mismatch();
                const char value = static_cast<char>(high * 16 + low);
                if (value == '\b' || value == '\f' || value == '\n' || value == '\r' || value == '\t') mismatch();
                out.push_back(value);
                at_ += 4;
                break;
            }
            default: mismatch();
        }
    }
    if (!ascii && !isWellFormedUtf8(out)) mismatch();
    return out;
}

// Takes the longest run of bytes that can occur in a number without checking their order;
// something like "1-2" is left for integer() and number() to refuse.
std::string_view CanonicalReader::numberToken() {
    const std::size_t start = at_;
    static constexpr std::string_view kNumberBytes = "0123456789+-.eE";
    while (at_ < text_.size() && kNumberBytes.find(text_[at_]) != std::string_view::npos) ++at_;
    if (at_ == start) mismatch();
    return text_.substr(start, at_ - start);
}

std::int64_t CanonicalReader::integer() {
    const std::string_view token = numberToken();
    std::int64_t value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size()) mismatch();
    char buf[32];
    // Writing the value again and comparing refuses other spellings of it, such as "-0" or "007".
    // Text out of the 64-bit range has already failed in from_chars.
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    if (std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)) != token) mismatch();
    return value;
}

double CanonicalReader::number() {
    const std::string_view token = numberToken();
    double value = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (error != std::errc() || end != token.data() + token.size() || !std::isfinite(value)) mismatch();
    // Only the spelling formatDouble() gives is accepted: "1.0", "1e2" and "-0" are refused, since
    // it writes "1", "100" and "0".
    if (formatDouble(value) != token) mismatch();
    return value;
}

bool CanonicalReader::boolean() {
    // compare() shortens the range at the end of the text, so a cut-off word simply differs. What
    // follows the word is left to the next read or finish().
    if (text_.compare(at_, 4, "true") == 0) {
        at_ += 4;
        return true;
    }
    if (text_.compare(at_, 5, "false") == 0) {
        at_ += 5;
        return false;
    }
    mismatch();
}

void CanonicalReader::finish() const {
    // Every level must be closed and every byte used, so even a final newline is refused.
    if (!levels_.empty() || at_ != text_.size()) mismatch();
}

namespace {

// Where the text first opens an array or object deeper than limit, counting brackets outside strings
// (exact for well-formed text; malformed text is refused by the parser anyway); npos when it never does.
std::size_t firstTooDeep(std::string_view text, std::size_t limit) {
    std::size_t depth = 0;
    bool inString = false;
    bool escaped = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                inString = false;
            }
            continue;
        }
        if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With limit 2, the text "[[[" returns 2, the position of the third bracket.
            if (++depth > limit) return i;
        } else if ((c == ']' || c == '}') && depth > 0) {
            // The test for depth > 0 keeps a stray closing bracket from wrapping the unsigned
            // count around.
            --depth;
        }
    }
    return std::string_view::npos;
}

}  // namespace

Json parse(std::string_view text) {
    // nlohmann's lexer takes a NUL byte for the end of the input, so "{}\0anything" would read as "{}";
    // no JSON text holds a NUL (inside a string it must be escaped).
    if (std::size_t at = text.find('\0'); at != std::string_view::npos) {
        // Uses the parser's own exception type, so a caller handles this refusal and a syntax
        // error alike. The position counts from 1.
        throw Json::parse_error::create(101, at + 1, "NUL byte in the text", nullptr);
    }
    // Runs before any tree is built, so a value returned from here also bounds the recursion of
    // write().
    if (std::size_t at = firstTooDeep(text, kMaxDepth); at != std::string_view::npos) {
        throw Json::parse_error::create(
            101, at + 1, "nested deeper than " + std::to_string(kMaxDepth) + " arrays and objects", nullptr);
    }
    return Json::parse(text.begin(), text.end());
}

}  // namespace lumasift::json
