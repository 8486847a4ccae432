/*
 * Checks the keyed tokens made from a photo's ID, and the form, JSON and hashing of the source and
 * handle values. The tokens are compared with fixed vectors; the values start well formed and are
 * then spoiled one field at a time.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/NativeAsset.h"

using namespace lumasift;

namespace {
// The bytes 1 to 32 in order, the same key the vectors were computed with; changing it invalidates
// both.
Bytes key() {
    Bytes k;
    for (int i = 1; i <= 32; ++i) k.push_back(static_cast<std::uint8_t>(i));
    return k;
}
constexpr const char* kAssetLocalID = "3F2504E0-4F89-11D3-9A0C-0305E82C3301/L0/001";
}  // namespace

// Vectors from Python's hmac over the hand-written bytes (the array with "/" written as "\/").
TEST(NativeAssetTokens, MatchIndependentVectors) {
    EXPECT_EQ(nativeAssetToken(kAssetLocalID, key()), "5ac2a112ff27b6c87421544589dbf3fcb5bbbdfecb4569f317cdeecbe842d73d");
    EXPECT_EQ(nativeResourceToken(kAssetLocalID, "original-photo-0", key()),
              "bb71e089a8c54b66c5de6a0ff5c175c3240556b99c7a66d7da75db0ce9f321a6");
}

TEST(NativeAssetSource, WellFormedCheckAndJson) {
    NativeAssetSource source{kAssetLocalID, "original-photo-0", std::string(64, 'c'), 1, "photo-content-v1:x"};
    EXPECT_TRUE(isWellFormedSource(source));
    auto bad = source;
    bad.byteCount = 0;
    EXPECT_FALSE(isWellFormedSource(bad));
    bad = source;
    // One upper-case hex digit is enough to refuse a digest.
    bad.digest[0] = 'C';
    EXPECT_FALSE(isWellFormedSource(bad));
    bad = source;
    bad.resourceRole.clear();
    EXPECT_FALSE(isWellFormedSource(bad));
    bad = source;
    // An empty revision is still well formed, but the JSON below must have its key.
    bad.metadataRevision.clear();
    EXPECT_TRUE(isWellFormedSource(bad));

    // The keys keep the order nativeID, resourceRole, digest, byteCount, metadataRevision; they
    // are not sorted.
    auto text = json::canonical(toJson(source));
    EXPECT_EQ(text, R"({"nativeID":"3F2504E0-4F89-11D3-9A0C-0305E82C3301\/L0\/001","resourceRole":"original-photo-0",)"
                    R"("digest":")" +
                        std::string(64, 'c') + R"(","byteCount":1,"metadataRevision":"photo-content-v1:x"})");
    EXPECT_EQ(nativeAssetSourceFromJson(json::parse(text)), source);
    auto value = json::parse(text);
    value.erase("metadataRevision");
    EXPECT_THROW(nativeAssetSourceFromJson(value), json::JsonDecodeError);
}

TEST(NativeAssetHandle, EqualityHashingAndShape) {
    NativeAssetHandle a{std::string(64, 'a'), std::string(64, 'b'), "1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41",
                        "2F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41"};
    auto b = a;
    b.session = "3F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41";
    EXPECT_TRUE(isWellFormedHandle(a));
    EXPECT_NE(a, b);
    // Two distinct handles remain from three entries: the repeated one is dropped, and a different
    // session alone makes another handle.
    std::unordered_set<NativeAssetHandle> set{a, b, a};
    EXPECT_EQ(set.size(), 2u);
    // The same UUID in lower case is refused.
    b.owner = "1f0c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41";
    EXPECT_FALSE(isWellFormedHandle(b));
}
