// The probe's photo library access model over real libraries of the library layer.
#include <gtest/gtest.h>

#include "tests/probe/ProbeFixture.h"

namespace lumasift::testing {
namespace {

using nlohmann::json;
using photos::AuthorizationStatus;

// Drives PhotoAccess over a private library and compares what it exposes, namely the status text,
// the preview and the resource summary, with the validation JSON it leaves in the probe folder.
// Tests fill the library and set the authorization through the fixture's editor, then call the
// model. The outcomes of requestAccess and readOneOriginal are awaited by draining the manual
// executor, while those of loadPreview are checked as soon as it returns. The file is compared as
// a whole object in most checks, so a key left over from an earlier outcome fails a test just as a
// wrong value does.
constexpr char kDenied[] = "Photos access denied or restricted. No scan performed.";
constexpr char kPreviewed[] =
    "Read-only public PhotoKit preview. Album membership and resource availability still need validation.";

// Preview keys as the file holds them, for the library of RequestRecordsEveryOutcome.
json previewFile(int authorization, std::int64_t visible, std::int64_t raw) {
    // The counts fixed here hold for full and limited access alike, because the asset outside the
    // limited selection is no favourite, not edited and not a Live Photo. The sample equals the
    // visible count since the library stays far below the hundred assets a preview inspects.
    return json{{"photosAuthorization", authorization},
                {"readPerformed", true},
                {"visibleAssets", visible},
                {"sampledAssets", visible},
                {"favoriteCount", 2},
                {"editedCount", 1},
                {"livePhotoCount", 1},
                {"rawResourceCount", raw},
                {"metadataIncomplete", true},
                {"originalReadPerformed", false}};
}

// Five assets are added and one is hidden, so full access sees 4: favourites are the first and the
// video (2), and the second asset gives one edit and one Live Photo. Limited access also loses the
// RAW asset, leaving 3 visible and no RAW resource. The rows then run over this one library,
// changing just the authorization and the dialog answer.
TEST_F(ProbeTest, RequestRecordsEveryOutcomeAndLimitedAccessCountsAsAccess) {
    add([](photos::NewAsset& a) { a.isFavorite = true; });
    add([](photos::NewAsset& a) {
        a.hasAdjustments = true;
        a.mediaSubtypes = photos::kSubtypePhotoLive;
    });
    add(
        [](photos::NewAsset& a) {  // a video counts in the count and the sample
            a.mediaType = photos::MediaType::video;
            a.isFavorite = true;
            a.resources[0].type = photos::ResourceType::video;
        },
        {"com.apple.quicktime-movie"});
    add([](photos::NewAsset& a) {  // hidden: counted nowhere
        a.isHidden = true;
        a.isFavorite = true;
    });
    // This one asset carries three resources and adds 2 to the RAW count: resources are counted,
    // not assets, and an identifier that is not recognised as RAW adds nothing.
    add([](photos::NewAsset& a) { a.inLimitedSelection = false; },  // two RAW types and one no table knows
        {"com.adobe.raw-image", "com.nikon.raw-image", "com.example.unlisted-raw"});

    struct Case {
        const char* name;
        AuthorizationStatus status;
        // The dialog answer matters when the status is notDetermined. The rows with a decided
        // status set an answer that would give the opposite outcome, so a model that asked anyway
        // would fail them.
        AuthorizationStatus dialog;
        json file;
        // An empty preview also selects the expected status text: kDenied without one, kPreviewed
        // with one.
        std::optional<PhotoPreview> preview;
    };
    // The order is visible, sampled, favourites, edited, Live Photos, RAW resources and the
    // incomplete-metadata flag, the same values previewFile holds under their keys.
    const PhotoPreview full{4, 4, 2, 1, 1, 2, true};
    const PhotoPreview limited{3, 3, 2, 1, 1, 0, true};
    const std::vector<Case> cases = {
        {"authorized", AuthorizationStatus::authorized, AuthorizationStatus::denied, previewFile(3, 4, 2), full},
        {"limited", AuthorizationStatus::limited, AuthorizationStatus::denied, previewFile(4, 3, 0), limited},
        {"the dialog limits", AuthorizationStatus::notDetermined, AuthorizationStatus::limited, previewFile(4, 3, 0),
         limited},
        {"the dialog denies", AuthorizationStatus::notDetermined, AuthorizationStatus::denied,
         json{{"photosAuthorization", 2}, {"readPerformed", false}}, std::nullopt},
        {"restricted", AuthorizationStatus::restricted, AuthorizationStatus::authorized,
         json{{"photosAuthorization", 1}, {"readPerformed", false}}, std::nullopt},
        {"a raw value the layer does not name", static_cast<AuthorizationStatus>(7), AuthorizationStatus::authorized,
         json{{"photosAuthorization", 7}, {"readPerformed", false}}, std::nullopt},
    };
    for (const auto& c : cases) {
        editor->setAuthorization(c.status);
        editor->setDialogAnswer(c.dialog);
        // A new model per row starts again at kInitialStatus, which the wait below depends on. The
        // probe folder is shared by the rows, so a denied row runs over the previous row's file
        // and must leave its two keys alone, with no counts carried over.
        access = PhotoAccess::create(executor, library, probeFolder);
        access->requestAccess();
        ASSERT_TRUE(executor->runUntil([&] { return access->status() != PhotoAccess::kInitialStatus; })) << c.name;
        EXPECT_EQ(access->status(), c.preview ? kPreviewed : kDenied) << c.name;
        EXPECT_EQ(access->preview(), c.preview) << c.name;
        EXPECT_EQ(validation(), c.file) << c.name;
        EXPECT_EQ(access->resourceSummary(), PhotoAccess::kInitialResourceSummary) << c.name;
    }

    // A refused request clears the earlier preview and replaces the whole file.
    editor->setAuthorization(AuthorizationStatus::authorized);
    // This uses the model of the last row, which was refused, and shows that a direct loadPreview
    // succeeds once the library's status has changed.
    access->loadPreview();
    ASSERT_EQ(access->preview(), full);
    editor->setAuthorization(AuthorizationStatus::denied);
    access->requestAccess();
    // The status has already left its initial text here, so the wait used in the loop would end at
    // once. The preview turning empty is what shows that the refusal has arrived.
    ASSERT_TRUE(executor->runUntil([&] { return !access->preview(); }));
    EXPECT_EQ(access->status(), kDenied);
    EXPECT_EQ(validation(), (json{{"photosAuthorization", 2}, {"readPerformed", false}}));
}

// With asset 0 hidden, positions 1 to 130 are visible and the sample covers 1 to 100. That gives 3
// favourites and no edits, where a walk over the whole library would give 33 and 30. The visible
// count still reports 130, so it can't be taken from the sample. The numbers rely on assets being
// inspected in the order they were added.
TEST_F(ProbeTest, PreviewInspectsOnlyTheFirstHundredVisibleAssets) {
    // The library has not been asked for access yet, so this must come before setAuthorization.
    access->loadPreview();  // without access: nothing is fetched or written
    EXPECT_EQ(access->status(), "Allow Photos access first.");
    EXPECT_FALSE(access->preview());
    EXPECT_FALSE(std::filesystem::exists(access->validationFile()));

    std::vector<photos::NewAsset> assets(131);
    assets[0].isHidden = true;
    for (std::size_t i = 1; i < assets.size(); ++i) {
        // Favourites among the first hundred visible assets (positions 1 to 3) and past them (101 to 130).
        assets[i].isFavorite = i <= 3 || i > 100;
        assets[i].hasAdjustments = i > 100;
    }
    editor->addAssets(assets);
    editor->setAuthorization(AuthorizationStatus::authorized);
    access->loadPreview();
    EXPECT_EQ(access->preview(), (PhotoPreview{130, 100, 3, 0, 0, 0, true}));
    ASSERT_TRUE(validation());
    EXPECT_EQ(validation()->at("visibleAssets"), 130);
    EXPECT_EQ(validation()->at("sampledAssets"), 100);

    // The keyed form round-trips under the field names.
    const json encoded = *access->preview();
    EXPECT_EQ(encoded.at("rawResourceCount"), 0);
    EXPECT_EQ(encoded.get<PhotoPreview>(), *access->preview());
}

// The original's digest and size by hand: python3 hashlib over the same 40 bytes.
constexpr char kOriginal[] = "lumasift probe original bytes, read once";
// The digest, the 40 in the expected summary and the 40 in the expected files all depend on the
// exact text above. Changing one character of it means computing the digest again.
constexpr char kOriginalDigest[] = "15e4cf1510e91f4c48ac99f763b45572545ce3ea0d53272f0b3b73fbec7f8e07";

// An empty failAfterChunks means the read runs to its end. With a chunk size of 7, the 40 bytes
// arrive as five chunks of 7 and a last one of 5, so the digest has to be carried across chunks
// and the short tail included.
photos::FaultKnobs knobs(std::size_t chunkSize, std::optional<int> failAfterChunks) {
    photos::FaultKnobs made;
    made.chunkSize = chunkSize;
    made.failAfterChunks = failAfterChunks;
    return made;
}

// The byte count tells how much arrived, not how much was used: a read that breaks off after one
// chunk of 8 records 8 bytes together with originalReadPerformed false.
json oneOriginalFile(int authorization, bool performed, std::int64_t bytes) {
    return json{
        {"photosAuthorization", authorization}, {"originalReadPerformed", performed}, {"originalBytesRead", bytes},
        {"icloudDownloadsAllowed", false},      {"libraryModified", false},           {"metadataIncomplete", true}};
}

TEST_F(ProbeTest, OneOriginalIsHashedOrRefusedAndReplacesTheWholeFile) {
    const std::string read = std::string("Original read: 40 bytes; SHA-256 ") + kOriginalDigest;
    const std::string failed = "Local original unavailable. No result used; no iCloud download requested.";
    const std::string none = "No photo original is available.";
    auto video = [](photos::NewAsset& a) {
        a.mediaType = photos::MediaType::video;
        a.resources[0].type = photos::ResourceType::video;
    };
    struct Case {
        const char* name;
        AuthorizationStatus status;
        // Called after SetUp has replaced the editor. The lambdas reach the editor through the
        // fixture when they run, so building the table before the first SetUp is fine.
        std::function<void()> fill;
        std::string summary;
        std::optional<json> file;  // none: not written by the read (a preview's file, or none, stays)
    };
    const std::vector<Case> cases = {
        {"read in chunks", AuthorizationStatus::authorized,
         [this] {
             add(nullptr, {"public.jpeg"}, kOriginal);
             editor->setFaultKnobs(knobs(7, std::nullopt));
         },
         read, oneOriginalFile(3, true, 40)},
        {"limited access", AuthorizationStatus::limited, [this] { add(nullptr, {"public.jpeg"}, kOriginal); }, read,
         oneOriginalFile(4, true, 40)},
        {"a video first, then the image", AuthorizationStatus::authorized,
         [&] {
             // Videos are passed over in the search for an original, so the image added second is
             // the one hashed.
             add(video, {"com.apple.quicktime-movie"});
             add(nullptr, {"public.jpeg"}, kOriginal);
         },
         read, oneOriginalFile(3, true, 40)},
        {"only in the cloud", AuthorizationStatus::authorized,
         [this] { editor->setCloudOnly(add(nullptr, {"public.jpeg"}, kOriginal), true); }, failed,
         oneOriginalFile(3, false, 0)},
        {"failing after one chunk", AuthorizationStatus::authorized,
         [this] {
             add(nullptr, {"public.jpeg"}, kOriginal);
             // One chunk of 8 bytes is delivered and then the read fails. The part already hashed
             // must not show up as a digest in the summary.
             editor->setFaultKnobs(knobs(8, 1));
         },
         failed, oneOriginalFile(3, false, 8)},
        {"only videos", AuthorizationStatus::authorized, [&] { add(video, {"public.mpeg-4"}); }, none, std::nullopt},
        {"an empty library", AuthorizationStatus::authorized, [] {}, none, std::nullopt},
        {"the first image has no photo resource", AuthorizationStatus::authorized,
         [this] {
             // The search settles on the first image and does not move on when that image lacks a
             // photo resource. The second image would be readable, yet the expected summary says
             // that none is available.
             add([](photos::NewAsset& a) { a.resources[0].type = photos::ResourceType::alternatePhoto; });
             add(nullptr, {"public.jpeg"}, kOriginal);
         },
         none, std::nullopt},
        {"no access", AuthorizationStatus::denied, [this] { add(nullptr, {"public.jpeg"}, kOriginal); },
         "Photos access is required.", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from an empty library and no validation file. TearDown comes first
        // because it drops the model and waits until no data request is running, and only then may
        // the folders go. SetUp needs them gone to create the library anew.
        TearDown();
        std::filesystem::remove_all(dir / "Library");
        std::filesystem::remove_all(probeFolder);
        SetUp();
        c.fill();
        editor->setAuthorization(c.status);
        // Previewing first puts a preview file in place for the rows with access, so a finished or
        // failed read has something to replace. Where no read takes place, the copy in before must
        // still match afterwards.
        access->loadPreview();
        const std::optional<json> before = validation();
        access->readOneOriginal();
        ASSERT_TRUE(awaitRead());
        EXPECT_EQ(access->resourceSummary(), c.summary);
        EXPECT_EQ(validation(), c.file ? c.file : before);
    }
}

// A regular file takes the path of the probe folder, so the validation file has nowhere to go.
// Preview and status must come out as they would after a successful write, here with the one
// default image counted.
TEST_F(ProbeTest, AValidationFileThatCannotBeWrittenChangesNothingElse) {
    std::filesystem::create_directories(probeFolder.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the blocking file is
    // on disk before the preview runs.
    std::ofstream(probeFolder) << "a file where the folder would be";
    editor->setAuthorization(AuthorizationStatus::authorized);
    add();
    access->loadPreview();
    EXPECT_EQ(access->preview(), (PhotoPreview{1, 1, 0, 0, 0, 0, true}));
    EXPECT_EQ(access->status(), kPreviewed);
    EXPECT_TRUE(std::filesystem::is_regular_file(probeFolder));
}

}  // namespace
}  // namespace lumasift::testing
