#include <gtest/gtest.h>

#include "StoreCore/Shared/PhotosScriptMetadata.h"

using namespace lumasift;

TEST(PhotosScriptMetadata, ParsesEmptyArraysAndRefusesUnequalLengths) {
    auto empty = PhotosScriptMetadata::parse(R"({"ids": [], "names": [], "keywords": []})");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->values.empty());
    EXPECT_FALSE(PhotosScriptMetadata::parse(R"({"ids":["a","b"],"names":["x","y"],"keywords":[[]]})"));
}

TEST(PhotosScriptMetadata, ParsesValuesWithNulls) {
    auto parsed = PhotosScriptMetadata::parse(
        R"({"ids":["A/L0/001","B/L0/001"],"names":[null,"Beach"],"keywords":[["sea","sun"],null],"extra":1})");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->values.size(), 2u);
    EXPECT_EQ(parsed->values.at("A/L0/001"), (PhotosScriptMetadata::Value{"", {"sea", "sun"}}));
    EXPECT_EQ(parsed->values.at("B/L0/001"), (PhotosScriptMetadata::Value{"Beach", {}}));
}

TEST(PhotosScriptMetadata, MalformedInputGivesNothing) {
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
    std::string deep(100000, '[');
    EXPECT_FALSE(PhotosScriptMetadata::parse(deep));
    std::string deepValid = R"({"ids":[],"names":[],"keywords":[],"x":)" + std::string(20000, '[') +
                            std::string(20000, ']') + "}";
    EXPECT_TRUE(PhotosScriptMetadata::parse(deepValid));
}

// The keys in any order, other keys with any values, and a repeated key whose later value replaces the
// earlier one, as in the parsed document.
TEST(PhotosScriptMetadata, ReadsTheListsWhereverTheyStand) {
    auto parsed =
        PhotosScriptMetadata::parse(R"({"keywords":[["k",""],null],"names":["T",null],"ids":{"a":1},"ids":["a","b"],)"
                                    R"("x":{"ids":[1],"names":[[]]},"y":[["ids"]]})");
    ASSERT_TRUE(parsed);
    ASSERT_EQ(parsed->values.size(), 2u);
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
    EXPECT_EQ(m.title, "");
    EXPECT_EQ(m.keywords, std::vector<std::string>{});
    EXPECT_EQ(m.knownFields, (std::vector<std::string>{"title", "keywords"}));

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
    parsed->apply(untouched, "missing");
    EXPECT_EQ(untouched.knownFields, std::vector<std::string>{"favorite"});
    EXPECT_FALSE(untouched.title);
}
