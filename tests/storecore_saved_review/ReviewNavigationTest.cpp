/*
 * Tests how a remembered group selection is kept beside a saved review and when it is applied
 * again. The fixture puts a saved review and the path of its hint in one folder; save binds a hint
 * to the saved file's digest and identity, and hinted reads it back against the file in place at
 * that moment. The selection counts only while scope, digest, identity and group count agree, so
 * order matters: replacing the saved file after save makes the hint stale until the next save. Two
 * tests need no folder and check the canonical hint text and the identity string against fixed
 * values.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/SavedReview/ReviewNavigation.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/storecore_saved_review/StoreFolderFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using lumasift::testing::failureOf;
namespace fs = std::filesystem;

namespace {

using Hint = ReviewNavigation::Hint;

// Starts each test with a saved review in place and no hint beside it, so a test that needs a hint
// must call save or write hint_ itself.
class ReviewNavigationTest : public lumasift::testing::StoreFolderFixture {
protected:
    void SetUp() override {
        StoreFolderFixture::SetUp();
        folder_ = root_ / "Results";
        fs::create_directories(folder_);
        saved_ = folder_ / "saved-review-v1.json";
        hint_ = folder_ / "review-navigation-v1.json";
        putSaved(kSavedText);
    }
    void TearDown() override {
        // The switch is static and outlives the fixture object, so it is reset here even if a test
        // stopped early; otherwise later tests would run without birth times.
        ReviewNavigation::ignoreBirthTimeForTesting(false);
        StoreFolderFixture::TearDown();
    }
    // Replaces the saved review the way a full save does: a new file renamed over the old one.
    void putSaved(const std::string& text) {
        // The new file is written while the old one still exists, so the two cannot share an inode
        // number. Writing into saved_ directly would keep the inode and would not imitate a full
        // save.
        put(folder_ / "new.tmp", text);
        fs::rename(folder_ / "new.tmp", saved_);
    }
    // The two optional levels keep two outcomes apart: an empty outer value means no hint matched,
    // while a filled outer value with an empty inner one means a hint matched and says that
    // nothing is selected.
    std::optional<std::optional<std::int64_t>> hinted(std::size_t groupCount = 4,
                                                      ReviewScope scope = ReviewScope::photosLibrary) const {
        auto hint = ReviewNavigation::matchingHint(folder_, scope, digest_, groupCount);
        if (!hint) return std::nullopt;
        return hint->selectedGroup;
    }
    // Passes an empty callback as the last argument; the test that needs a failure during the save
    // calls ReviewNavigation::save itself.
    void save(std::optional<std::int64_t> selectedGroup, ReviewScope scope = ReviewScope::photosLibrary) {
        ReviewNavigation::save(folder_, scope, digest_, selectedGroup, {});
    }
    // Reads the identity of the saved file as it is now; value() throws when there is none, so
    // call it only while saved_ is a regular file.
    std::string identity() const { return ReviewNavigation::fileIdentity(folder_).value(); }

    static constexpr const char* kSavedText = R"({"schemaVersion":1})";
    fs::path folder_, saved_, hint_;
    // Computed once from kSavedText. putSaved does not update it, so after other content is saved
    // hinted still passes this digest.
    std::string digest_ = sha256DigestHex(std::string_view(kSavedText));
};

// The canonical hint text written by hand, keys in byte order.
std::string canonicalText(const std::string& identity, const std::string& scope, std::optional<std::int64_t> group,
                          const std::string& digest, std::int64_t version = 1) {
    // Identity, scope and digest are inserted without JSON escaping, so they must not contain
    // quotes or backslashes.
    std::string text = R"({"fileIdentity":")" + identity + R"(","scope":")" + scope + "\"";
    // A missing group leaves the whole member out instead of writing null, because the digest is
    // taken over these exact bytes.
    if (group) text += R"(,"selectedGroup":)" + std::to_string(*group);
    return text + R"(,"snapshotDigest":")" + digest + R"(","version":)" + std::to_string(version) + "}";
}

// Starts with one empty part and adds another at each separator, so n separators give n + 1 parts:
// "8:1" gives two, and empty text gives one empty part.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts(1);
    for (char c : text) {
        if (c == separator) parts.emplace_back();
        else parts.back() += c;
    }
    return parts;
}

}  // namespace

TEST(ReviewNavigationHintText, CanonicalTextAndIntegrityMatchHandComputedValues) {
    // Digests by python3 hashlib over the texts as written here.
    Hint selected{1, ReviewScope::photosLibrary, std::string(64, 'a'), "2049:12:1700000000:5", 3};
    // Turns every odd position into 'b', giving "abab..." with 64 characters, a well-formed digest
    // whose order is visible in the text.
    for (std::size_t i = 1; i < 64; i += 2) selected.snapshotDigest[i] = 'b';
    const std::string selectedText =
        R"({"fileIdentity":"2049:12:1700000000:5","scope":"photosLibrary","selectedGroup":3,"snapshotDigest":")" +
        selected.snapshotDigest + R"(","version":1})";
    EXPECT_EQ(toString(ReviewNavigation::canonicalHintData(selected)), selectedText);
    EXPECT_EQ(sha256DigestHex(ReviewNavigation::canonicalHintData(selected)),
              "053f456fcb8ca0ff67d24ebf8fcc03269b38d87d08f9382c448a18c97f8d7fb5");

    // Covers the other shape: no selection, a negative device and birth second, and the largest
    // unsigned 64-bit inode. The identity is a JSON string, so that inode is not limited by a
    // signed JSON integer.
    Hint none{1, ReviewScope::boundedPhotos, std::string(64, '0'), "-7:18446744073709551615:-1:999999999", {}};
    EXPECT_EQ(sha256DigestHex(ReviewNavigation::canonicalHintData(none)),
              "756c2aa05344542764a19bd3cfab03f9c5b6860ee5afc461f11e64602e61cdb5");
}

TEST_F(ReviewNavigationTest, SaveWritesASealedHintThatMatchesTheSavedFile) {
    // With the umask cleared, the 0600 checked below can only come from the mode that save itself
    // asks for.
    mode_t previous = ::umask(0);
    save(2);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(hint_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The integrity value is the digest of the payload's canonical text, not of the whole
    // envelope. Comparing parsed JSON ignores the order of the envelope's members; the check for
    // spaces and line feeds then shows that the file is compact.
    const std::string text = canonicalText(identity(), "photosLibrary", 2, digest_);
    const json::Json expected = {{"payload", json::parse(text)}, {"integrity", sha256DigestHex(text)}};
    EXPECT_EQ(json::parse(read(hint_)), expected);
    EXPECT_EQ(read(hint_).find_first_of(" \n"), std::string::npos);
    EXPECT_EQ(read(saved_), kSavedText);  // the saved review is never rewritten

    EXPECT_EQ(hinted(), std::optional<std::int64_t>(2));
    // Group 0 is a real selection and must not be mistaken for a missing one. This also shows that
    // a second save replaces the first hint.
    save(0);
    EXPECT_EQ(hinted(), std::optional<std::int64_t>(0));
}

TEST_F(ReviewNavigationTest, AHintWithoutASelectionMatchesAndClearsIt) {
    save(std::nullopt);
    // The outer level must be filled, since the hint matches, and the inner one empty. The outer
    // check is an ASSERT because the next line dereferences it.
    auto selection = hinted();
    ASSERT_TRUE(selection.has_value());
    EXPECT_FALSE(selection->has_value());
    EXPECT_EQ(json::parse(read(hint_))["payload"].count("selectedGroup"), 0u);
}

TEST_F(ReviewNavigationTest, TheSelectionMustNameOneOfTheGroups) {
    // save is given no group count, so it accepts 3; the range is checked when the hint is
    // matched. Groups count from 0, so 3 fits a count of 4 but not a count of 3.
    save(3);
    EXPECT_TRUE(hinted(4).has_value());
    EXPECT_FALSE(hinted(3).has_value());  // equal to the group count
    EXPECT_FALSE(hinted(0).has_value());
}

TEST_F(ReviewNavigationTest, AReplacedSavedFileMakesTheHintStale) {
    // The hint takes the identity of the file in place now, so the replacement has to come after
    // this call to make it stale.
    save(1);
    // A byte-identical copy moved into place: the digest still matches, the identity does not.
    putSaved(kSavedText);
    EXPECT_FALSE(hinted().has_value());
    // The next navigation-only save binds to the new file.
    save(1);
    EXPECT_EQ(hinted(), std::optional<std::int64_t>(1));
    // A full save with other content: another digest as well.
    putSaved(R"({"schemaVersion":1,"groups":[]})");
    EXPECT_FALSE(hinted().has_value());
}

TEST_F(ReviewNavigationTest, HandWrittenHintsAreAppliedOnlyWhenSealedAndMatching) {
    const std::string id = identity();
    // Takes payload and integrity separately, so that a case can pair a payload with a seal that
    // does not belong to it.
    auto file = [&](const std::string& payload, const std::string& integrity) {
        return R"({"integrity":")" + integrity + R"(","payload":)" + payload + "}";
    };
    // Seals a payload over its own bytes. When such a canonical payload is refused, the cause is
    // the changed field and not the integrity value.
    auto sealed = [&](const std::string& text) { return file(text, sha256DigestHex(text)); };
    const std::string good = canonicalText(id, "photosLibrary", 1, digest_);
    // Paired below with the digest of the canonical text. It is accepted, so the seal covers the
    // known members in canonical form and not the bytes as they stand in the file; the extra
    // member "x" does not count.
    const std::string reordered = "{ \"version\": 1,\n \"selectedGroup\": 1, \"snapshotDigest\": \"" + digest_ +
                                  "\", \"scope\": \"photosLibrary\", \"fileIdentity\": \"" + id + "\", \"x\": 0 }";
    std::string upper = sha256DigestHex(good);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    std::string tampered = good;
    // The 17 characters are the quoted name (15), the colon and the digit, so only the value
    // changes. Group 2 is still within the four groups that hinted assumes, which leaves the
    // broken seal as the reason for refusal.
    tampered.replace(tampered.find("\"selectedGroup\":1"), 17, "\"selectedGroup\":2");

    struct Case {
        const char* name;
        std::string text;
        bool applies;
    };
    // The refused cases each change one thing from the accepted form. Adding "1" to the identity
    // extends its last number, and substr(1) drops the opening brace so that the text no longer
    // parses.
    const Case cases[] = {
        {"canonical", sealed(good), true},
        {"members reordered, whitespace, an extra member", file(reordered, sha256DigestHex(good)), true},
        {"envelope members reversed, whitespace",
         "\n{ \"payload\": " + good + ",\n \"integrity\": \"" + sha256DigestHex(good) + "\" }\n", true},
        {"upper-case integrity", file(good, upper), false},
        {"selection changed without resealing", file(tampered, sha256DigestHex(good)), false},
        {"version 2", sealed(canonicalText(id, "photosLibrary", 1, digest_, 2)), false},
        {"another scope", sealed(canonicalText(id, "boundedPhotos", 1, digest_)), false},
        {"an unknown scope", sealed(canonicalText(id, "PhotosLibrary", 1, digest_)), false},
        {"another file digest", sealed(canonicalText(id, "photosLibrary", 1, std::string(64, 'c'))), false},
        {"another file identity", sealed(canonicalText(id + "1", "photosLibrary", 1, digest_)), false},
        {"a negative selection", sealed(canonicalText(id, "photosLibrary", -1, digest_)), false},
        {"no integrity", "{\"payload\":" + good + "}", false},
        {"not JSON", sealed(good).substr(1), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Only the hint is rewritten. The saved file is not touched inside the loop, so the
        // identity taken at the start stays right for all cases.
        put(hint_, c.text);
        EXPECT_EQ(hinted().has_value(), c.applies);
    }
}

TEST_F(ReviewNavigationTest, ReadHintFileReadsOnlyASmallRegularFile) {
    EXPECT_FALSE(ReviewNavigation::readHintFile(folder_).has_value());  // missing

    // Spaces are enough here because readHintFile returns the text without parsing it. The limit
    // is inclusive: 4096 bytes are returned, 4097 are not.
    put(hint_, std::string(4096, ' '));
    EXPECT_EQ(ReviewNavigation::readHintFile(folder_)->size(), 4096u);
    put(hint_, std::string(4097, ' '));
    EXPECT_FALSE(ReviewNavigation::readHintFile(folder_).has_value());

    fs::remove(hint_);  // the writer refuses to replace an oversized file
    save(1);
    // Moves a hint that would match out of the folder, so the refusal of the link that follows
    // cannot be blamed on its content.
    fs::rename(hint_, root_ / "elsewhere.json");
    fs::create_symlink(root_ / "elsewhere.json", hint_);  // even to a valid hint
    EXPECT_FALSE(ReviewNavigation::readHintFile(folder_).has_value());
    EXPECT_FALSE(hinted().has_value());
    fs::remove(hint_);
    // A plain read-only open of a FIFO waits for a writer, and none exists here, so a blocking
    // open would hang the test.
    ASSERT_EQ(::mkfifo(hint_.c_str(), 0600), 0);  // opened without blocking, then refused
    EXPECT_FALSE(ReviewNavigation::readHintFile(folder_).has_value());
    fs::remove(hint_);
    fs::create_directory(hint_);
    EXPECT_FALSE(ReviewNavigation::readHintFile(folder_).has_value());

    // A linked folder is treated differently from an unusable hint: readHintFile throws invalid
    // instead of returning nothing.
    fs::create_directory_symlink(folder_, root_ / "Linked");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { ReviewNavigation::readHintFile(root_ / "Linked"); }),
              SavedReviewError::invalid);
    // For the same linked folder matchingHint reports no match and does not throw, so a caller
    // that only wants a selection needs no error handling for it.
    EXPECT_FALSE(ReviewNavigation::matchingHint(root_ / "Linked", ReviewScope::photosLibrary, digest_, 4));
}

TEST_F(ReviewNavigationTest, SaveRefusesBadInputAndLeavesTheEarlierHint) {
    save(1);
    const std::string before = read(hint_);
    std::string upper = digest_;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Four malformed digests: upper-case letters, 63 characters, 65 characters and empty.
    const std::string digests[] = {upper, digest_.substr(1), digest_ + "0", ""};
    for (const std::string& digest : digests) {
        SCOPED_TRACE(digest);
        EXPECT_EQ(failureOf<SavedReviewError>(
                      [&] { ReviewNavigation::save(folder_, ReviewScope::photosLibrary, digest, 1, {}); }),
                  SavedReviewError::invalid);
    }
    EXPECT_EQ(failureOf<SavedReviewError>([&] { save(-1); }), SavedReviewError::invalid);
    // The callback runs before the new hint takes effect, and its error reaches the caller
    // unchanged. Group 2 differs from the stored 1, so a write that slipped through would show in
    // the comparison with the earlier text.
    EXPECT_EQ(failureOf<SavedReviewError>([&] {
                  ReviewNavigation::save(folder_, ReviewScope::photosLibrary, digest_, 2,
                                         [] { fail(SavedReviewError::unavailable); });
              }),
              SavedReviewError::unavailable);
    EXPECT_EQ(read(hint_), before);

    // A saved file without identity: missing, a symbolic link, or not a regular file.
    fs::rename(saved_, root_ / "saved.json");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { save(2); }), SavedReviewError::invalid);
    // The link leads to the very file that had an identity before the move, so it is the link
    // itself that is refused.
    fs::create_symlink(root_ / "saved.json", saved_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { save(2); }), SavedReviewError::invalid);
    fs::remove(saved_);
    fs::create_directory(saved_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { save(2); }), SavedReviewError::invalid);
    EXPECT_EQ(read(hint_), before);
}

TEST(ReviewNavigationIdentity, FromStatusUsesTheBirthTimeWhenReportedAndTheChangeTimeOtherwise) {
    // Builds a status with clearly different birth and change times, so the resulting text shows
    // which one was used. Both are always filled in; only the mask says which of them counts.
    auto status = [](unsigned int mask, mode_t type, unsigned int major, unsigned int minor) {
        struct statx s {};
        s.stx_mask = mask;
        s.stx_mode = static_cast<std::uint16_t>(type | 0600);
        s.stx_dev_major = major;
        s.stx_dev_minor = minor;
        s.stx_ino = 18446744073709551615ull;
        s.stx_btime = {-1, 999999999, 0};
        s.stx_ctime = {1800000000, 7, 0};
        return s;
    };
    // The basic set includes the change time but not the birth time, which is why STATX_BTIME is
    // added separately.
    const unsigned int basic = STATX_BASIC_STATS;
    // Device 8:1 is 2049; 259:600000 is 2456880064, which reads -1838087232 as a signed 32-bit number.
    EXPECT_EQ(ReviewNavigation::identityFromStatus(status(basic | STATX_BTIME, S_IFREG, 8, 1)),
              "2049:18446744073709551615:-1:999999999");
    EXPECT_EQ(ReviewNavigation::identityFromStatus(status(basic, S_IFREG, 8, 1)),
              "2049:18446744073709551615:1800000000:7");
    // Minor 600000 is 0x927C0: its low byte 0xC0 stays lowest, its other bits move up by 12, and
    // major 0x103 is placed above the low byte. That gives 0x927103C0, whose top bit makes the
    // signed 32-bit value negative.
    EXPECT_EQ(ReviewNavigation::identityFromStatus(status(basic | STATX_BTIME, S_IFREG, 259, 600000)),
              "-1838087232:18446744073709551615:-1:999999999");
    EXPECT_FALSE(ReviewNavigation::identityFromStatus(status(basic | STATX_BTIME, S_IFLNK, 8, 1)));
    EXPECT_FALSE(ReviewNavigation::identityFromStatus(status(basic | STATX_BTIME, S_IFDIR, 8, 1)));
    // This mask carries neither time, so no identity can be formed although the file is regular
    // and the time fields are filled.
    EXPECT_FALSE(ReviewNavigation::identityFromStatus(status(basic & ~STATX_CTIME, S_IFREG, 8, 1)));
}

TEST_F(ReviewNavigationTest, FileIdentityIsDeviceInodeAndBirthTime) {
    struct statx status {};
    ASSERT_EQ(::statx(AT_FDCWD, saved_.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &status), 0);
    // Without a birth time the identity would use the change time, which the chmod below moves, so
    // the last check would not hold.
    if ((status.stx_mask & STATX_BTIME) == 0) GTEST_SKIP() << "this file system reports no creation time";
    struct stat st {};
    ASSERT_EQ(::lstat(saved_.c_str(), &st), 0);
    std::vector<std::string> parts = split(identity(), ':');
    ASSERT_EQ(parts.size(), 4u);
    // The device number is narrowed to a signed 32-bit value, the same form the identity text
    // uses, so large device numbers appear negative.
    EXPECT_EQ(parts[0], std::to_string(static_cast<std::int32_t>(st.st_dev)));
    EXPECT_EQ(parts[1], std::to_string(st.st_ino));
    // The creation time does not move when the file's status changes; a hint stays valid.
    save(1);
    // chmod moves the change time but leaves the inode and the birth time alone.
    ASSERT_EQ(::chmod(saved_.c_str(), 0644), 0);
    EXPECT_EQ(hinted(), std::optional<std::int64_t>(1));
}

TEST_F(ReviewNavigationTest, WithoutABirthTimeTheChangeTimeStandsInAndNavigationStillWorks) {
    // Forces the fallback even where the file system reports birth times, so this path is tested
    // everywhere.
    ReviewNavigation::ignoreBirthTimeForTesting(true);
    struct stat st {};
    ASSERT_EQ(::lstat(saved_.c_str(), &st), 0);
    EXPECT_EQ(identity(), std::to_string(static_cast<std::int32_t>(st.st_dev)) + ":" + std::to_string(st.st_ino) + ":" +
                              std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec));
    // Saving a hint writes beside the saved file and not into it, so the saved file's change time,
    // now part of its identity, stays put.
    save(3);
    EXPECT_EQ(hinted(), std::optional<std::int64_t>(3));
    putSaved(kSavedText);  // a byte-identical copy moved into place
    EXPECT_FALSE(hinted().has_value());
    save(0);
    EXPECT_EQ(hinted(), std::optional<std::int64_t>(0));
}

TEST_F(ReviewNavigationTest, ApplyReplacesOnlyTheSelectionAndOnlyForAMatchingHint) {
    SavedReviewResult stored;
    stored.scope = ReviewScope::photosLibrary;
    stored.groups.resize(3);
    // The stored selection differs from the hinted ones below, so each result shows whether the
    // hint or the stored value won.
    stored.selectedGroup = 1;
    auto applied = [&](const SavedReviewResult& result) { return ReviewNavigation::apply(result, digest_, folder_); };

    EXPECT_EQ(applied(stored), stored);  // no hint
    save(2);
    SavedReviewResult expected = stored;
    expected.selectedGroup = 2;
    EXPECT_EQ(applied(stored), expected);
    // A matching hint without a selection clears the stored one; it does not fall back to group 1.
    save(std::nullopt);
    expected.selectedGroup.reset();
    EXPECT_EQ(applied(stored), expected);

    // With three groups the valid selections are 0 to 2. An out-of-range hint is dropped as a
    // whole, and the stored selection 1 stays instead of being cut to the nearest group.
    save(3);  // equal to the number of groups
    EXPECT_EQ(applied(stored), stored);
    // Puts a hint in place that fits the stored result, so the refusals that follow come from the
    // scope, the digest and the replaced file, not from the range.
    save(0);
    SavedReviewResult synthetic = stored;
    synthetic.scope = ReviewScope::synthetic;
    EXPECT_EQ(applied(synthetic), synthetic);
    EXPECT_EQ(ReviewNavigation::apply(stored, std::string(64, 'f'), folder_), stored);
    putSaved(kSavedText);  // replaced by a byte-identical copy
    EXPECT_EQ(applied(stored), stored);
}
