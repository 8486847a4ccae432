/*
 * Pins down the form of a saved review on disk and the code that writes, reads and hashes it.
 * Writing makes a hash pass and then a write pass that adds the integrity member; reading streams
 * the file through a window, checks that integrity and hands over the digest of the whole file
 * with the identity of the file it opened. A hook called after an open lets tests change the disk
 * before the reading goes on and shows how many attempts a read took. stableFileDigest, tested on
 * its own, hashes a file without decoding it and can remember the result.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "SavedReviewFixture.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"
#include "StoreCore/SavedReview/SavedReviewStreamReader.h"
#include "StoreCore/SavedReview/StableFileDigest.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreFolderFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// Written out by hand; the digests come from python3 hashlib over these exact texts.
const std::string kTinyCanonicalHead =
    R"({"assetCount":2,"completedAt":"2023-11-14T22:13:19Z","coverage":{"observedTypes":{"images":2},)"
    R"("selectionCount":2,"skipped":{},"unknownMetadata":{},"visitedCount":2},"groups":[{"members":[)"
    R"({"assetSlot":1,"byteCount":10,"missingMetadata":[],"resourceSlot":1},)"
    R"({"assetSlot":2,"byteCount":10,"missingMetadata":["title"],"resourceSlot":2}]}])";
// The canonical text is split where the integrity member goes: keys stand in sorted order, and
// integrity falls between groups and resourceCount.
const std::string kTinyCanonicalTail = R"(,"resourceCount":2,"schemaVersion":1,"scope":"synthetic","selectedGroup":0})";
// SHA-256 of head and tail joined, that is, of the text without the integrity member, since a
// digest cannot cover itself. kTinyFileDigest covers the complete text with the member in its
// place.
const std::string kTinyIntegrity = "5bf68342561b6807029bd4db77f66c55cd446cffab065ded94d6304fee10e709";
const std::string kTinyFileDigest = "c3dc660ced5a2dbbe80d985ce05fc4463a172625e2e9e41f312de0ac2d0da036";

// The object behind kTinyCanonicalHead and kTinyCanonicalTail. Changing a value here means
// changing the hand-written text and computing both digests again.
SavedReviewResult tinyResult() {
    SavedReviewResult result;
    result.scope = ReviewScope::synthetic;
    result.completedAt = kNow - 0.25;  // the file keeps 22:13:19, the fraction is dropped
    result.coverage.selectionCount = result.coverage.visitedCount = 2;
    result.coverage.observedTypes = {{"images", 2}};
    result.resourceCount = 2;
    result.assetCount = 2;
    result.groups = {{{savedMember(1, 1, 10), savedMember(2, 2, 10, {"title"})}, std::nullopt, std::nullopt}};
    result.selectedGroup = 0;
    return result;
}

// Joins the chunks the writer hands out into one string. Without an integrity value the member is
// left out, which gives the text the integrity is computed over.
std::string canonicalText(const SavedReviewResult& result, const std::optional<std::string>& integrity) {
    std::string out;
    result.writeCanonical(integrity, [&](ByteView chunk) { out += toString(chunk); });
    return out;
}

// Gives the code name, a colon and the detail, as in "invalid:over the size bound", or the code
// name alone when there is no detail. The tests compare the detail because the one code "invalid"
// covers many causes.
std::string refusalWithDetail(const std::function<void()>& body) {
    try {
        body();
    } catch (const Failure<SavedReviewError>& failure) {
        return std::string(failureName(failure.code())) + (failure.detail().empty() ? "" : ":" + failure.detail());
    }
    return "";
}

// Sets the reader's hook for the life of the object. The hook is static and shared by the whole
// process, so clearing it in the destructor also covers a test that leaves early through an
// ASSERT; two of these at once would overwrite each other. It gets the attempt number, 0 for the
// first open and 1 for the retry.
class ReaderHook {
public:
    explicit ReaderHook(std::function<void(int)> hook) {
        SavedReviewStreamReader::setAfterOpenForTesting(std::move(hook));
    }
    ~ReaderHook() { SavedReviewStreamReader::setAfterOpenForTesting({}); }
};

class SavedReviewFileTest : public StoreFolderFixture {
protected:
    fs::path folder() const { return root_ / "Results"; }
    fs::path file() const { return folder() / kSavedReviewFileName; }
    // Reads with kNow as the clock, since tinyResult carries a fixed time just before it and the
    // real date must not decide the outcome. The size bound follows the scope. The digest arrives
    // through a callback, so *digest is written when the reader calls back and not otherwise.
    std::optional<SavedReviewResult> readBack(ReviewScope scope, SavedReviewStreamReader::Statistics* stats = nullptr,
                                              std::string* digest = nullptr) {
        return SavedReviewStreamReader::read(
            folder(), kSavedReviewFileName, scope, savedReviewByteBound(scope), stats,
            [&](const std::string& d, const StoredFileIdentity&) {
                if (digest) *digest = d;
            },
            kNow);
    }
};

}  // namespace

TEST_F(SavedReviewFileTest, WritesTheHandComputedCanonicalFileAndReadsItBackInWholeSeconds) {
    EXPECT_EQ(canonicalText(tinyResult(), std::nullopt), kTinyCanonicalHead + kTinyCanonicalTail);
    const std::string digest = writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    EXPECT_EQ(read(file()), kTinyCanonicalHead + R"(,"integrity":")" + kTinyIntegrity + "\"" + kTinyCanonicalTail);
    EXPECT_EQ(digest, kTinyFileDigest);
    EXPECT_EQ(stableFileDigest(folder(), kSavedReviewFileName, kSavedReviewByteBound), kTinyFileDigest);

    std::string readDigest;
    const auto back = readBack(ReviewScope::synthetic, nullptr, &readDigest);
    SavedReviewResult expected = tinyResult();
    // kNow is a whole second, so kNow - 0.25 falls in the second before and is cut down to kNow -
    // 1.
    expected.completedAt = kNow - 1;
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, expected);
    EXPECT_EQ(readDigest, kTinyFileDigest);
}

TEST_F(SavedReviewFileTest, OptionalMembersAreLeftOutAndAllElevenAppearWhenPresent) {
    SavedReviewResult bare = smallResult();
    bare.nearSkipped.reset();
    bare.groups.clear();
    bare.coverage.unknownMetadata.clear();
    const json::Json parsedBare = json::parse(canonicalText(bare, std::nullopt));
    // The seven are assetCount, completedAt, coverage, groups, resourceCount, schemaVersion and
    // scope. selectedGroup, nearSkipped, decisionBinding and integrity appear when set, which
    // makes the eleven of the full text below.
    EXPECT_EQ(parsedBare.size(), 7u);  // eight with the integrity member
    EXPECT_NE(canonicalText(bare, "x").find(R"("groups":[],"integrity":"x")"), std::string::npos);

    SavedReviewResult full = smallResult();
    full.selectedGroup = 0;
    full.decisionBinding = validReceipt(ReviewScope::synthetic, 3);
    const std::string text = canonicalText(full, kTinyIntegrity);
    EXPECT_EQ(json::parse(text).size(), 11u);
    EXPECT_NE(text.find(R"("selectedGroup":0)"), std::string::npos);
    EXPECT_NE(text.find(R"("snapshotID":"1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41")"), std::string::npos);
    // Two writes give the same bytes.
    EXPECT_EQ(text, canonicalText(full, kTinyIntegrity));
}

TEST_F(SavedReviewFileTest, ASyntheticReviewOverTheBoundFailsInTheHashPassAndTouchesNothing) {
    SavedReviewResult result = smallResult();
    // With quotation marks and commas the 13 names take 185 bytes, so 2000 members carry 370,000
    // bytes of names before their keys and numbers are counted.
    const std::vector<std::string> allNames = {"albums",
                                               "captureDate",
                                               "dimensions",
                                               "edited",
                                               "favorite",
                                               "keywords",
                                               "livePhoto",
                                               "location",
                                               "raw",
                                               "title",
                                               "adjustment_resources",
                                               "live_photo_companion_resources",
                                               "raw_companion_resources"};
    // 2000 resources with every name: well over 512 KiB.
    result.resourceCount = 2000;
    result.assetCount = 2000;
    result.coverage.selectionCount = result.coverage.visitedCount = 2000;
    result.coverage.unknownMetadata.clear();
    result.groups.clear();
    // Pairs of neighbouring slots, 1 and 2 up to 1999 and 2000: 1000 groups that use no slot twice
    // and stay within resourceCount.
    for (std::int64_t slot = 1; slot < 2000; slot += 2)
        result.groups.push_back(
            {{savedMember(slot, slot, 100'000'000, allNames), savedMember(slot + 1, slot + 1, 100'000'000, allNames)},
             std::nullopt,
             std::nullopt});
    // The review is valid in itself, so the refusal below comes from its size.
    ASSERT_NO_THROW(result.validate(ReviewScope::synthetic, kNow));
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    const std::string before = read(file());
    EXPECT_EQ(refusalWithDetail([&] { writeSavedReviewFile(result, folder(), ReviewScope::synthetic, {}); }),
              "invalid:over the size bound");
    EXPECT_EQ(read(file()), before);
    // One entry means that the earlier file is there and no temporary file was left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);
}

TEST_F(SavedReviewFileTest, TheReaderHoldsOneWindowAndStreamsAGroupLargerThanIt) {
    SavedReviewResult result = smallResult();
    result.scope = ReviewScope::photosLibrary;
    // A Similar Moment group of 300 members (about 20 KB) beside the small ones.
    SavedReviewGroup large{{}, std::string(kSimilarMatchScope), NearSettings{180, 10}};
    // i % 11 gives distances from 0 to 10, up to the threshold of 10 in the settings. The slots
    // run from 10 to 309, within the 400 resources set below.
    for (std::int64_t i = 0; i < 300; ++i) large.members.push_back(savedMember(10 + i, 10 + i, 5000, {}, i % 11));
    result.groups.push_back(large);
    result.resourceCount = result.assetCount = 400;
    result.coverage.selectionCount = result.coverage.visitedCount = 400;
    writeSavedReviewFile(result, folder(), ReviewScope::photosLibrary, {});
    ASSERT_GT(fs::file_size(file()), 20'000u);

    SavedReviewStreamReader::Statistics stats;
    const auto back = readBack(ReviewScope::photosLibrary, &stats);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, result);
    EXPECT_LE(stats.maximumReadBuffer, 8192);
    // One read brings in at most one window of 8192 bytes, so a file of 20,000 bytes, for
    // instance, takes at least 2 calls by this rounded-down count.
    EXPECT_GE(stats.readCalls, static_cast<std::int64_t>(fs::file_size(file()) / 8192));
    // The large group came member by member: no fragment near its size, only the small groups whole.
    EXPECT_LT(stats.maximumFragment, 400);
}

TEST_F(SavedReviewFileTest, NonCanonicalBytesWithTheRightContentPassOnlyThroughTheRetry) {
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    std::string text = read(file());
    const auto at = text.find(R"({"assetSlot":2)");
    // Spaces inside a member change the bytes and leave the values alone. The 14 characters
    // replaced are the brace, the quoted key, the colon and the digit.
    text.replace(at, 14, R"({ "assetSlot" : 2)");
    put(file(), text + " \t\r\n");
    std::vector<int> attempts;
    ReaderHook hook([&](int attempt) { attempts.push_back(attempt); });
    SavedReviewStreamReader::Statistics stats;
    std::string digest;
    ASSERT_TRUE(readBack(ReviewScope::synthetic, &stats, &digest));
    // The digest is that of the bytes on disk, added spaces included, even though the integrity of
    // this file holds for its canonical form.
    EXPECT_EQ(digest, sha256DigestHex(text + " \t\r\n"));
    // The file fits one window: one read for the first attempt, one for the retry.
    EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    EXPECT_EQ(stats.readCalls, 2);
    EXPECT_EQ(stats.maximumReadBuffer, static_cast<std::int64_t>(text.size() + 4));

    // The canonical file passes on the first attempt.
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    attempts.clear();
    SavedReviewStreamReader::Statistics canonicalStats;
    ASSERT_TRUE(readBack(ReviewScope::synthetic, &canonicalStats));
    EXPECT_EQ(attempts, std::vector<int>{0});
    EXPECT_EQ(canonicalStats.readCalls, 1);
}

// A bound review: the receipt is written token by token and read from its written form; the same receipt
// laid out otherwise takes the general road, which hashes its canonical form, and reads the same.
TEST_F(SavedReviewFileTest, ABoundReviewIsWrittenInTheGeneralCanonicalFormAndReadBackWithItsReceipt) {
    SavedReviewResult bound = smallResult();
    bound.selectedGroup = 1;
    bound.decisionBinding = validReceipt(ReviewScope::synthetic, 3);
    // The streaming writer and the general JSON writer must give the same bytes, because a receipt
    // laid out otherwise is checked through the general form.
    EXPECT_EQ(canonicalText(bound, std::nullopt), json::canonical(toJson(bound)));
    SavedReviewResult snapshot = bound;
    snapshot.selectedGroup.reset();
    snapshot.decisionBinding.reset();
    std::string snapshotText;
    // The snapshot form is the review without its selection and its decision binding, so it stays
    // the same while those two change.
    bound.writeCanonicalSnapshot([&](ByteView chunk) { snapshotText += toString(chunk); });
    EXPECT_EQ(snapshotText, json::canonical(toJson(snapshot)));

    writeSavedReviewFile(bound, folder(), ReviewScope::synthetic, {});
    std::vector<int> attempts;
    ReaderHook hook([&](int attempt) { attempts.push_back(attempt); });
    auto back = readBack(ReviewScope::synthetic);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bound);
    EXPECT_EQ(attempts, std::vector<int>{0});

    std::string text = read(file());
    const auto at = text.find(R"("formatVersion":1,)");
    ASSERT_NE(at, std::string::npos);
    // The layout changes inside the receipt alone. Unlike spaces inside a group member, this needs
    // no second attempt, as the attempts checked below show.
    text.replace(at, 18, R"( "formatVersion" : 1 , )");
    put(file(), text);
    attempts.clear();
    back = readBack(ReviewScope::synthetic);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bound);
    EXPECT_EQ(attempts, std::vector<int>{0});
}

// A whole-library bound review spans many windows: its receipt is read from the window a token at a time,
// never taken whole, and the digest handed over is the whole file's. The receipt laid out otherwise takes
// the general road and reads the same.
TEST_F(SavedReviewFileTest, AReceiptOverManyWindowsIsReadAPieceAtATimeWithTheWholeFilesDigest) {
    SavedReviewResult bound = paddedLibraryResult(600);
    bound.decisionBinding = validReceipt(ReviewScope::photosLibrary, bound.groups.size());
    writeSavedReviewFile(bound, folder(), ReviewScope::photosLibrary, {});
    const std::string written = read(file());
    // Without this length the test would say nothing about windows: a short file would fit one and
    // be read whole.
    ASSERT_GT(written.size(), 8u * 8192u);
    std::string spaced = written;
    // Finds the first quote, comma, quote after groupTokens, the border between two tokens, and
    // puts the white space after the comma, outside both strings.
    spaced.insert(spaced.find(R"(",")", spaced.find("groupTokens")) + 2, " \n");
    std::vector<int> attempts;
    ReaderHook hook([&](int attempt) { attempts.push_back(attempt); });
    for (const std::string& text : {written, spaced}) {
        put(file(), text);
        attempts.clear();
        SavedReviewStreamReader::Statistics stats;
        std::string digest;
        const auto back = readBack(ReviewScope::photosLibrary, &stats, &digest);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, bound);
        EXPECT_EQ(digest, sha256DigestHex(text));
        EXPECT_EQ(attempts, std::vector<int>{0});
        if (text == written) {
            EXPECT_LT(stats.maximumFragment, 1000);
        }
    }
}

// A review of over a megabyte is hashed on threads of its own while it is decoded: it reads back whole with
// the whole file's digest, and a byte changed near its end is refused as not matching its integrity.
TEST_F(SavedReviewFileTest, AReviewOverAMegabyteReadsBackWithItsDigestAndAChangedLastByteIsRefused) {
    SavedReviewResult bound = paddedLibraryResult(5000);
    bound.decisionBinding = validReceipt(ReviewScope::photosLibrary, bound.groups.size());
    writeSavedReviewFile(bound, folder(), ReviewScope::photosLibrary, {});
    const std::string written = read(file());
    ASSERT_GT(written.size(), std::size_t{1} << 20);
    std::string digest;
    const auto back = readBack(ReviewScope::photosLibrary, nullptr, &digest);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, bound);
    EXPECT_EQ(digest, sha256DigestHex(written));

    // The last member's size, near the end of the file: "300" becomes "301".
    const std::size_t last = written.rfind(R"("byteCount":300)");
    // Makes sure the change lands in the last 1000 bytes, so a reader that stopped hashing early
    // would miss it.
    ASSERT_GT(last, written.size() - 1000);
    std::string changed = written;
    // The offset skips the 14 characters before the last digit. The file keeps its length and
    // stays well-formed, so the integrity is what gives the change away.
    changed[last + std::string_view(R"("byteCount":30)").size()] = '1';
    put(file(), changed);
    EXPECT_EQ(refusalWithDetail([&] { readBack(ReviewScope::photosLibrary); }), "invalid:integrity does not match");
}

// The identity handed over with the digest is that of the file the read opened, even when another file
// took its name meanwhile.
TEST_F(SavedReviewFileTest, TheDigestComesWithTheIdentityOfTheFileRead) {
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    struct stat opened {};
    ASSERT_EQ(::stat(file().c_str(), &opened), 0);
    const fs::path spare = folder() / "spare.json";
    // One byte longer than the original and a file of its own, so both inode and size can tell
    // which of the two was reported.
    put(spare, read(file()) + "\n");
    ReaderHook hook([&](int attempt) {
        if (attempt == 0) fs::rename(spare, file());
    });
    std::string digest;
    std::optional<StoredFileIdentity> identity;
    ASSERT_TRUE(SavedReviewStreamReader::read(
        folder(), kSavedReviewFileName, ReviewScope::synthetic, kSavedReviewByteBound, nullptr,
        [&](const std::string& d, const StoredFileIdentity& file) {
            digest = d;
            identity = file;
        },
        kNow));
    EXPECT_EQ(digest, kTinyFileDigest);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->inode, opened.st_ino);
    EXPECT_EQ(identity->size, opened.st_size);
}

// Only white space may follow the closing brace; it is formatting, as white space inside is. Anything else
// after the review, a NUL included, is refused and the file is left as it is.
TEST_F(SavedReviewFileTest, BytesAfterTheReviewAreRefusedUnlessTheyAreWhiteSpace) {
    const std::string valid = kTinyCanonicalHead + R"(,"integrity":")" + kTinyIntegrity + "\"" + kTinyCanonicalTail;
    struct Case {
        const char* name;
        std::string appended;
        std::string refusal;  // empty when accepted
    };
    // The strings with a NUL are made with an explicit length, as a plain literal would end at the
    // NUL and leave it out.
    const std::vector<Case> cases = {
        {"line feed", "\n", ""},
        {"carriage return and line feed", "\r\n", ""},
        {"space and tab", " \t", ""},
        {"NUL", std::string(1, '\0'), "invalid:bytes after the object"},
        {"line feed and NUL", std::string("\n\0", 2), "invalid:bytes after the object"},
        {"a second object", "{}", "invalid:bytes after the object"},
        {"a letter", "x", "invalid:bytes after the object"},
    };
    fs::create_directories(folder());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(file(), valid + c.appended);
        if (c.refusal.empty()) {
            std::string digest;
            const auto back = readBack(ReviewScope::synthetic, nullptr, &digest);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->groups, tinyResult().groups);
            EXPECT_EQ(digest, sha256DigestHex(valid + c.appended));
        } else {
            EXPECT_EQ(refusalWithDetail([&] { readBack(ReviewScope::synthetic); }), c.refusal);
            EXPECT_EQ(read(file()), valid + c.appended);
        }
    }
}

TEST_F(SavedReviewFileTest, ASimilarGroupIsWrittenInTheHandComputedFormAndReadBack) {
    SavedReviewResult result = tinyResult();
    result.groups = {{{savedMember(1, 1, 10, {}, 0), savedMember(2, 2, 12, {"keywords", "title"}, 7)},
                      std::string(kSimilarMatchScope),
                      NearSettings{180, 10}}};
    // Keys are sorted here too: matchScope, members, nearSettings, and distance between byteCount
    // and missingMetadata. The first member shows that a distance of 0 is written and not dropped
    // as if it were absent.
    const std::string group =
        R"({"matchScope":"perceptual_image_and_capture_time","members":[)"
        R"({"assetSlot":1,"byteCount":10,"distance":0,"missingMetadata":[],"resourceSlot":1},)"
        R"({"assetSlot":2,"byteCount":12,"distance":7,"missingMetadata":["keywords","title"],"resourceSlot":2}],)"
        R"("nearSettings":{"hammingThreshold":10,"windowSeconds":180}})";
    // Keeps the hand-written head up to its first group, puts the similar group there and closes
    // the array again.
    const std::string head = kTinyCanonicalHead.substr(0, kTinyCanonicalHead.find("{\"members\"")) + group + "]";
    EXPECT_EQ(canonicalText(result, std::nullopt), head + kTinyCanonicalTail);
    writeSavedReviewFile(result, folder(), ReviewScope::synthetic, {});
    const auto back = readBack(ReviewScope::synthetic);
    ASSERT_TRUE(back);
    result.completedAt = kNow - 1;
    EXPECT_EQ(*back, result);
}

TEST_F(SavedReviewFileTest, ByteCountsBeyondTheBoundOrBeyond64BitsAreRefusedWithTheRightIntegrity) {
    struct Case {
        const char* byteCount;
        std::optional<std::int64_t> read;
    };
    // 134,217,728 is 2^27, the bound itself; the next row is one more, and the third is the
    // largest signed 64-bit value, which fits the type but is over the bound.
    const Case cases[] = {
        {"134217728", 134'217'728},  // the largest a saved review holds
        {"134217729", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"18446744073709551617", std::nullopt},  // 2^64 + 1: would be 1 if it wrapped
        {"0010", std::nullopt},                  // leading zeros are no JSON number
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.byteCount);
        std::string head = kTinyCanonicalHead;
        for (std::size_t at = head.find("\"byteCount\":10"); at != std::string::npos;
             at = head.find("\"byteCount\":10", at + 1)) {
            // The 14 characters are the quoted key, the colon and the old 10. Both members are
            // changed, so they stay equal in size.
            head.replace(at, 14, std::string("\"byteCount\":") + c.byteCount);
        }
        // The integrity is computed anew over the changed text, so a refusal has to come from the
        // number and not from a digest that no longer fits.
        const std::string integrity = sha256DigestHex(head + kTinyCanonicalTail);
        fs::create_directories(folder());
        put(file(), head + R"(,"integrity":")" + integrity + "\"" + kTinyCanonicalTail);
        if (c.read) {
            const auto back = readBack(ReviewScope::synthetic);
            ASSERT_TRUE(back);
            EXPECT_EQ(back->groups.at(0).members.at(1).byteCount, *c.read);
        } else {
            EXPECT_EQ(refusalWithDetail([&] { readBack(ReviewScope::synthetic); }).substr(0, 7), "invalid");
        }
    }
}

TEST_F(SavedReviewFileTest, KeyLengthAndNestingLimits) {
    // Puts one more member right after the opening brace. The integrity is not computed again, so
    // the key and nesting refusals expected below have to come up while the text is scanned,
    // before a digest is compared.
    auto withTopLevelMember = [&](const std::string& member) {
        std::string text = kTinyCanonicalHead + R"(,"integrity":")" + kTinyIntegrity + "\"" + kTinyCanonicalTail;
        text.insert(1, member + ",");
        put(file(), text);
        return refusalWithDetail([&] { readBack(ReviewScope::synthetic); });
    };
    fs::create_directories(folder());
    // Key tokens counted with their quotation marks: 512 bytes is read and refused by the key set, 513 by length.
    EXPECT_EQ(withTopLevelMember("\"" + std::string(510, 'k') + "\":1"), "invalid:unexpected key");
    EXPECT_EQ(withTopLevelMember("\"" + std::string(511, 'k') + "\":1"), "invalid:key too long");
    // 64 levels are skipped and left to the parse (a nearSkipped array is refused when decoded); 65 are not.
    const auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
    EXPECT_NE(withTopLevelMember(R"("nearSkipped":)" + nested(64)), "invalid:nested too deeply");
    EXPECT_EQ(withTopLevelMember(R"("nearSkipped":)" + nested(64)).rfind("invalid:", 0), 0u);
    EXPECT_EQ(withTopLevelMember(R"("nearSkipped":)" + nested(65)), "invalid:nested too deeply");
}

TEST_F(SavedReviewFileTest, StableDigestEdges) {
    fs::create_directories(folder());
    // A missing file is an ordinary answer, nullopt; an empty file is still a file and gets the
    // digest of zero bytes.
    EXPECT_EQ(stableFileDigest(folder(), "absent.json", 10), std::nullopt);
    put(folder() / "empty.json", "");
    EXPECT_EQ(stableFileDigest(folder(), "empty.json", 10),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    put(folder() / "ten.json", "0123456789");
    EXPECT_EQ(stableFileDigest(folder(), "ten.json", 10),
              "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
    EXPECT_EQ(refusalWithDetail([&] { stableFileDigest(folder(), "ten.json", 9); }), "invalid:status");
    fs::create_symlink(folder() / "ten.json", folder() / "link.json");
    // The link leads to a good file in the same folder and is refused at opening already; the
    // directory below gets past opening and is refused by its status.
    EXPECT_EQ(refusalWithDetail([&] { stableFileDigest(folder(), "link.json", 10); }), "invalid:open");
    fs::create_directory(folder() / "dir.json");
    EXPECT_EQ(refusalWithDetail([&] { stableFileDigest(folder(), "dir.json", 10); }), "invalid:status");
}

// A digest planted as remembered shows whether the file was read again: it is returned only while the
// file keeps the status it was taken at.
TEST_F(SavedReviewFileTest, ARememberedDigestServesOnlyTheUnchangedFile) {
    const std::string kTenDigest = "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882";
    // Not the digest of any text used here, so getting it back proves that the answer came from
    // memory and the file was not read.
    const std::string kPlanted(64, 'f');
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> change;
        std::string digest;  // python3 hashlib
    };
    const std::vector<Case> cases = {
        {"written in place, longer", [](const fs::path& path) { put(path, "0123456789A"); },
         "bf6eddc8fa80926f7db6dac204aeecf206bc86eb7a7e29493c06dc25a4759b65"},
        {"written in place, same size, other modification time",
         [](const fs::path& path) {
             // The new text is also 10 bytes long, so the size gives nothing away. The
             // modification time is set 100 seconds back to make sure it differs, however quickly
             // the test runs.
             const timespec before = modifiedTime(path);
             put(path, "9876543210");
             setModifiedTime(path, {before.tv_sec - 100, before.tv_nsec});
         },
         "7619ee8cea49187f309616e30ecf54be072259b43760f1f550a644945d5572f2"},
        {"replaced, same size and modification time",
         [](const fs::path& path) {
             // Size and modification time are carried over to the new file, which leaves its being
             // another file, with its own change time, as the sign.
             const timespec before = modifiedTime(path);
             const fs::path next = path.parent_path() / "next.json";
             put(next, "abcdefghij");
             setModifiedTime(next, before);
             fs::rename(next, path);
         },
         "72399361da6a7754fec986dca5b7cbaf1c810a28ded4abaf56b2106d06cb78b0"},
        {"removed", [](const fs::path& path) { fs::remove(path); }, ""},
    };
    fs::create_directories(folder());
    // An hour ahead of the clock, so a file written a moment ago already counts as settled and its
    // digest may be remembered.
    const timespec later{::time(nullptr) + 3600, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path path = folder() / "ten.json";
        put(path, "0123456789");
        std::optional<RememberedFileDigest> remembered;
        EXPECT_EQ(stableFileDigest(folder(), "ten.json", 100, remembered, later), kTenDigest);
        ASSERT_TRUE(remembered);
        remembered->digest = kPlanted;
        EXPECT_EQ(stableFileDigest(folder(), "ten.json", 100, remembered, later), kPlanted);

        c.change(path);
        const std::optional<std::string> digest = stableFileDigest(folder(), "ten.json", 100, remembered, later);
        if (c.digest.empty()) {
            EXPECT_EQ(digest, std::nullopt);
            // A file that is gone also clears the memory, so a later file of that name cannot be
            // given the old digest.
            EXPECT_FALSE(remembered);
        } else {
            EXPECT_EQ(digest, c.digest);
            ASSERT_TRUE(remembered);
            EXPECT_EQ(remembered->digest, c.digest);
        }
    }
}

// A file changed within the timestamp granularity could keep its status, so a digest of a file changed
// just now is not remembered; a failed reading forgets the earlier one.
TEST_F(SavedReviewFileTest, ADigestOfAFreshlyChangedFileIsNotRemembered) {
    fs::create_directories(folder());
    put(folder() / "ten.json", "0123456789");
    struct stat status {};
    ASSERT_EQ(::stat((folder() / "ten.json").c_str(), &status), 0);
    // The reading begins right after the write, the way a busy machine may not manage on its own.
    const timespec justAfter{status.st_ctim.tv_sec, status.st_ctim.tv_nsec};
    std::optional<RememberedFileDigest> remembered;
    EXPECT_EQ(stableFileDigest(folder(), "ten.json", 100, remembered, justAfter),
              "84d89877f0d4041efb6bf91a16f0248f2fd573e6af05c19f96bedb9f882f7882");
    EXPECT_FALSE(remembered);

    const timespec later{::time(nullptr) + 3600, 0};
    stableFileDigest(folder(), "ten.json", 100, remembered, later);
    ASSERT_TRUE(remembered);
    // The bound of 9 makes the reading fail although the file is unchanged, and the remembered
    // digest goes with it.
    EXPECT_EQ(refusalWithDetail([&] { stableFileDigest(folder(), "ten.json", 9, remembered, later); }), "invalid:status");
    EXPECT_FALSE(remembered);
}

// A change time in whole seconds may come from a file system that keeps only seconds: it is trusted two
// whole seconds later. One with a fraction comes from finer stamps: a tenth of a second later.
TEST(SettledChangeTime, WholeSecondsWaitTwoSecondsAndFinerStampsATenth) {
    struct Case {
        timespec changed;
        timespec began;
        bool settled;
    };
    // A stamp of 100 may stand for any moment up to the end of that second, so the two seconds are
    // counted from 101 and end at 103. With a fraction, 100.5 is settled at 100.6, and 100.95 at
    // 101.05, where the tenth carries into the next second. The last two rows use the ends of
    // time_t, whose difference does not fit the type, so a plain subtraction would overflow.
    const Case cases[] = {
        {{100, 0}, {102, 999'999'999}, false},
        {{100, 0}, {103, 0}, true},
        {{100, 500'000'000}, {100, 599'999'999}, false},
        {{100, 500'000'000}, {100, 600'000'000}, true},
        {{100, 950'000'000}, {101, 49'999'999}, false},
        {{100, 950'000'000}, {101, 50'000'000}, true},
        {{100, 1}, {99, 0}, false},  // a change time after the reading began
        {{std::numeric_limits<time_t>::max(), 1}, {std::numeric_limits<time_t>::min(), 0}, false},
        {{std::numeric_limits<time_t>::min(), 1}, {std::numeric_limits<time_t>::max(), 0}, true},
    };
    for (const Case& c : cases) {
        StoredFileIdentity identity;
        identity.changed = c.changed;
        EXPECT_EQ(settledWhenReadingBegan(identity, c.began), c.settled)
            << c.changed.tv_sec << "." << c.changed.tv_nsec << " at " << c.began.tv_sec << "." << c.began.tv_nsec;
    }
}

TEST_F(SavedReviewFileTest, AHashedFileThatGrowsOrShrinksIsRefused) {
    fs::create_directories(folder());
    put(folder() / "f.json", "0123456789");
    auto opened = openCheckedStoredFile(folder() / "f.json", 100);
    ASSERT_TRUE(opened);
    // Cuts the file by name while the handle stays open on it; opened->size still says 10, and the
    // hash runs out of bytes after 5.
    ASSERT_EQ(::truncate((folder() / "f.json").c_str(), 5), 0);
    EXPECT_EQ(refusalWithDetail([&] { streamingSHA256(opened->handle, opened->size); }), "invalid:shorter than its size");
    put(folder() / "f.json", "0123456789ABC");
    // The file has 13 bytes now. Told to expect 10, the hash must notice the bytes beyond and not
    // quietly give the digest of the first 10.
    EXPECT_EQ(refusalWithDetail([&] { streamingSHA256(opened->handle, 10); }), "invalid:longer than its size");
    EXPECT_EQ(refusalWithDetail([&] { requireUnchanged(*opened); }), "invalid:changed while read");
}

namespace {

// A synthetic review of two-member groups whose canonical form without integrity is exactly length
// bytes: groups (every member with every name) are added while more than 100 bytes stay free, and the
// rest is made up by longer byte counts.
SavedReviewResult reviewOfCanonicalLength(std::size_t length) {
    const std::vector<std::string> allNames = {"albums",
                                               "captureDate",
                                               "dimensions",
                                               "edited",
                                               "favorite",
                                               "keywords",
                                               "livePhoto",
                                               "location",
                                               "raw",
                                               "title",
                                               "adjustment_resources",
                                               "live_photo_companion_resources",
                                               "raw_companion_resources"};
    SavedReviewResult result;
    result.scope = ReviewScope::synthetic;
    result.completedAt = kNow - 60;
    result.resourceCount = result.assetCount = 2000;
    result.coverage.selectionCount = result.coverage.visitedCount = 2000;
    result.coverage.observedTypes = {{"images", 2000}};
    // The length with no groups yet; from here the loop adds up sizes and does not write out the
    // whole review again for each group.
    std::size_t total = canonicalText(result, std::nullopt).size();
    for (std::int64_t slot = 1; slot < 2000; slot += 2) {
        SavedReviewGroup group{{savedMember(slot, slot, 1, allNames), savedMember(slot + 1, slot + 1, 1, allNames)},
                               std::nullopt,
                               std::nullopt};
        const std::size_t added = json::canonical(toJson(group)).size() + (result.groups.empty() ? 0 : 1);
        // The sizes are unsigned, so running past length would wrap in the subtraction below; the
        // margin of 100 rules that out for the lengths asked for here.
        if (total + added + 100 > length) break;
        result.groups.push_back(std::move(group));
        total += added;
    }
    std::size_t missing = length - total;
    for (auto& group : result.groups) {
        for (auto& member : group.members) {
            // A count of 1 has one digit and 10^8 has nine, so a member takes up at most 8 bytes,
            // and 100,000,000 stays under the largest allowed count of 134,217,728. With 130 bytes
            // missing, 16 members take 8 each and the next takes 2 and becomes 100; the rest get
            // 10^0 and stay at 1.
            const std::size_t extraDigits = std::min<std::size_t>(missing, 8);
            member.byteCount = static_cast<std::int64_t>(std::pow(10, extraDigits));
            missing -= extraDigits;
        }
    }
    return result;
}

}  // namespace

// The write pass adds the 79 bytes of the integrity member under the same bound.
TEST_F(SavedReviewFileTest, AFormAtTheBoundPassesTheHashPassAndIsRefusedByTheWritePass) {
    const auto bound = static_cast<std::size_t>(kSavedReviewByteBound);
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    const std::string before = read(file());

    // The 79 bytes are a comma, the quoted key (11), a colon, two quotation marks and 64 digits.
    const SavedReviewResult atBound = reviewOfCanonicalLength(bound);
    ASSERT_EQ(canonicalText(atBound, std::nullopt).size(), bound);
    ASSERT_NO_THROW(atBound.validate(ReviewScope::synthetic, kNow));
    // The detail tells the passes apart: the hash pass says "over the size bound", the write pass
    // "content exceeds the cap". A refusal this late must still leave the earlier file and no
    // second entry in the folder.
    EXPECT_EQ(refusalWithDetail([&] { writeSavedReviewFile(atBound, folder(), ReviewScope::synthetic, {}); }),
              "invalid:content exceeds the cap");
    EXPECT_EQ(read(file()), before);
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

    const SavedReviewResult largest = reviewOfCanonicalLength(bound - 79);
    const std::string digest = writeSavedReviewFile(largest, folder(), ReviewScope::synthetic, {});
    EXPECT_EQ(fs::file_size(file()), bound);
    EXPECT_EQ(digest, sha256DigestHex(read(file())));
}

TEST_F(SavedReviewFileTest, AFileReplacedAfterOpeningIsReadOnceMoreByItsName) {
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    const std::string valid = read(file());
    std::string damaged = valid;
    damaged.replace(damaged.find(R"("byteCount":10)"), 14, R"("byteCount":11)");
    const fs::path spare = folder() / "spare.json";
    std::vector<int> attempts;
    // Goes through a rename so that the name leads to a new file while a descriptor already open
    // keeps the old one.
    const auto replaceWith = [&](const std::string& text) {
        put(spare, text);
        fs::rename(spare, file());
    };

    // Renamed over after the first open: the first descriptor still shows the damaged file, unchanged,
    // so the read opens the name again and takes the new file.
    put(file(), damaged);
    {
        ReaderHook hook([&](int attempt) {
            attempts.push_back(attempt);
            if (attempt == 0) replaceWith(valid);
        });
        std::string digest;
        const auto back = readBack(ReviewScope::synthetic, nullptr, &digest);
        ASSERT_TRUE(back);
        EXPECT_EQ(back->groups, tinyResult().groups);
        EXPECT_EQ(digest, kTinyFileDigest);
        EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    }

    // Only one retry: a file that is still damaged when opened again is refused.
    put(file(), damaged);
    attempts.clear();
    {
        ReaderHook hook([&](int attempt) {
            attempts.push_back(attempt);
            // Replaces the file after every open, so a reader that retried for as long as the name
            // led to a new file would not come to an end.
            replaceWith(damaged);
        });
        EXPECT_EQ(refusalWithDetail([&] { readBack(ReviewScope::synthetic); }), "invalid:integrity does not match");
        EXPECT_EQ(attempts, (std::vector<int>{0, 1}));
    }

    // Changed in place after opening (another modification time): refused without a retry.
    put(file(), valid);
    attempts.clear();
    {
        ReaderHook hook([&](int attempt) {
            attempts.push_back(attempt);
            // Opening with in and out keeps ofstream from emptying the file first, so the damage
            // goes into the very file the reader holds. The stream is a temporary and closes at
            // the end of the statement, before the times are set; a later flush would change them
            // again.
            std::ofstream(file(), std::ios::binary | std::ios::in | std::ios::out) << damaged;
            const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000, 123}};
            ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
        });
        EXPECT_EQ(refusalWithDetail([&] { readBack(ReviewScope::synthetic); }), "invalid:integrity does not match");
        // No second attempt, as the name still leads to the file that was opened and opening it
        // again would show the same bytes.
        EXPECT_EQ(attempts, (std::vector<int>{0}));
    }
}

// A file whose status changes while a read that matched its digest runs may have changed under the read:
// refused, even when only its times changed, with or without the whole-file digest asked for.
TEST_F(SavedReviewFileTest, AValidReviewWhoseTimesChangeWhileItIsReadIsRefused) {
    writeSavedReviewFile(tinyResult(), folder(), ReviewScope::synthetic, {});
    const std::string valid = read(file());
    std::vector<int> attempts;
    ReaderHook hook([&](int attempt) {
        attempts.push_back(attempt);
        // Another modification time on every read.
        const struct timespec times[2] = {{0, UTIME_OMIT}, {1'600'000'000 + static_cast<time_t>(attempts.size()), 123}};
        // attempts keeps growing over both reads, so the stamp is 1 and then 2 seconds past the
        // fixed start, and the second read meets a change as well.
        ASSERT_EQ(::utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    });
    EXPECT_EQ(refusalWithDetail([&] { readBack(ReviewScope::synthetic); }), "invalid:changed while read");
    EXPECT_EQ(refusalWithDetail([&] {
                  SavedReviewStreamReader::read(folder(), kSavedReviewFileName, ReviewScope::synthetic,
                                                kSavedReviewByteBound, nullptr, {}, kNow);
              }),
              "invalid:changed while read");
    // Two reads with one attempt each: a change of status is refused at once and not retried.
    EXPECT_EQ(attempts, (std::vector<int>{0, 0}));
    EXPECT_EQ(read(file()), valid);
}
