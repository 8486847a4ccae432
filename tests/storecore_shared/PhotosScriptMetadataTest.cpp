/*
 * Checks the reader of the script's JSON, which holds three parallel lists: the entry at one index
 * of ids, names and keywords describes one photo. The text is either read into a map by ID or
 * refused as a whole, never taken in part. Several tests feed the reader odd layouts, deep nesting
 * and raw UTF-8, so that a quick path for plain text must agree with the rules of JSON. The last
 * test merges the values into a photo's metadata.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "StoreCore/Shared/PhotosScriptMetadata.h"

using namespace lumasift;

TEST(PhotosScriptMetadata, ParsesEmptyArraysAndRefusesUnequalLengths) {
    auto empty = PhotosScriptMetadata::parse(R"({"ids": [], "names": [], "keywords": []})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->values.empty());
    // Two ids and two names but one keyword list: the entries could not be paired by index, so
    // nothing is returned.
    EXPECT_FALSE(PhotosScriptMetadata::parse(R"({"ids":["a","b"],"names":["x","y"],"keywords":[[]]})"));
}

TEST(PhotosScriptMetadata, ParsesValuesWithNulls) {
    auto parsed = PhotosScriptMetadata::parse(
        R"({"ids":["A/L0/001","B/L0/001"],"names":[null,"Beach"],"keywords":[["sea","sun"],null],"extra":1})");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->values.size(), 2u);
    // A null name becomes an empty title and a null keyword list an empty one; the unknown key is
    // ignored.
    EXPECT_EQ(parsed->values.at("A/L0/001"), (PhotosScriptMetadata::Value{"", {"sea", "sun"}}));
    EXPECT_EQ(parsed->values.at("B/L0/001"), (PhotosScriptMetadata::Value{"Beach", {}}));
}

TEST(PhotosScriptMetadata, MalformedInputGivesNothing) {
    // Besides broken JSON these cover wrong types at each level, an empty ID, and an ID given
    // twice, which would leave two values for one photo. In the case with ids twice, the later
    // string replaces the list, so the text is refused although the first value was good.
    for (const char* bad : {
             "",
             "null",
             "[]",
             "{",
             R"({"ids":[],"names":[]})",
             R"({"ids":{},"names":[],"keywords":[]})",
             R"({"ids":["a","a"],"names":["",""],"keywords":[[],[]]})",
             R"({"ids":[""],"names":[""],"keywords":[[]]})",
             R"({"ids":["a"],"names":[""],"keywords":[[1]]})",
             R"({"ids":["a"],"names":[""],"keywords":[[null]]})",
             R"({"ids":["a"],"names":[5],"keywords":[[]]})",
             R"({"ids":["a"],"names":[{}],"keywords":[[]]})",
             R"({"ids":["a"],"names":[""],"keywords":["sea"]})",
             R"({"ids":[1],"names":[""],"keywords":[[]]})",
             R"({"ids":[["a"]],"names":[""],"keywords":[[]]})",
             R"({"ids":["a"],"names":[[]],"keywords":[[]]})",
             R"({"ids":["a"],"names":[""],"keywords":[{}]})",
             R"({"ids":["a"],"names":[""],"keywords":[[["k"]]]})",
             R"({"ids":["a"],"names":[""],"keywords":[[{"k":"v"}]]})",
             R"({"ids":["a"],"names":[""],"keywords":[["k",true]]})",
             R"({"ids":["a"],"names":null,"keywords":[[]]})",
             R"({"ids":["a"],"names":[""],"keywords":[[]],"ids":"a"})",
             R"([{"ids":[],"names":[],"keywords":[]}])",
             R"("text")",
             R"({"ids":[],"names":[],"keywords":[]} trailing)",
             "{\"ids\":[\"\xff\"],\"names\":[\"\"],\"keywords\":[[]]}",
         }) {
        EXPECT_FALSE(PhotosScriptMetadata::parse(bad)) << bad;
    }
    // Brackets that never close: a reader that called itself for each one could run out of stack
    // before it found the text incomplete.
    std::string deep(100000, '[');
    EXPECT_FALSE(PhotosScriptMetadata::parse(deep));
    // The same depth problem in valid JSON, 20000 levels under a key the reader ignores. It must
    // be accepted, so refusing deep nesting outright would not do.
    std::string deepValid = R"({"ids":[],"names":[],"keywords":[],"x":)" + std::string(20000, '[') +
                            std::string(20000, ']') + "}";
    EXPECT_TRUE(PhotosScriptMetadata::parse(deepValid));
}

// Text as the runner prints it is read without the general parser; each keyword below stands where it
// would, with its expected bytes worked out from the UTF-8 table by hand.
TEST(PhotosScriptMetadata, ReadsPlainTextByTheRulesOfJson) {
    // Puts a raw JSON string, quotes included, behind a plain keyword "k" and returns what was
    // read at index 1. An empty optional means the whole text was refused, which is not the same
    // as an empty keyword.
    const auto keywordOf = [](const std::string& quoted) -> std::optional<std::string> {
        auto parsed = PhotosScriptMetadata::parse(R"({"ids":["a"],"names":[null],"keywords":[["k",)" + quoted + "]]}");
        if (!parsed) return std::nullopt;
        return parsed->values.at("a").keywords.at(1);
    };
    const std::pair<std::string, std::string> good[] = {
        {"\"\x7F\"", "\x7F"},
        {"\"\xC2\x80\"", "\xC2\x80"},                  // U+0080, the first of two bytes
        {"\"\xDF\xBF\"", "\xDF\xBF"},                  // U+07FF
        {"\"\xE0\xA0\x80\"", "\xE0\xA0\x80"},          // U+0800, the first of three bytes
        {"\"\xED\x9F\xBF\"", "\xED\x9F\xBF"},          // U+D7FF, below the surrogates
        {"\"\xEE\x80\x80\"", "\xEE\x80\x80"},          // U+E000, above them
        {"\"\xEF\xBF\xBF\"", "\xEF\xBF\xBF"},          // U+FFFF
        {"\"\xF0\x90\x80\x80\"", "\xF0\x90\x80\x80"},  // U+10000, the first of four bytes
        {"\"\xF4\x8F\xBF\xBF\"", "\xF4\x8F\xBF\xBF"},  // U+10FFFF, the last
        {"\"\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\x9E\"", "\xE0\xB8\xA0\xE0\xB8\xB2\xE0\xB8\x9E"},
        {R"("a\"b\\c")", "a\"b\\c"},
        {R"("\u0E20\t")", "\xE0\xB8\xA0\t"},
    };
    for (const auto& [quoted, expected] : good) EXPECT_EQ(keywordOf(quoted), expected) << quoted;
    // Many of these sit one step outside a good case above. E0 A0 80 is the first valid three-byte
    // form, while E0 9F BF has a second byte one lower and encodes a value that fits in two bytes.
    // The last three break the list around the string instead: an open quote, a missing comma and
    // a trailing one.
    for (const char* bad : {
             "\"\xC0\x80\"",          // overlong NUL
             "\"\xC1\xBF\"",          // overlong U+007F
             "\"\xE0\x9F\xBF\"",      // overlong U+07FF
             "\"\xED\xA0\x80\"",      // the surrogate U+D800
             "\"\xED\xBF\xBF\"",      // the surrogate U+DFFF
             "\"\xF0\x8F\xBF\xBF\"",  // overlong U+FFFF
             "\"\xF4\x90\x80\x80\"",  // past U+10FFFF
             "\"\xF5\x80\x80\x80\"",
             "\"\x80\"",  // a continuation byte alone
             "\"\xC2\"",  // a lead byte cut short by the quote
             "\"\xE1\x80\"",
             "\"\xF1\x80\x80\"",
             "\"\xE1\x80\x7F\"",
             "\"\xFF\"",
             "\"\x1F\"",  // a control character unescaped
             "\"\t\"",
             "\"k",
             "\"k\"\"l\"",
             "\"k\",",
         }) {
        EXPECT_EQ(keywordOf(bad), std::nullopt) << bad;
    }
    // Space wherever JSON allows it, an empty list, and lists of different lengths side by side.
    auto spaced = PhotosScriptMetadata::parse(
        " \n{ \"ids\" : [ \"a\" , \"b\",\"c\" ] ,\r\n\t\"names\":[null , \"x\",\"\"],"
        "\"keywords\" : [ [ \"k\" , \"l\" ,\"m\"] , null,[ ] ] } \n");
    ASSERT_TRUE(spaced);
    EXPECT_EQ(spaced->values.at("a"), (PhotosScriptMetadata::Value{"", {"k", "l", "m"}}));
    // A null list and the empty list of the next ID both read as no keywords.
    EXPECT_EQ(spaced->values.at("b"), (PhotosScriptMetadata::Value{"x", {}}));
    EXPECT_EQ(spaced->values.at("c"), (PhotosScriptMetadata::Value{"", {}}));
    // A literal cut short and a trailing comma in an object or a list are refused, so a quick
    // reader must not be more lenient than JSON.
    EXPECT_FALSE(PhotosScriptMetadata::parse(R"({"ids":["a"],"names":[nul],"keywords":[[]]})"));
    EXPECT_FALSE(PhotosScriptMetadata::parse(R"({"ids":["a"],"names":[null],"keywords":[[]],})"));
    EXPECT_FALSE(PhotosScriptMetadata::parse(R"({"ids":["a",],"names":[null],"keywords":[[]]})"));
}

// The keys in any order, other keys with any values, and a repeated key whose later value replaces the
// earlier one, as in the parsed document.
TEST(PhotosScriptMetadata, ReadsTheListsWhereverTheyStand) {
    // The first ids is an object and would be refused alone, but the later list takes its place.
    // The keys inside x and y belong to nested values and must not be mistaken for the outer
    // lists. Keywords come before ids here, so entries can be paired only once all the lists are
    // known.
    auto parsed =
        PhotosScriptMetadata::parse(R"({"keywords":[["k",""],null],"names":["T",null],"ids":{"a":1},"ids":["a","b"],)"
                                    R"("x":{"ids":[1],"names":[[]]},"y":[["ids"]]})");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->values.size(), 2u);
    // An empty keyword is kept, unlike an empty ID, which is refused.
    EXPECT_EQ(parsed->values.at("a"), (PhotosScriptMetadata::Value{"T", {"k", ""}}));
    EXPECT_EQ(parsed->values.at("b"), (PhotosScriptMetadata::Value{"", {}}));
    ASSERT_NE(parsed->find("a"), nullptr);
    EXPECT_EQ(parsed->find("a")->title, "T");
    EXPECT_EQ(parsed->find("c"), nullptr);
}

TEST(PhotosScriptMetadata, MergesTitlesAndKeywords) {
    auto parsed = PhotosScriptMetadata::parse(R"({"ids":["a","b"],"names":[null,"T"],"keywords":[null,["k"]]})");
    ASSERT_TRUE(parsed);

    PhotoSafetyMetadata m;
    parsed->apply(m, "a");
    // A null name gives a title that is known to be empty, not an unset one, and both fields are
    // added to the known ones.
    EXPECT_EQ(m.title, "");
    EXPECT_EQ(m.keywords, std::vector<std::string>{});
    EXPECT_EQ(m.knownFields, (std::vector<std::string>{"title", "keywords"}));

    // Both fields are known beforehand. The script's title replaces the old one, but its keyword
    // "k" neither replaces nor joins the one already there, and the known fields are not listed
    // twice.
    PhotoSafetyMetadata known;
    known.knownFields = {"title", "keywords"};
    known.title = "old";
    known.keywords = std::vector<std::string>{"photokit"};
    parsed->apply(known, "b");
    EXPECT_EQ(known.title, "T");
    EXPECT_EQ(known.keywords, std::vector<std::string>{"photokit"});
    EXPECT_EQ(known.knownFields, (std::vector<std::string>{"title", "keywords"}));

    PhotoSafetyMetadata untouched;
    untouched.knownFields = {"favorite"};
    // An ID the script did not report changes nothing, so the title stays unknown rather than
    // becoming empty.
    parsed->apply(untouched, "missing");
    EXPECT_EQ(untouched.knownFields, std::vector<std::string>{"favorite"});
    EXPECT_FALSE(untouched.title);
}
