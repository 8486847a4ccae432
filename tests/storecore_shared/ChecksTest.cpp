/*
 * Pins the small rules that other code relies on: which strings count as tokens or album fields,
 * how digests are written as hex, and how a few enums map to names, numbers and other enums. Most
 * tests call one function with values on both sides of a limit. The album tests go through a
 * helper that turns a thrown failure into a bool, so accepted and refused values read alike.
 */
#include <gtest/gtest.h>

#include <set>

#include "StoreCore/Shared/Album.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/Token.h"

using namespace lumasift;

TEST(TokenCheck, CountsUtf8BytesNotCharacters) {
    EXPECT_FALSE(isValidToken(""));
    EXPECT_TRUE(isValidToken(std::string(1024, 'a')));
    EXPECT_FALSE(isValidToken(std::string(1025, 'a')));
    std::string threeByte;
    // Each character takes three bytes, so 342 of them make 1026 bytes and exceed the limit of
    // 1024, although the character count is far below it.
    for (int i = 0; i < 342; ++i) threeByte += "\xE0\xB8\x81";  // U+0E01, Thai ko kai
    EXPECT_EQ(threeByte.size(), 1026u);
    EXPECT_FALSE(isValidToken(threeByte));
    EXPECT_TRUE(isValidToken(threeByte.substr(0, 1023)));  // 341 characters, 1023 bytes
}

TEST(TokenCheck, RefusesControlAndFormatCharacters) {
    // The list mixes ASCII controls, two-byte controls such as U+0080, and invisible format
    // characters such as U+200B, U+202E and U+FEFF, so a check of single bytes below 0x20 would
    // not be enough.
    for (const char* bad :
         {"a\tb", "a\nb", "a\rb", "a\x7f", "a\xC2\x80", "a\xC2\x9F", "soft\xC2\xAD", "zw\xE2\x80\x8B", "rlm\xE2\x80\x8F",
          "embed\xE2\x80\xAA", "override\xE2\x80\xAE", "wj\xE2\x81\xA0", "\xE2\x81\xA4", "bom\xEF\xBB\xBF"}) {
        EXPECT_FALSE(isValidToken(bad)) << bad;
    }
    // The explicit length keeps the NUL and the x after it. Built from the bare literal, the
    // string would end at "nul" and no longer test an embedded NUL.
    EXPECT_FALSE(isValidToken(std::string("nul\0x", 5)));
    EXPECT_TRUE(isValidToken("two words"));
    // U+00A0 comes directly after the refused control U+009F, so this marks the upper edge of that
    // range.
    EXPECT_TRUE(isValidToken("nbsp\xC2\xA0here"));
    EXPECT_TRUE(isValidToken("3F2504E0-4F89-11D3-9A0C-0305E82C3301/L0/001"));
    EXPECT_TRUE(isValidToken("\xF0\x9F\x93\xB7"));  // U+1F4F7 camera
}

TEST(TokenCheck, RefusesInvalidUtf8) {
    EXPECT_FALSE(isValidToken("\xC0\xAF"));          // overlong "/"
    EXPECT_FALSE(isValidToken("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(isValidToken("\xF4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(isValidToken("abc\xE0\xB8"));       // truncated
    EXPECT_FALSE(isValidToken("\x80"));
}

namespace {
// Returns false only for an AlbumWorkflowError failure and also expects its code to be invalid. An
// exception of another type escapes and fails the calling test.
bool albumFieldPasses(std::string_view value, bool isCollectionID) {
    try {
        validateAlbumField(value, isCollectionID);
        return true;
    } catch (const Failure<AlbumWorkflowError>& f) {
        EXPECT_EQ(f.code(), AlbumWorkflowError::invalid);
        return false;
    }
}
}  // namespace

TEST(AlbumFieldCheck, Titles) {
    EXPECT_FALSE(albumFieldPasses("   ", false));
    EXPECT_FALSE(albumFieldPasses("", false));
    EXPECT_FALSE(albumFieldPasses("\xE3\x80\x80\xC2\xA0", false));  // ideographic space, no-break space
    EXPECT_TRUE(albumFieldPasses("  Review  ", false));
    EXPECT_TRUE(albumFieldPasses(std::string(256, 'a'), false));
    EXPECT_FALSE(albumFieldPasses(std::string(257, 'a'), false));
    // 250 letters and 7 spaces make 257, one over the limit, so trailing spaces count towards the
    // length even though a title of nothing but spaces is refused as blank.
    EXPECT_FALSE(albumFieldPasses(std::string(250, 'a') + std::string(7, ' '), false));
    EXPECT_FALSE(albumFieldPasses("Review\n", false));
    EXPECT_FALSE(albumFieldPasses("Re\xE2\x80\x8Bview", false));
}

TEST(AlbumFieldCheck, CollectionIdentifiersFollowTheTokenRule) {
    EXPECT_TRUE(albumFieldPasses("B84E8479-475C-4727-A4A4-B77AA9980897/L0/040", true));
    // The blank rule applies to titles alone: the same three spaces are refused when the flag is
    // false.
    EXPECT_TRUE(albumFieldPasses("   ", true));
    EXPECT_FALSE(albumFieldPasses("", true));
    EXPECT_TRUE(albumFieldPasses(std::string(1024, 'x'), true));
    EXPECT_FALSE(albumFieldPasses(std::string(1025, 'x'), true));
}

TEST(ReviewAlbumTarget, RawValuesAreTheCaseNames) {
    EXPECT_EQ(reviewAlbumTargetRawValue(ReviewAlbumTarget::existingReviewAlbum), "existingReviewAlbum");
    EXPECT_EQ(reviewAlbumTargetFromRawValue("newReviewAlbum"), ReviewAlbumTarget::newReviewAlbum);
    EXPECT_EQ(reviewAlbumTargetFromRawValue("new"), std::nullopt);
}

TEST(DigestHex, KeepsLeadingZerosAndLowerCase) {
    Bytes bytes = {0x0A, 0xAB, 0x00, 0xFF};
    EXPECT_EQ(hexLower(bytes), "0aab00ff");
    EXPECT_EQ(authenticationCodeHexPairs(bytes), (std::vector<std::string>{"0a", "ab", "00", "ff"}));
    EXPECT_EQ(sha256DigestHex(std::string_view("hello")),
              "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824");
}

TEST(HmacHex, RfcVectorAndShape) {
    // RFC 4231 test case 2.
    EXPECT_EQ(hmacHex(std::string_view("what do ya want for nothing?"), asBytes("Jefe")),
              "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // HMAC-SHA256 hashes keys longer than its 64-byte block first, so the 100-byte key takes
    // another path than the shorter ones. The empty message and key must still give 64 digits.
    for (std::size_t n : {0u, 1u, 32u, 100u}) {
        auto text = hmacHex(Bytes(n, 7), Bytes(n, 9));
        EXPECT_TRUE(isLowerHex64(text)) << text;
    }
}

TEST(ReviewFailure, NamesItsCaseInWhat) {
    EXPECT_STREQ(Failure<ReviewFailure>(ReviewFailure::insufficientStorage).what(), "insufficientStorage");
}

TEST(CustomerReviewDataMode, MapsToTheScopeOfTheSamePosition) {
    EXPECT_EQ(reviewScope(CustomerReviewDataMode::fixtureTest), ReviewScope::synthetic);
    EXPECT_EQ(reviewScope(CustomerReviewDataMode::boundedPhotosReadOnly), ReviewScope::boundedPhotos);
    EXPECT_EQ(reviewScope(CustomerReviewDataMode::isolatedPhotosReadOnly), ReviewScope::isolatedPhotos);
    EXPECT_EQ(reviewScope(CustomerReviewDataMode::photosLibraryReadOnly), ReviewScope::photosLibrary);
    // Fixes the numeric value, so inserting or reordering cases before this one breaks the test.
    EXPECT_EQ(static_cast<int>(AlbumWorkflowError::sessionNeedsRevalidation), 12);
}
