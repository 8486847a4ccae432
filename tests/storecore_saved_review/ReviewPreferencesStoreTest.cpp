/*
 * Tests a store that keeps review preferences in one small JSON envelope of version, value and
 * checksum. Most tests write the envelope by hand through the fixture's put and then load it; the
 * others save through the store and inspect the file, its modes and what a failed save leaves
 * behind. A missing file gives the defaults, but a file that is present and unusable is an error:
 * malformed JSON, members that do not decode, and a wrong version, checksum, size or file type are
 * each checked for the failure they raise.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "StoreCore/SavedReview/ReviewPreferencesStore.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "tests/storecore_saved_review/StoreFolderFixture.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using lumasift::testing::failureOf;
namespace fs = std::filesystem;

namespace {

// Checksums by python3 hashlib over the hand-written canonical value texts.
// {"language":"system","mode":"safeExact","preferHigherResolution":true,"protectAlbums":true}
constexpr const char* kDefaultsChecksum = "d29047ff11a66ad725f8c1f6100cdbb792344e12ba44fcfe8f6a3da0dbf5ba52";
// {"language":"thai","mode":"rules","preferHigherResolution":false,"protectAlbums":true}
constexpr const char* kThaiRulesChecksum = "98da1f8c00d547fa59766935d416c7c3810b38c21a4d1bc17c9fa06287354054";
// {"language":"english","mode":"manual","preferHigherResolution":true,"protectAlbums":false}
constexpr const char* kEnglishManualChecksum = "4f5b7f1521688db12a8b2f4c5428fe02d34bafcfb55e5cd942a51bedd7cd62be";

// The last two flags are protectAlbums and then preferHigherResolution, the reverse of their order
// in the canonical text above; swapping them would no longer match kThaiRulesChecksum.
const ReviewPreferences kThaiRules{ReviewLanguage::thai, ReviewAutoMode::rules, true, false};

// Sets up the paths only. The folder and its parent do not exist at the start, so tests can see
// what load and save create.
class ReviewPreferencesStoreTest : public lumasift::testing::StoreFolderFixture {
protected:
    void SetUp() override {
        StoreFolderFixture::SetUp();
        folder_ = root_ / "Results" / "Preferences";
        file_ = folder_ / "review-preferences-v1.json";
    }
    // Hides the base class's put, hence the qualified call. It creates the folder first, because
    // these tests place a file without ever calling save.
    void put(const std::string& text) {
        fs::create_directories(folder_);
        StoreFolderFixture::put(file_, text);
    }
    // Returns a new store on each call, so a load after a save has to get its values from the file
    // and not from the object that saved them.
    ReviewPreferencesStore store() const { return ReviewPreferencesStore(folder_); }

    fs::path folder_, file_;
};

// An envelope with the given fields as raw JSON text.
std::string envelope(const std::string& version, const std::string& value, const std::string& checksum) {
    // Nothing is validated or computed here: the caller can pass a wrong type, a foreign version
    // or a checksum that does not fit. The checksum covers the value alone, not the version.
    return R"({"version":)" + version + R"(,"value":)" + value + R"(,"checksum":")" + checksum + R"("})";
}
// The members are deliberately not in canonical order, since protectAlbums comes before
// preferHigherResolution. The checksum still fits because it is taken over the canonical text of
// the value.
const std::string kThaiRulesValue =
    R"({"language":"thai","mode":"rules","protectAlbums":true,"preferHigherResolution":false})";

}  // namespace

TEST_F(ReviewPreferencesStoreTest, NoFileGivesTheDefaultsAndCreatesNothing) {
    EXPECT_EQ(store().load(), (ReviewPreferences{ReviewLanguage::system, ReviewAutoMode::safeExact, true, true}));
    // Loading must not create even the parent folder; only a save may do that.
    EXPECT_FALSE(fs::exists(root_ / "Results"));
    // An existing but empty folder is the second way to have no file, and it gives the same
    // defaults.
    fs::create_directories(folder_);
    EXPECT_EQ(store().load(), ReviewPreferences{});
    EXPECT_TRUE(fs::is_empty(folder_));
}

TEST_F(ReviewPreferencesStoreTest, SaveWritesTheSealedEnvelopePrivatelyAndLoadsBackEqual) {
    mode_t previous = ::umask(0);  // the modes must not come from the umask
    store().save(kThaiRules);
    ::umask(previous);

    json::Json written = json::parse(read(file_));
    EXPECT_EQ(written, json::parse(envelope("1", kThaiRulesValue, kThaiRulesChecksum)));
    EXPECT_EQ(read(file_).find_first_of(" \n"), std::string::npos);  // compact
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // save had to create both folder levels, and with the umask cleared their 0700 modes show that
    // it restricts the parent as well as the last folder.
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(folder_.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    EXPECT_EQ(store().load(), kThaiRules);
    ReviewPreferences defaults;
    store().save(defaults);
    // Checks the stored checksum against the fixed value too, since a load that only agreed with
    // its own save would not reveal a changed canonical form.
    EXPECT_EQ(json::parse(read(file_))["checksum"], kDefaultsChecksum);
    EXPECT_EQ(store().load(), defaults);
}

TEST_F(ReviewPreferencesStoreTest, HandWrittenFilesLoadWhateverTheMemberOrderAndWhitespace) {
    // The unknown members, "note" inside the value and "extra" beside it, are ignored and do not
    // enter the checksum, so a file with additions still loads.
    put(std::string(" {\n \"checksum\" : \"") + kEnglishManualChecksum +
        "\",\n \"value\": {\"protectAlbums\": false, \"preferHigherResolution\": true,\n"
        " \"mode\": \"manual\", \"language\": \"english\", \"note\": 1},\n \"version\": 1, \"extra\": []\n}\n");
    EXPECT_EQ(store().load(), (ReviewPreferences{ReviewLanguage::english, ReviewAutoMode::manual, false, true}));
}

TEST_F(ReviewPreferencesStoreTest, AFileOfExactlyTheCapLoadsAndOneByteMoreIsRefused) {
    std::string valid = envelope("1", kThaiRulesValue, kThaiRulesChecksum);
    // Trailing spaces fill the file to exactly 4096 bytes without changing what it means. The
    // second file differs by one space, so its size is the only reason to refuse it.
    put(valid + std::string(4096 - valid.size(), ' '));
    EXPECT_EQ(store().load(), kThaiRules);
    put(valid + std::string(4097 - valid.size(), ' '));
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
}

TEST_F(ReviewPreferencesStoreTest, DamagedOrForeignFilesAreRefusedAsInvalidAndLeftInPlace) {
    struct Case {
        const char* name;
        std::string text;
    };
    // All of these parse and decode; they fail on the version or the checksum. The upper-case case
    // spells the right digest, so the comparison is case-sensitive, and version 2 is refused
    // although its checksum fits.
    const Case cases[] = {
        {"a flag changed by hand",
         envelope("1", R"({"language":"thai","mode":"rules","protectAlbums":false,"preferHigherResolution":false})",
                  kThaiRulesChecksum)},
        {"upper-case checksum",
         envelope("1", kThaiRulesValue, "98DA1F8C00D547FA59766935D416C7C3810B38C21A4D1BC17C9FA06287354054")},
        {"another value's checksum", envelope("1", kThaiRulesValue, kDefaultsChecksum)},
        {"version 2 with a correct checksum", envelope("2", kThaiRulesValue, kThaiRulesChecksum)},
        {"version 0", envelope("0", kThaiRulesValue, kThaiRulesChecksum)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(c.text);
        EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
        // A refused file is not reset to the defaults or removed, so its content stays available.
        EXPECT_EQ(read(file_), c.text);
    }
}

TEST_F(ReviewPreferencesStoreTest, UndecodableEnvelopesFailWithTheDecodingError) {
    // Covers enum names in the wrong case, a flag given as a string, a missing flag, a missing
    // checksum and a top level that is not an object. Flags are not converted and missing members
    // are not filled in. The altered values do not fit their checksum either, yet the decoding
    // error is the one reported.
    const std::string cases[] = {
        envelope("1", R"({"language":"thai","mode":"Rules","protectAlbums":true,"preferHigherResolution":false})",
                 kThaiRulesChecksum),
        envelope("1", R"({"language":"Thai","mode":"rules","protectAlbums":true,"preferHigherResolution":false})",
                 kThaiRulesChecksum),
        envelope("1", R"({"language":"thai","mode":"rules","protectAlbums":"true","preferHigherResolution":false})",
                 kThaiRulesChecksum),
        envelope("1", R"({"language":"thai","mode":"rules","preferHigherResolution":false})", kThaiRulesChecksum),
        R"({"version":1,"value":)" + kThaiRulesValue + "}",
        "[]",
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        put(text);
        EXPECT_THROW(store().load(), json::JsonDecodeError);
    }
    // Text cut off in the middle is not JSON at all, so the parser's own error comes out instead
    // of the decoding error.
    put("{\"version\":1,");
    EXPECT_THROW(store().load(), json::Json::parse_error);
}

TEST_F(ReviewPreferencesStoreTest, OnlyARegularFileIsRead) {
    put(envelope("1", kThaiRulesValue, kThaiRulesChecksum));
    fs::path elsewhere = root_ / "valid.json";
    // Keeps a valid envelope outside the folder as the link's target, so a refusal cannot be due
    // to the content.
    fs::rename(file_, elsewhere);

    fs::create_symlink(elsewhere, file_);  // even to a valid file
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
    fs::remove(file_);
    // A dangling link is not the same as no file: treating it as missing would return the defaults
    // and hide the link.
    fs::create_symlink(root_ / "missing.json", file_);  // dangling
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
    fs::remove(file_);
    // No process writes to this FIFO, so an open that waited for a writer would never return.
    ASSERT_EQ(::mkfifo(file_.c_str(), 0600), 0);  // opened without blocking, then refused
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
    fs::remove(file_);
    fs::create_directory(file_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
}

TEST_F(ReviewPreferencesStoreTest, AFolderReachedThroughASymbolicLinkIsRefused) {
    fs::create_directories(root_ / "Real" / "Preferences");
    // The link is the parent folder and not the last one, so checking only the final path
    // component would miss it.
    fs::create_directory_symlink(root_ / "Real", root_ / "Results");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().load(); }), SavedReviewError::invalid);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { store().save(kThaiRules); }), SavedReviewError::invalid);
    // The refused save must not have written through the link into the real folder, not even a
    // temporary file.
    EXPECT_TRUE(fs::is_empty(root_ / "Real" / "Preferences"));
}

TEST_F(ReviewPreferencesStoreTest, AFailedSaveLeavesTheEarlierFile) {
    store().save(kThaiRules);
    std::string before = read(file_);
    ReviewPreferencesStore failing(folder_);
    // Set on this one object only; the stores made by store() have no such hook, so the load at
    // the end runs normally.
    failing.beforeCommit = [] { throw std::runtime_error("disk full"); };
    // The hook's own exception reaches the caller as it was thrown, not turned into a
    // SavedReviewError.
    EXPECT_THROW(failing.save(ReviewPreferences{}), std::runtime_error);
    EXPECT_EQ(read(file_), before);
    EXPECT_EQ(store().load(), kThaiRules);
}

// White space after the envelope is formatting, which the reader ignores; any other byte after it, a NUL
// included, is not JSON: the load fails with the parser's error and the file stays as it is.
TEST_F(ReviewPreferencesStoreTest, BytesAfterTheEnvelopeAreRefusedUnlessTheyAreWhiteSpace) {
    const std::string valid = envelope("1", kThaiRulesValue, kThaiRulesChecksum);
    struct Case {
        const char* name;
        std::string appended;
        bool accepted;
    };
    // Strings with a NUL are built with an explicit length, because construction from a plain
    // literal would stop at the NUL and append too little. The second envelope after a NUL is
    // valid by itself, so a reader that stopped at the first NUL would wrongly accept that case.
    const std::vector<Case> cases = {
        {"line feed", "\n", true},
        {"carriage return and line feed", "\r\n", true},
        {"NUL", std::string(1, '\0'), false},
        {"line feed and NUL", std::string("\n\0", 2), false},
        {"NUL and a second envelope", std::string(1, '\0') + envelope("1", kThaiRulesValue, kThaiRulesChecksum), false},
        {"a letter", "x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        put(valid + c.appended);
        if (c.accepted) {
            EXPECT_EQ(store().load(), kThaiRules);
        } else {
            EXPECT_THROW(store().load(), json::Json::parse_error);
            // The comparison includes the appended bytes, so a load that trimmed or rewrote the
            // file would be noticed.
            EXPECT_EQ(read(file_), valid + c.appended);
        }
    }
}
