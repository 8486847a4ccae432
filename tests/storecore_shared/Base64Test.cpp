/*
 * Exercises base64Encoded and base64Decoded as a strict pair: sample texts must survive both
 * directions, and text that is not the exact canonical encoding must decode to nothing.
 */
#include <gtest/gtest.h>

#include <string>

#include "StoreCore/Shared/Base64.h"

using namespace lumasift;

TEST(Base64Test, PublishedVectorsRoundTrip) {
    // RFC 4648, section 10.
    const std::pair<const char*, const char*> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        SCOPED_TRACE(plain);
        EXPECT_EQ(base64Encoded(asBytes(plain)), encoded);
        auto decoded = base64Decoded(encoded);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(toString(*decoded), plain);
    }
    // The bytes FB FF FE split into the six-bit groups 62, 63, 63, 62, which the standard alphabet
    // writes as +//+.
    const std::string high = "\xfb\xff\xfe";
    EXPECT_EQ(base64Encoded(asBytes(high)), "+//+");
}

TEST(Base64Test, OnlyCanonicalTextDecodes) {
    // In Zh== the h is 33 (100001), so its four unused low bits are not zero, although a lenient
    // decoder would still yield "f".
    for (const char* text : {"Zg=", "Zg", "Zh==", "Zm9=", "Z===", "====", "Zg==Zg==", "Zm 9", "Zm9v\n", "Zm-_"}) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(base64Decoded(text));
    }
}
