#include <gtest/gtest.h>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"

using namespace lumasift;

TEST(CanonicalJson, SortsKeysCompactsAndEscapesSolidus) {
    auto value = json::parse(R"({"b":1,"a":{"z":"x/y","B":[true,null,-3]},"A":"line\nfeed\u0001"})");
    EXPECT_EQ(json::canonical(value), R"({"A":"line\nfeed\u0001","a":{"B":[true,null,-3],"z":"x\/y"},"b":1})");
}

TEST(CanonicalJson, WritesNumbersLikeThePlatformEncoder) {
    EXPECT_EQ(json::canonical(json::Json(84.0)), "84");
    EXPECT_EQ(json::canonical(json::Json(84.375)), "84.375");
    EXPECT_EQ(json::canonical(json::Json(-0.1)), "-0.1");
    EXPECT_EQ(json::canonical(json::Json(std::uint64_t{18446744073709551615u})), "18446744073709551615");
    EXPECT_THROW(json::canonical(json::Json(std::nan(""))), std::invalid_argument);
}

TEST(CanonicalJson, KeepsOrderWhenAsked) {
    json::OrderedJson value = json::OrderedJson::object();
    value["z"] = 1;
    value["a"] = "/";
    EXPECT_EQ(json::canonical(value), R"({"z":1,"a":"\/"})");
    EXPECT_EQ(json::canonical(json::Json{{"a", "/"}}, {.sortKeys = true, .escapeSlash = false}), R"({"a":"/"})");
}

TEST(CanonicalJson, SortsKeysByBytesNotLocale) {
    auto value = json::parse(R"({"é":1,"z":2,"Z":3})");
    EXPECT_EQ(json::canonical(value), "{\"Z\":3,\"z\":2,\"\xC3\xA9\":1}");
}

TEST(Uuid, IsUpperCaseVersion4) {
    const auto id = newUuid();
    EXPECT_TRUE(isUpperUuid(id)) << id;
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(id, newUuid());
    EXPECT_FALSE(isUpperUuid("1f0c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41"));
    EXPECT_FALSE(isUpperUuid("1F0C5A2E7B7D-4C1E-9F00-3A6B2D9E8C41-"));
}

TEST(IsoDate, FormatsAndParsesUtcSeconds) {
    EXPECT_EQ(formatIsoDate(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(formatIsoDate(1700000000.9), "2023-11-14T22:13:20Z");
    EXPECT_EQ(formatIsoDate(-1), "1969-12-31T23:59:59Z");
    EXPECT_EQ(parseIsoDate("2023-11-14T22:13:20Z"), 1700000000);
    EXPECT_EQ(parseIsoDate("2024-02-29T00:00:00Z"), 1709164800);
    for (const char* bad : {"2023-02-29T00:00:00Z", "2023-11-14T22:13:20", "2023-11-14 22:13:20Z",
                            "2023-13-01T00:00:00Z", "2023-11-14T24:00:00Z", "2023-11-14T22:13:20.5Z", ""})
        EXPECT_FALSE(parseIsoDate(bad)) << bad;
}
