#include <gtest/gtest.h>

#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

using namespace lumasift;

namespace {
Bytes hex(std::string_view text) { return *bytesFromHex(text); }
}  // namespace

TEST(Sha256, MatchesFips180Vectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamingEqualsOneShotAcrossChunkBoundaries) {
    std::string million(1000000, 'a');
    crypto::Sha256 stream;
    for (std::size_t i = 0; i < million.size(); i += 4099)
        stream.update(std::string_view(million).substr(i, 4099));
    EXPECT_EQ(hexLower(stream.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A clone goes on from where its original stood, mid-block or not, and the two no longer share anything.
TEST(Sha256, ACloneGoesOnFromWhereItsOriginalStood) {
    crypto::Sha256 original;
    original.update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    std::unique_ptr<crypto::Sha256> clone = original.clone();
    original.update("abc");
    EXPECT_EQ(hexLower(clone->finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hexLower(original.finish()),
              sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopqabc"));
}

TEST(HmacSha256, MatchesRfc4231Vectors) {
    struct Case { const char* key; const char* data; const char* mac; };
    const Case cases[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        // A key longer than the block is hashed first.
        {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
         "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
         "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexLower(crypto::hmacSha256(hex(c.key), hex(c.data))), c.mac) << c.key;
        // The same key serves several messages.
        const crypto::HmacSha256 keyed(hex(c.key));
        EXPECT_EQ(hexLower(keyed.of(hex(c.data))), c.mac) << c.key;
        EXPECT_EQ(hexLower(keyed.of(hex(c.data))), c.mac) << c.key;
    }
}

TEST(AesGcm, MatchesPublishedVectorAndRefusesTampering) {
    // Published GCM test case 16 (256-bit key, with additional data).
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = hex("cafebabefacedbaddecaf888");
    const auto plain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    const auto sealed = crypto::aesGcmSeal(key, nonce, plain, aad);
    EXPECT_EQ(hexLower(sealed),
              "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
              "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(crypto::aesGcmOpen(key, nonce, sealed, aad), plain);

    auto flipped = sealed;
    flipped[3] ^= 1;
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, flipped, aad));
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, sealed, hex("00")));
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, ByteView(sealed.data(), crypto::kGcmTagBytes - 1), aad));
    const auto empty = crypto::aesGcmSeal(key, nonce, {}, {});
    EXPECT_EQ(crypto::aesGcmOpen(key, nonce, empty, {}), Bytes{});
}

TEST(Random, GivesFreshBytes) {
    EXPECT_EQ(crypto::randomBytes(32).size(), 32u);
    EXPECT_NE(crypto::randomBytes(32), crypto::randomBytes(32));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(crypto::constantTimeEqual(asBytes("abc"), asBytes("abc")));
    EXPECT_FALSE(crypto::constantTimeEqual(asBytes("abc"), asBytes("abd")));
    EXPECT_FALSE(crypto::constantTimeEqual(asBytes("abc"), asBytes("ab")));
    EXPECT_TRUE(crypto::constantTimeEqual({}, {}));
}

TEST(Hex, ChecksLowerCase64Digits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(isLowerHex64(good));
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a')));
    EXPECT_FALSE(isLowerHex64(std::string(64, 'A')));
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "g"));
    EXPECT_FALSE(bytesFromHex("abc"));
    EXPECT_EQ(hexLower(*bytesFromHex("00FFa1")), "00ffa1");
}

TEST(Hex, FindsAnyByteOutsideLowerCaseHexWhateverTheLength) {
    EXPECT_FALSE(hasNonLowercaseHexDigit(""));
    EXPECT_FALSE(hasNonLowercaseHexDigit("0123456789abcdef"));
    for (const char* text : {"A", "0123456789abcdeF", "g", "a b", "ab\xc3\xa9", "\x7f", "a\n"}) {
        EXPECT_TRUE(hasNonLowercaseHexDigit(text)) << text;
    }
    // A NUL byte inside the text counts too.
    EXPECT_TRUE(hasNonLowercaseHexDigit(std::string_view("ab\0cd", 5)));
}
