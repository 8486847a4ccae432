/*
 * Checks hashing, message authentication, encryption, random bytes and hex conversion, mostly
 * against published vectors, so the expected values do not depend on the code under test. Vectors
 * are kept as hex text, turned into bytes for the call and compared again as lower-case hex. The
 * streaming hash and HMAC must give the one-shot result wherever the input is split, and a clone
 * must carry on independently of its original. Opening sealed data yields either the plaintext or
 * an empty optional, so an empty plaintext remains distinct from a refusal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

using namespace lumasift;

namespace {
// Dereferences the optional without checking it, so the argument must be valid hex with an even
// number of digits. That suits the fixed literals here but not input from elsewhere.
Bytes hex(std::string_view text) { return *bytesFromHex(text); }
}  // namespace

TEST(Sha256, MatchesFips180Vectors) {
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // These 56 bytes fit in one 64-byte block, but the padding needs at least nine more, so the
    // hash must run over a second block.
    EXPECT_EQ(sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(Sha256, StreamingEqualsOneShotAcrossChunkBoundaries) {
    std::string million(1000000, 'a');
    crypto::Sha256 stream;
    // 4099 is 64 * 64 + 3, so each piece starts three bytes further into a block than the one
    // before, and the buffering of partial blocks is exercised at many offsets. substr() shortens
    // the last piece to the 3943 bytes left.
    for (std::size_t i = 0; i < million.size(); i += 4099) stream.update(std::string_view(million).substr(i, 4099));
    EXPECT_EQ(hexLower(stream.finish()), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// A clone goes on from where its original stood, mid-block or not, and the two no longer share anything.
TEST(Sha256, ACloneGoesOnFromWhereItsOriginalStood) {
    crypto::Sha256 original;
    // 56 bytes leave the first block unfilled, so the clone has to copy buffered input as well as
    // the hash state.
    original.update("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq");
    std::unique_ptr<crypto::Sha256> clone = original.clone();
    // Feeding the original before the clone finishes would change the clone's result if they
    // shared a buffer. The original ends up hashing 59 bytes, the clone 56.
    original.update("abc");
    EXPECT_EQ(hexLower(clone->finish()), "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    EXPECT_EQ(hexLower(original.finish()), sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopqabc"));
}

namespace {
// RFC 4231's HMAC-SHA-256 test cases; case 5's code is published cut to its first 16 bytes.
struct HmacCase {
    const char* name;
    // Key, data and code are all hex text, two digits for each byte.
    const char* key;
    const char* data;
    const char* mac;
};
const HmacCase kRfc4231[] = {
    {"case 1", "0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
     "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
    {"case 2", "4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
     "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
    {"case 3", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "dddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddddd",
     "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
    {"case 4", "0102030405060708090a0b0c0d0e0f10111213141516171819",
     "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd",
     "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
    {"case 5", "0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c0c", "546573742057697468205472756e636174696f6e",
     "a3b6167473100ee06e0c796c2955552b"},
    // A key longer than the block is hashed first.
    {"case 6",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "54657374205573696e67204c6172676572205468616e20426c6f636b2d53697a65204b6579202d2048617368204b6579204669727374",
     "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
    // And so is it with a message longer than the block.
    {"case 7",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
     "5468697320697320612074657374207573696e672061206c6172676572207468616e20626c6f636b2d73697a65206b657920616e64206120"
     "6c6172676572207468616e20626c6f636b2d73697a6520646174612e20546865206b6579206e6565647320746f2062652068617368656420"
     "6265666f7265206265696e6720757365642062792074686520484d414320616c676f726974686d2e",
     "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
};

// Cuts the computed code to the published length: 32 digits for case 5, all 64 for the others. The
// length comes from the table, so an empty entry there would match anything.
std::string macPrefix(const crypto::Digest& mac, const char* published) {
    return hexLower(mac).substr(0, std::string_view(published).size());
}
}  // namespace

TEST(HmacSha256, MatchesRfc4231Vectors) {
    for (const auto& c : kRfc4231) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(macPrefix(crypto::hmacSha256(hex(c.key), hex(c.data)), c.mac), c.mac);
        // The same key serves several messages.
        const crypto::HmacSha256 keyed(hex(c.key));
        EXPECT_EQ(macPrefix(keyed.of(hex(c.data)), c.mac), c.mac);
        // The repeated call must give the same code, which shows that of() leaves nothing from one
        // message behind in the keyed object.
        EXPECT_EQ(macPrefix(keyed.of(hex(c.data)), c.mac), c.mac);
    }
}

// The message in pieces of every size from one byte to all of it, and a clone taken part-way that goes on
// alone: each gives the published code.
TEST(StreamingHmacSha256, MatchesRfc4231VectorsWhateverThePieces) {
    for (const auto& c : kRfc4231) {
        SCOPED_TRACE(c.name);
        const Bytes key = hex(c.key);
        const Bytes data = hex(c.data);
        // With the 8 data bytes of case 1 and pieces of 3, the updates get 3, 3 and 2 bytes. The
        // last size passes the whole message at once. This loop relies on data not being empty, or
        // no size would be tried.
        for (std::size_t piece = 1; piece <= data.size(); ++piece) {
            // Each size gets a fresh stream, so bytes from the previous round cannot enter the
            // code.
            crypto::StreamingHmacSha256 stream(key);
            for (std::size_t at = 0; at < data.size(); at += piece)
                stream.update(ByteView(data.data() + at, std::min(piece, data.size() - at)));
            // Ends the test at the first wrong size, since a splitting error would otherwise
            // repeat for many sizes of the same message.
            ASSERT_EQ(macPrefix(stream.finish(), c.mac), c.mac) << "pieces of " << piece;
        }
        crypto::StreamingHmacSha256 original(key);
        const std::size_t half = data.size() / 2;
        original.update(ByteView(data.data(), half));
        std::unique_ptr<crypto::StreamingHmacSha256> clone = original.clone();
        // The original takes different bytes after the split. If the two shared state, these would
        // spoil the clone's code; the last check confirms that they did change the original's.
        original.update(asBytes("not part of the clone"));
        clone->update(ByteView(data.data() + half, data.size() - half));
        EXPECT_EQ(macPrefix(clone->finish(), c.mac), c.mac);
        EXPECT_NE(macPrefix(original.finish(), c.mac), c.mac);
    }
}

TEST(AesGcm, MatchesPublishedVectorAndRefusesTampering) {
    // Published GCM test case 16 (256-bit key, with additional data).
    const auto key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    const auto nonce = hex("cafebabefacedbaddecaf888");
    const auto plain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39");
    const auto aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    // The result is the ciphertext, as long as the plaintext, followed by the 16-byte tag: 60
    // bytes in, 76 out. The additional data is authenticated but not included in the output, so
    // the opener must supply it again.
    const auto sealed = crypto::aesGcmSeal(key, nonce, plain, aad);
    EXPECT_EQ(
        hexLower(sealed),
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b");
    EXPECT_EQ(crypto::aesGcmOpen(key, nonce, sealed, aad), plain);

    auto flipped = sealed;
    // One changed ciphertext bit must make the whole open fail, not return plaintext with one
    // wrong bit.
    flipped[3] ^= 1;
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, flipped, aad));
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, sealed, hex("00")));
    // Shorter than a tag, so there is no ciphertext length to work out: subtracting the tag size
    // from an unsigned length would wrap around. The call must refuse it before any such step.
    EXPECT_FALSE(crypto::aesGcmOpen(key, nonce, ByteView(sealed.data(), crypto::kGcmTagBytes - 1), aad));
    const auto empty = crypto::aesGcmSeal(key, nonce, {}, {});
    // Sealing nothing still produces a tag to verify. Success is an optional holding empty Bytes,
    // which differs from the empty optional of a refusal.
    EXPECT_EQ(crypto::aesGcmOpen(key, nonce, empty, {}), Bytes{});
}

TEST(Random, GivesFreshBytes) {
    EXPECT_EQ(crypto::randomBytes(32).size(), 32u);
    // Two independent 32-byte draws agree with probability 2^-256, so equality here means repeated
    // output, not bad luck.
    EXPECT_NE(crypto::randomBytes(32), crypto::randomBytes(32));
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
    EXPECT_TRUE(crypto::constantTimeEqual(asBytes("abc"), asBytes("abc")));
    EXPECT_FALSE(crypto::constantTimeEqual(asBytes("abc"), asBytes("abd")));
    // A matching prefix is not enough; the lengths must agree too.
    EXPECT_FALSE(crypto::constantTimeEqual(asBytes("abc"), asBytes("ab")));
    EXPECT_TRUE(crypto::constantTimeEqual({}, {}));
}

TEST(Hex, ChecksLowerCase64Digits) {
    const std::string good(64, 'a');
    EXPECT_TRUE(isLowerHex64(good));
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a')));
    EXPECT_FALSE(isLowerHex64(std::string(64, 'A')));
    // The right length with a single bad digit at the very end, so a check that stops early would
    // miss it.
    EXPECT_FALSE(isLowerHex64(std::string(63, 'a') + "g"));
    // An odd digit count leaves half a byte, and the result is an empty optional.
    EXPECT_FALSE(bytesFromHex("abc"));
    // Reading accepts both cases while writing gives lower case, so a round trip normalises the
    // text.
    EXPECT_EQ(hexLower(*bytesFromHex("00FFa1")), "00ffa1");
}

TEST(Hex, FindsAnyByteOutsideLowerCaseHexWhateverTheLength) {
    // Empty text contains no wrong digit, so this function alone does not show that a value is
    // present or long enough.
    EXPECT_FALSE(hasNonLowercaseHexDigit(""));
    EXPECT_FALSE(hasNonLowercaseHexDigit("0123456789abcdef"));
    // The second row has its only bad character in the sixteenth and last place, and the row with
    // \xc3\xa9 has bytes that are negative where char is signed. These C strings cannot hold a
    // NUL, so that case is checked separately with an explicit length.
    for (const char* text : {"A", "0123456789abcdeF", "g", "a b", "ab\xc3\xa9", "\x7f", "a\n"}) {
        EXPECT_TRUE(hasNonLowercaseHexDigit(text)) << text;
    }
    // A NUL byte inside the text counts too.
    EXPECT_TRUE(hasNonLowercaseHexDigit(std::string_view("ab\0cd", 5)));
}
