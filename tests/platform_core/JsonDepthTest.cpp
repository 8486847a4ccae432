/*
 * Checks that the JSON parser accepts 64 nested containers and refuses 65. Small builders produce
 * text of a given depth, and a table pairs each text with the expected verdict. Arrays and objects
 * share one count, while siblings and brackets inside strings add nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/core/CanonicalJson.h"

namespace lumasift {
namespace {

std::string arrays(std::size_t depth, const std::string& inner = "") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

std::string objects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    return text + std::string(depth, '}');
}

// Only a parse error counts as a refusal; another exception type escapes and fails the test.
bool accepted(const std::string& text) {
    try {
        json::parse(text);
        return true;
    } catch (const json::Json::parse_error&) {
        return false;
    }
}

TEST(JsonDepth, NestingUpToTheLimitParsesAndOneLevelMoreIsRefused) {
    struct Case {
        const char* name;
        std::string text;
        bool parses;
    };
    // After the escaped backslash the string really ends, so the outer array plus 64 more makes
    // 65. The 100,000-level row must be refused without exhausting the stack.
    const Case cases[] = {
        {"64 arrays", arrays(64), true},
        {"65 arrays", arrays(65), false},
        {"64 objects", objects(64), true},
        {"65 objects", objects(65), false},
        {"63 arrays around an object", arrays(63, R"({"a":1})"), true},
        {"64 arrays around an object", arrays(64, R"({"a":1})"), false},
        {"siblings do not add up", "[" + arrays(63) + "," + arrays(63) + "]", true},
        {"brackets inside a string do not count", arrays(1, "\"" + std::string(200, '[') + "\""), true},
        {"an escaped quote does not end the string", arrays(1, R"("\")" + std::string(200, '[') + "\""), true},
        {"an escaped backslash does", R"(["\\",)" + arrays(64) + "]", false},
        {"100,000 levels", arrays(100000), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(accepted(c.text), c.parses) << c.name;
    }
}

}  // namespace
}  // namespace lumasift
