/*
 * Checks the core text formats and helpers: canonical JSON written whole, written in steps and
 * read back, UTF-8 repair, UUIDs, ISO dates and change notification. One escape table drives both
 * the writing and the reading tests, so a new row has to hold for appendQuoted(), canonical(),
 * parse() and CanonicalReader alike. Canonical text gives a value one spelling: the reader takes
 * what canonical() writes and refuses other spellings of the same value. The stepwise writer and
 * reader depend on call order, with object keys visited in ascending byte order.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "platform/core/ChangeSignal.h"
#include "platform/core/Identifiers.h"

using namespace lumasift;
using namespace std::literals;

TEST(CanonicalJson, SortsKeysCompactsAndEscapesSolidus) {
    auto value = json::parse(R"({"b":1,"a":{"z":"x/y","B":[true,null,-3]},"A":"line\nfeed\u0001"})");
    // Sorting applies at each level: "A" (0x41) comes before "a" (0x61) outside, and "B" before
    // "z" inside. The array keeps its order, because position carries meaning there.
    EXPECT_EQ(json::canonical(value), R"({"A":"line\nfeed\u0001","a":{"B":[true,null,-3],"z":"x\/y"},"b":1})");
}

TEST(CanonicalJson, WritesNumbersLikeThePlatformEncoder) {
    // A whole double loses its fraction, so 84.0 and the integer 84 have the same canonical text.
    EXPECT_EQ(json::canonical(json::Json(84.0)), "84");
    EXPECT_EQ(json::canonical(json::Json(84.375)), "84.375");
    EXPECT_EQ(json::canonical(json::Json(-0.1)), "-0.1");
    // This is 2^64-1. Passing through a double would round it up to 18446744073709551616, so
    // unsigned integers need a path of their own.
    EXPECT_EQ(json::canonical(json::Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    // JSON has no spelling for NaN, so the call throws instead of writing text that could not be
    // parsed.
    EXPECT_THROW(json::canonical(json::Json(std::nan(""))), std::invalid_argument);
}

TEST(CanonicalJson, KeepsOrderWhenAsked) {
    json::OrderedJson value = json::OrderedJson::object();
    value["z"] = 1;
    value["a"] = "/";
    // Insertion order survives here, "z" before "a", while the solidus is still escaped: key order
    // and escaping are independent choices.
    EXPECT_EQ(json::canonical(value), R"({"z":1,"a":"\/"})");
    EXPECT_EQ(json::canonical(json::Json{{"a", "/"}}, {.sortKeys = true, .escapeSlash = false}), R"({"a":"/"})");
}

TEST(CanonicalJson, SortsKeysByBytesNotLocale) {
    auto value = json::parse(R"({"é":1,"z":2,"Z":3})");
    // The order is 0x5A, 0x7A, 0xC3. A locale's collation could put "é" before "z", and the text
    // would then differ between machines.
    EXPECT_EQ(json::canonical(value), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

// Expected texts computed outside this code: Python's json.dumps(text, ensure_ascii=False) with "/" replaced by
// "\/" (and left as "/" for the unescaped rows).
struct EscapeRow {
    // A view with an explicit length, since some rows contain a NUL byte that would end a plain C
    // string.
    std::string_view text;
    // The expected JSON string, including its surrounding quotation marks.
    std::string_view written;
    const char* what;
};

constexpr EscapeRow kEscapes[] = {
    {"\""sv, R"("\"")"sv, "quotation mark"},
    {"\\"sv, R"("\\")"sv, "reverse solidus"},
    {"/"sv, R"("\/")"sv, "solidus"},
    {"\b"sv, R"("\b")"sv, "backspace"},
    {"\f"sv, R"("\f")"sv, "form feed"},
    {"\n"sv, R"("\n")"sv, "line feed"},
    {"\r"sv, R"("\r")"sv, "carriage return"},
    {"\t"sv, R"("\t")"sv, "tab"},
    {"\x00"sv, R"("\u0000")"sv, "U+0000"},
    {"\x01"sv, R"("\u0001")"sv, "U+0001"},
    {"\x02"sv, R"("\u0002")"sv, "U+0002"},
    {"\x03"sv, R"("\u0003")"sv, "U+0003"},
    {"\x04"sv, R"("\u0004")"sv, "U+0004"},
    {"\x05"sv, R"("\u0005")"sv, "U+0005"},
    {"\x06"sv, R"("\u0006")"sv, "U+0006"},
    {"\x07"sv, R"("\u0007")"sv, "U+0007"},
    {"\x0B"sv, R"("\u000b")"sv, "U+000B"},
    {"\x0E"sv, R"("\u000e")"sv, "U+000E"},
    {"\x0F"sv, R"("\u000f")"sv, "U+000F"},
    {"\x10"sv, R"("\u0010")"sv, "U+0010"},
    {"\x11"sv, R"("\u0011")"sv, "U+0011"},
    {"\x12"sv, R"("\u0012")"sv, "U+0012"},
    {"\x13"sv, R"("\u0013")"sv, "U+0013"},
    {"\x14"sv, R"("\u0014")"sv, "U+0014"},
    {"\x15"sv, R"("\u0015")"sv, "U+0015"},
    {"\x16"sv, R"("\u0016")"sv, "U+0016"},
    {"\x17"sv, R"("\u0017")"sv, "U+0017"},
    {"\x18"sv, R"("\u0018")"sv, "U+0018"},
    {"\x19"sv, R"("\u0019")"sv, "U+0019"},
    {"\x1A"sv, R"("\u001a")"sv, "U+001A"},
    {"\x1B"sv, R"("\u001b")"sv, "U+001B"},
    {"\x1C"sv, R"("\u001c")"sv, "U+001C"},
    {"\x1D"sv, R"("\u001d")"sv, "U+001D"},
    {"\x1E"sv, R"("\u001e")"sv, "U+001E"},
    {"\x1F"sv, R"("\u001f")"sv, "U+001F"},
    {" "sv, R"(" ")"sv, "space, first character written as is"},
    {"\x7F"sv, "\"\x7F\""sv, "U+007F written as is"},
    {"\xC3\xA9"sv, "\"\xC3\xA9\""sv, "two-byte UTF-8 as is"},
    {"\xE2\x80\xA8"sv, "\"\xE2\x80\xA8\""sv, "U+2028 as is"},
    {"\xF0\x9F\x98\x80"sv, "\"\xF0\x9F\x98\x80\""sv, "four-byte UTF-8 as is"},
    {"a\"b\\c/d\x00"
     "e\x1F"
     "f\x7F\xC3\xA9"sv,
     "\"a\\\"b\\\\c\\/d\\u0000e\\u001ff\x7F\xC3\xA9\""sv, "mixed"},
};

TEST(CanonicalJson, EscapesEveryStringCharacterAndParsesBack) {
    for (const auto& row : kEscapes) {
        SCOPED_TRACE(row.what);
        const std::string text(row.text);
        std::string quoted;
        // The same expected text is checked along three routes: the bare quoting function, a
        // string value and an object key. Keys need the same escaping as values, or the object
        // around them would not parse.
        json::appendQuoted(quoted, row.text);
        EXPECT_EQ(quoted, row.written);
        EXPECT_EQ(json::canonical(json::Json(text)), row.written);
        EXPECT_EQ(json::canonical(json::Json{{text, 0}}), "{" + std::string(row.written) + ":0}");
        EXPECT_EQ(json::parse(quoted), json::Json(text));
    }
}

TEST(CanonicalJson, LeavesSolidusWhenAsked) {
    // In the second row the text is a/b\/c. Its backslash is doubled and the solidus left alone,
    // so the \\/ in the output is an escaped backslash followed by a plain "/", not an escaped
    // solidus.
    constexpr std::pair<std::string_view, std::string_view> kRows[] = {
        {"/"sv, R"("/")"sv},
        {"a/b\\/c"sv, R"("a/b\\/c")"sv},
        {"</script>"sv, R"("</script>")"sv},
    };
    for (const auto& [text, written] : kRows) {
        SCOPED_TRACE(text);
        std::string quoted;
        json::appendQuoted(quoted, text, false);
        EXPECT_EQ(quoted, written);
        EXPECT_EQ(json::canonical(json::Json(std::string(text)), {.escapeSlash = false}), written);
        EXPECT_EQ(json::parse(quoted), json::Json(std::string(text)));
    }
}

TEST(CanonicalReader, ReadsEveryEscapedStringBackToItsText) {
    for (const auto& row : kEscapes) {
        SCOPED_TRACE(row.what);
        json::CanonicalReader reader(row.written);
        EXPECT_EQ(reader.string(), std::string(row.text));
        // Reading the string is not enough on its own: finish() also confirms that nothing follows
        // the closing quotation mark.
        EXPECT_NO_THROW(reader.finish());
    }
}

namespace {

struct Shape {
    // Zero here and an empty x stand for absent members. The comparisons with parse() below use
    // the same defaults.
    std::int64_t n = 0;
    std::vector<double> x;
    std::string s;
    bool operator==(const Shape&) const = default;
};

// Reads {"n":<integer>,"s":<string>,"x":[<number>...]} with "n" and "x" optional.
Shape readShape(std::string_view text) {
    json::CanonicalReader reader(text);
    Shape shape;
    reader.beginObject();
    // Members must be asked for in sorted key order, because the reader moves through the text
    // once. A false answer leaves the key in place for the next question, which is how optional
    // members are skipped.
    if (reader.member("n")) shape.n = reader.integer();
    // "s" is required. In {"n":1,"n":2,"s":""} the second "n" stands where "s" is due, so the
    // repeated key is refused.
    if (!reader.member("s")) json::CanonicalReader::mismatch();
    shape.s = reader.string();
    if (reader.member("x")) {
        reader.beginArray();
        while (reader.nextElement()) shape.x.push_back(reader.number());
    }
    // In {"s":"","n":1} the question about "n" was already answered no at the start, so that key
    // is never consumed and the object cannot be closed.
    reader.endObject();
    // Without this call, bytes after the closing brace would go unnoticed.
    reader.finish();
    return shape;
}

}  // namespace

TEST(CanonicalReader, AcceptsExactlyTheTextCanonicalWrites) {
    // Accepted texts are what canonical() writes for the parsed value; refused ones are not (the second
    // check below shows that without the reader).
    const std::vector<std::pair<std::string, bool>> rows = {
        {R"({"n":-5,"s":"a\"b\\c\/d\n\u0001é","x":[0.1,84,-0.5,1e+21,5e-324]})", true},
        {R"({"s":""})", true},
        {R"({"n":9223372036854775807,"s":"x","x":[]})", true},
        {R"({"n":1, "s":""})", false},        // white space
        {R"({"s":"\u0041"})", false},         // an escape for a plain character
        {R"({"s":"a/b"})", false},            // "/" unescaped
        {R"({"s":"\u000a"})", false},         // the long form of \n
        {R"({"s":"\u001F"})", false},         // upper-case hex digits
        {"{\"s\":\"a\tb\"}", false},          // a raw control character
        {"{\"s\":\"\xC3\"}", false},          // cut UTF-8
        {"{\"s\":\"\xED\xA0\x80\"}", false},  // a surrogate
        {R"({"n":01,"s":""})", false},
        {R"({"n":-0,"s":""})", false},
        {R"({"n":1.0,"s":""})", false},
        {R"({"s":"","x":[1.0]})", false},
        {R"({"s":"","x":[1E2]})", false},
        {R"({"s":"","x":[0.10]})", false},
        {R"({"s":"","x":[1e21]})", false},
        {R"({"s":"","n":1})", false},        // keys out of order
        {R"({"n":1,"n":2,"s":""})", false},  // a repeated key
        {R"({"s":""} )", false},             // trailing bytes
        {R"({"s":"")", false},
    };
    for (const auto& [text, canonical] : rows) {
        SCOPED_TRACE(text);
        bool sameText = false;
        try {
            // Some refused rows are not JSON at all, such as 01 or the missing brace. parse()
            // throws for those, and the empty handler leaves sameText false, which is the right
            // answer for them too.
            sameText = json::canonical(json::parse(text)) == text;
        } catch (const std::exception&) {
        }
        // This checks the table before the reader: a row with the wrong label ends the test here
        // instead of blaming readShape().
        ASSERT_EQ(sameText, canonical);
        if (canonical) {
            const Shape shape = readShape(text);
            const json::Json parsed = json::parse(text);
            // parsed is const, and operator[] on a const value requires the key to exist. Each
            // accepted row has "s"; "n" and "x" may be absent, so they go through value() with a
            // default.
            EXPECT_EQ(shape.s, parsed["s"].get<std::string>());
            EXPECT_EQ(shape.n, parsed.value("n", std::int64_t{0}));
            EXPECT_EQ(shape.x, parsed.value("x", std::vector<double>{}));
        } else {
            EXPECT_THROW(readShape(text), json::CanonicalReader::NotCanonical);
        }
    }
    // A null is canonical text, but no value the reader reads: it is left to parse() and its readers.
    EXPECT_THROW(readShape(R"({"s":null})"), json::CanonicalReader::NotCanonical);
}

TEST(CanonicalWriter, WritesWhatCanonicalWritesAndRefusesWhatWouldNotParseBack) {
    std::string out;
    json::CanonicalWriter writer(out);
    writer.beginObject();
    // The writer places commas and colons itself; the caller supplies keys, values and matching
    // begin and end calls.
    writer.key("a");
    writer.beginArray();
    writer.integer(-3);
    writer.number(84.0);
    writer.number(0.1);
    writer.boolean(true);
    writer.string("x/y\n");
    writer.beginObject();
    writer.endObject();
    writer.endArray();
    writer.key("b");
    writer.string("\xC3\xA9");
    writer.endObject();
    EXPECT_EQ(out, R"({"a":[-3,84,0.1,true,"x\/y\n",{}],"b":"é"})");
    // Parsing and rewriting gives the same bytes, so text built in steps can stand in for
    // canonical() output.
    EXPECT_EQ(out, json::canonical(json::parse(out)));

    std::string more;
    json::CanonicalWriter refusing(more);
    refusing.beginObject();
    refusing.key("b");
    refusing.integer(1);
    // The writer has already emitted "b" and cannot go back to sort, so a smaller key is an error,
    // and so is an equal one, which would repeat a member.
    EXPECT_THROW(refusing.key("a"), std::logic_error);
    EXPECT_THROW(refusing.key("b"), std::logic_error);
    // A refused key leaves the object usable: "c" is still accepted after "b".
    refusing.key("c");
    // Both values are offered for the same key "c". Cut UTF-8 and infinity are bad data, not bad
    // call order, hence the different exception type.
    EXPECT_THROW(refusing.string("\xC3"), std::invalid_argument);
    EXPECT_THROW(refusing.number(std::numeric_limits<double>::infinity()), std::invalid_argument);
}

// Expected texts by hand, after the Unicode practice of one U+FFFD for each maximal ill-formed part.
TEST(Utf8, WellFormedTextPassesAndEachIllFormedPartBecomesOneReplacementCharacter) {
    const std::string fffd = "\xEF\xBF\xBD";
    struct Case {
        const char* name;
        std::string text;
        std::string replaced;
    };
    // How many replacements appear depends on where a sequence stops being possible. E2 80 is a
    // valid start, so cutting it gives one. ED cannot be followed by A0, so ED, A0 and 80 each
    // count alone and give three; F4 90 80 80 gives four in the same way.
    const std::vector<Case> cases = {
        {"ASCII longer than a word", "phash self-test ok\n", "phash self-test ok\n"},
        {"two, three and four bytes", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x93\xB7", "\xC3\xA9\xE2\x80\xA6\xF0\x9F\x93\xB7"},
        {"a lone continuation byte",
         "a\x80"
         "b",
         "a" + fffd + "b"},
        {"an overlong solidus", "\xC0\xAF", fffd + fffd},
        {"a surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"three bytes cut after two", "\xE2\x80z", fffd + "z"},
        {"four bytes cut at the end", "x\xF0\x9F\x93", "x" + fffd},
        {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
    };
    for (const auto& c : cases) {
        // One table serves both functions: text is well formed exactly when replacement leaves it
        // unchanged. A new row must keep that equivalence.
        EXPECT_EQ(json::isWellFormedUtf8(c.text), c.text == c.replaced) << c.name;
        EXPECT_EQ(json::replacingInvalidUtf8(c.text), c.replaced) << c.name;
    }
}

TEST(Uuid, IsUpperCaseVersion4) {
    const auto id = newUuid();
    EXPECT_TRUE(isUpperUuid(id)) << id;
    // Index 14 is the version digit: eight digits, a hyphen, four digits and another hyphen come
    // before it.
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, newUuid());
    EXPECT_FALSE(isUpperUuid("1f0c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41"));
    // This has the right length of 36 and the right four hyphens, but in the wrong places, so
    // counting characters alone would accept it.
    EXPECT_FALSE(isUpperUuid("1F0C5A2E7B7D-4C1E-9F00-3A6B2D9E8C41-"));
}

TEST(IsoDate, FormatsAndParsesUtcSeconds) {
    EXPECT_EQ(formatIsoDate(0), "1970-01-01T00:00:00Z");
    // The fraction is dropped, not rounded: 0.9 does not move the time on to second 21.
    EXPECT_EQ(formatIsoDate(1700000000.9), "2023-11-14T22:13:20Z");
    EXPECT_EQ(formatIsoDate(-1), "1969-12-31T23:59:59Z");
    // The ends of what four year digits show (bounds from Python's calendar.timegm); anything past them,
    // infinities and NaN have no text.
    EXPECT_EQ(formatIsoDate(-62167219200.0), "0000-01-01T00:00:00Z");
    EXPECT_EQ(formatIsoDate(253402300799.5), "9999-12-31T23:59:59Z");
    // Half a second before the first representable second is refused, not pulled into range,
    // whereas half a second after the start of the last one still belongs to that second.
    for (double outside : {-62167219200.5, 253402300800.0, 1e300, -1e300, std::numeric_limits<double>::infinity(),
                           -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        EXPECT_EQ(formatIsoDate(outside), std::nullopt) << outside;
    }
    EXPECT_EQ(parseIsoDate("2023-11-14T22:13:20Z"), 1700000000);
    EXPECT_EQ(parseIsoDate("2024-02-29T00:00:00Z"), 1709164800);
    // The rows cover a leap day in a common year, a missing Z, a space for the T, month 13, hour
    // 24, a fraction and empty text. None is normalised into a nearby valid date.
    for (const char* bad : {"2023-02-29T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z", "2023-13-01T00:00:00Z",
                            "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.5Z", ""})
        EXPECT_FALSE(parseIsoDate(bad)) << bad;
}

TEST(ChangeSignal, CallsListenersInOrderAndSkipsOnesDroppedDuringTheCall) {
    std::string calls;
    auto signal = std::make_unique<lumasift::ChangeSignal>();
    // Declared before the first listener so that its lambda can capture it by reference; it is
    // filled in only afterwards.
    lumasift::ChangeSignal::Subscription second;
    auto first = signal->subscribe([&] {
        calls += "1";
        // Drops a listener while notify() is still going through the list. The second must be
        // skipped in this very round and the third still reached, giving "13".
        second.reset();
    });
    second = signal->subscribe([&] { calls += "2"; });
    auto third = signal->subscribe([&] { calls += "3"; });
    signal->notify();
    EXPECT_EQ(calls, "13");
    // Assigning an empty subscription over a live one unsubscribes it, so the next round adds only
    // "1". The first listener resets second again there, which does nothing.
    third = lumasift::ChangeSignal::Subscription();
    signal->notify();
    EXPECT_EQ(calls, "131");
    signal.reset();
    first.reset();  // outliving the signal is harmless
}
