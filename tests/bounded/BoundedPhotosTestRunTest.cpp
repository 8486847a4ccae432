// One bounded test run over a real photo library: how read failures sort, the per-position counts, the
// aliases, progress and the standard-error line, the byte caps, the fatal endings, the report check, the
// result file, the locked selection of a second run, and the cache folder that never outlives a run.
// The engine is a scripted stand-in everywhere but in the one run over a library of about 120 assets.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "Lumasift_Direct/Bounded/BoundedPhotosTestRun.h"
#include "Lumasift_Direct/Library/PhotoKitSnapshotProvider.h"
#include "platform/photos/LibraryEditor.h"
#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"
#include "StoreCore/Shared/OriginalBytes.h"
#include "tests/bounded/BoundedTestSupport.h"
#include "tests/support/FailureOf.h"
#include "tests/support/OpenDescriptors.h"
#include "tests/support/TempFolder.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using concurrency::CancellationSource;
using concurrency::CancellationToken;
using Fatal = BoundedPhotosTestRun::Fatal;
using testing::failureOf;
using testing::TempFolder;

constexpr double kDay = 86400;

// Takes the error by value with its concrete type, since make_exception_ptr stores the type it is
// given; an error passed as its base class would be cut down to that.
std::exception_ptr thrown(auto error) { return std::make_exception_ptr(error); }
// The domain can be replaced because a code has its meaning only together with the domain it comes
// from.
PhotosRequestError libraryError(int code, std::string domain = std::string(photos::kPhotosErrorDomain)) {
    return PhotosRequestError(photos::PhotosError{std::move(domain), code, "test"});
}

TEST(BoundedPhotosTestRun, ReadFailuresSortIntoSkipReasonsOrEndTheRun) {
    struct Case {
        const char* name;
        std::exception_ptr error;
        // Holds one of two things: a Fatal, which ends the run, or the text of the reason under
        // which the position is counted as skipped while the run goes on.
        BoundedPhotosTestRun::ReadFailure expected;
    };
    // Codes 3164 and 3311 each appear twice. In the library's own domain 3311 ends the run and
    // 3164 has a skip reason of its own; under another domain both fall back to
    // resource_unavailable, as an unreadable file does. Lost permission and cancellation are the
    // endings here, since they concern the run and not one asset.
    const std::vector<Case> cases{
        {"cancellation", thrown(CancellationError()), Fatal::cancelled},
        {"permission required", thrown(Failure<PhotoSnapshotError>(PhotoSnapshotError::permissionRequired)),
         Fatal::permissionDenied},
        {"access denied 3311", thrown(libraryError(3311)), Fatal::permissionDenied},
        {"access restricted 3310", thrown(libraryError(3310)), Fatal::permissionDenied},
        {"user cancelled 3072", thrown(libraryError(3072)), Fatal::cancelled},
        {"network access required 3164", thrown(libraryError(3164)), std::string_view("nonlocal_network_required")},
        {"3164 of another domain", thrown(libraryError(3164, "OtherDomain")), std::string_view("resource_unavailable")},
        {"3311 of another domain", thrown(libraryError(3311, "OtherDomain")), std::string_view("resource_unavailable")},
        {"asset changed", thrown(Failure<PhotoSnapshotError>(PhotoSnapshotError::assetChanged)),
         std::string_view("asset_changed")},
        {"over the byte cap", thrown(Failure<OriginalStreamError>(OriginalStreamError::resourceBudget)),
         std::string_view("resource_budget")},
        {"read timed out", thrown(Failure<OriginalStreamError>(OriginalStreamError::resourceTimeout)),
         std::string_view("resource_timeout")},
        {"stream unavailable", thrown(Failure<OriginalStreamError>(OriginalStreamError::resourceUnavailable)),
         std::string_view("resource_unavailable")},
        {"empty original", thrown(Failure<PhotoSnapshotError>(PhotoSnapshotError::resourceUnavailable)),
         std::string_view("resource_unavailable")},
        {"asset gone at the read", thrown(Failure<PhotoSnapshotError>(PhotoSnapshotError::assetUnavailable)),
         std::string_view("resource_unavailable")},
        {"unreadable file 3203", thrown(libraryError(3203)), std::string_view("resource_unavailable")},
        {"file system", thrown(std::system_error(EIO, std::generic_category())), std::string_view("resource_unavailable")},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(BoundedPhotosTestRun::sortReadFailure(c.error), c.expected) << c.name;
    }
}

TEST(BoundedPhotosTestRun, AliasesKeepOnlyThePositionAndTheLineCountsPositionsAndOriginals) {
    EXPECT_EQ(BoundedPhotosTestRun::alias(1), "TEST-001");
    EXPECT_EQ(BoundedPhotosTestRun::alias(10), "TEST-010");
    EXPECT_EQ(BoundedPhotosTestRun::alias(100), "TEST-100");
    // Three digits are the least width and not a limit: a fourth digit is kept, so two positions
    // can't share an alias.
    EXPECT_EQ(BoundedPhotosTestRun::alias(1000), "TEST-1000");
    EXPECT_EQ(BoundedPhotosTestRun::progressLine(20, 17), "Photo test: 20 selected assets checked; 17 local originals\n");
}

// An engine that answers like the real one without a process: the main run's report counts the resources
// (or one fewer, or fails), the guard's pair is one cautious group until its copy changes.
struct FakeEngine {
    // Added to the number of resources in the main run's report: minus one loses an original, plus
    // one invents one.
    std::int64_t reportOffset = 0;
    std::optional<ReviewFailure> mainFailure;
    std::vector<PhotoScanSnapshot> mainRuns;
    // Runs of the guard's pair, counted apart from the main runs so that a test can tell whether
    // the guard was reached.
    int guardRuns = 0;

    // The returned function points back to this object, which must stay in place while options
    // made from it are in use. Tests start afresh by assigning a new FakeEngine to the fixture's
    // member, which changes the values and not the address.
    ControlledCopyGuard::EngineRun run() {
        return [this](const PhotoScanSnapshot& snapshot, const fs::path& cacheRoot, CancellationToken) -> json::Json {
            // Near settings tell the two kinds of call apart: the main run carries them, the
            // guard's pair does not.
            if (snapshot.nearSettings) {
                // Recorded before a failure is raised, so a failed main run is counted too.
                mainRuns.push_back(snapshot);
                if (mainFailure) fail(*mainFailure);
                PreviewReport report;
                report.resourceCount = static_cast<std::int64_t>(snapshot.resources.size()) + reportOffset;
                report.assetCount = report.resourceCount;
                report.nearSettings = snapshot.nearSettings;
                return testing::replyOf(report);
            }
            ++guardRuns;
            const PhotoResourceSnapshot& first = snapshot.resources.front();
            // The copy is compared with the file of the pair's first resource, both in the run's
            // cache folder. Equal bytes give the cautious pair; a changed copy is rejected.
            if (testing::readText(cacheRoot / ControlledCopyGuard::kCopyName) !=
                testing::readText(cacheRoot / first.cachePath)) {
                fail(ReviewFailure::engineRejected);
            }
            return testing::pairReply(snapshot, {"unknown", false, "keep_both"});
        };
    }
};

// Gives a test a library of its own, an application support folder of its own and the scripted
// engine, and collects the lines, progress values and byte caps of its runs. Some tests call
// TearDown and SetUp themselves between cases, so both must work repeatedly on the same object.
class BoundedRunTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1);
        // The library has to exist on disk before the second object opens it. The editor changes
        // it from then on, and the client reads it through library_.
        editor_.emplace(photos::LibraryEditor::create(libraryFolder_ / "Library"));
        editor_->setAuthorization(photos::AuthorizationStatus::authorized);
        library_ = photos::PhotoLibrary::open(libraryFolder_ / "Library");
    }
    void TearDown() override {
        // The client goes first because it holds the library too. Resetting an empty holder does
        // nothing, so a second TearDown is harmless.
        client_.reset();
        library_.reset();
        editor_.reset();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
        // A read's worker may still hold the library as it hands on the read's end, and let go of it last: the
        // library then closes its connections on that thread, and its last one deletes the database's log in the
        // folder. The folder is removed (by a case or at the end) only once nothing of this process is open in it.
        const auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); };
        EXPECT_TRUE(testing::awaitLetGoOf(libraryFolder_ / "Library", pause, 20000));
    }

    // An image (or another kind) of the given bytes, created `days` after an early fixed date.
    std::string add(double days, std::string bytes, photos::MediaType kind = photos::MediaType::image,
                    std::string type = "public.jpeg", std::uint32_t subtypes = 0) {
        photos::NewAsset asset;
        asset.mediaType = kind;
        asset.mediaSubtypes = subtypes;
        // The date decides the place in the selection, oldest first, so a test orders its assets
        // through `days`.
        asset.creationDate = 1'000'000'000 + days * kDay;
        // A read fixes the asset's revision by both dates and its size.
        asset.modificationDate = asset.creationDate;
        asset.pixelWidth = 4;
        asset.pixelHeight = 3;
        photos::NewResource resource;
        resource.type = kind == photos::MediaType::video ? photos::ResourceType::video : photos::ResourceType::photo;
        // The type asked for counts for images alone; a video gets the movie type whatever was
        // passed.
        resource.uniformTypeIdentifier = kind == photos::MediaType::video ? "com.apple.quicktime-movie" : type;
        resource.bytes = Bytes(bytes.begin(), bytes.end());
        asset.resources.push_back(resource);
        return editor_->addAsset(asset);
    }
    // The day is part of the bytes, so images of different days are not exact copies of each
    // other.
    std::string addImage(double days) { return add(days, "image bytes of day " + std::to_string(days)); }

    // Made at first use and dropped by TearDown, so the next call after a SetUp gets a client on
    // the new library. No test folder is set here: the client picks its own, which lies below the
    // support folder named in SetUp.
    BoundedPhotosClient& client() {
        if (!client_) {
            BoundedPhotosOptions options;
            options.library = library_;
            options.host = testing::builtEngine();
            client_ = std::make_unique<BoundedPhotosClient>(std::move(options));
        }
        return *client_;
    }
    fs::path testDirectory() { return client().testDirectory(); }
    fs::path resultFile() { return testDirectory() / "counts-only-result.json"; }
    // Locks the selection as a first run would.
    LockedPhotoSelection lockSelection() {
        // The function given picks assets if no list is stored yet. After a run, the same call
        // therefore returns what that run locked.
        return PhotoSelectionJournal(testDirectory() / "Selection").loadOrLock([this] { return client().selectAssets(); });
    }

    BoundedRunOptions options() {
        BoundedRunOptions options;
        // Both functions refer to members of the fixture, so options made before an engine reset
        // still reach the current engine_ and lines_.
        options.engine = engine_.run();
        options.standardError = [this](std::string_view line) { lines_.emplace_back(line); };
        return options;
    }
    // Progress is added to what earlier runs left in progress_, so a test that checks the values
    // exactly makes a single run.
    PreviewReport run(const BoundedRunOptions& options, CancellationToken cancel = {}) {
        return BoundedPhotosTestRun::run(
            client(), [this](double value) { progress_.push_back(value); }, std::move(cancel), options);
    }
    PreviewReport run() { return run(options()); }

    // The names below the test folder that start with "Cache-".
    std::vector<std::string> cacheFolders() {
        std::vector<std::string> names;
        // A test folder that doesn't exist gives an empty iterator and not an exception, and so
        // counts as having no cache folders.
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(testDirectory(), ignored)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("Cache-", 0) == 0) names.push_back(name);
        }
        return names;
    }
    // A reader that reads for real and lets a test act before and after the n-th read (1-based).
    using ReadHook = std::function<void(int call)>;
    BoundedRunOptions::ReadOriginal reader(
        ReadHook before, ReadHook after = [](int) {}) {
        return [this, before, after](const std::string& id, const fs::path& folder, std::int64_t cap,
                                     CancellationToken cancel) {
            caps_.push_back(cap);
            // The call number is the length of caps_, so a test with several cases has to clear
            // caps_ for the count to start at 1 again.
            const int call = static_cast<int>(caps_.size());
            // A hook that throws here takes the place of the read, whose cap is already recorded.
            before(call);
            PhotoResourceSnapshot read = PhotoKitSnapshotProvider{library_}.snapshot(id, folder, cap, std::move(cancel));
            after(call);
            return read;
        };
    }

    // The two folders come first among the members and are destroyed last, after the objects that
    // may still use them.
    TempFolder support_;
    TempFolder libraryFolder_;
    // Optional so that SetUp can make it again on a new library between cases.
    std::optional<photos::LibraryEditor> editor_;
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::unique_ptr<BoundedPhotosClient> client_;
    FakeEngine engine_;
    std::vector<std::string> lines_;
    std::vector<double> progress_;
    std::vector<std::int64_t> caps_;
};

TEST_F(BoundedRunTest, AMixedSelectionCountsEveryPositionOnceAndWritesTheCountsOnlyResult) {
    // Positions 1-2 videos; 3-22 images: 5 cloud-only, 7 RAW and favourite, 8 edited and Live, 20 deleted
    // after the selection was locked.
    std::vector<std::string> ids{add(0, "video one", photos::MediaType::video),
                                 add(1, "video two", photos::MediaType::video)};
    // Position and index differ by one: the asset at position i becomes ids[i - 1], so ids[4]
    // below is position 5 and ids[19] is position 20.
    for (int i = 3; i <= 22; ++i) {
        if (i == 7) {
            ids.push_back(add(i, "raw sensor bytes", photos::MediaType::image, "com.canon.cr2-raw-image"));
        } else if (i == 8) {
            ids.push_back(add(i, "live still bytes", photos::MediaType::image, "public.jpeg", photos::kSubtypePhotoLive));
        } else {
            ids.push_back(addImage(i));
        }
    }
    editor_->setCloudOnly(ids[4], true);
    editor_->setFavorite(ids[6], true);
    editor_->setEdited(ids[7], true);
    // Locks before the deletion, so that position 20 stays in the list and is met by the run as an
    // asset that is gone.
    EXPECT_EQ(lockSelection().assetIDs, ids);
    editor_->deleteAsset(ids[19]);

    const PreviewReport report = run();
    // 22 positions, less two videos, one original that is only in the cloud and one deleted asset,
    // leave 18.
    EXPECT_EQ(report.resourceCount, 18);

    // The engine saw the originals under their positions' aliases, in order, with near settings 180 and 10.
    ASSERT_EQ(engine_.mainRuns.size(), 1u);
    const PhotoScanSnapshot& snapshot = engine_.mainRuns.front();
    ASSERT_EQ(snapshot.resources.size(), 18u);
    EXPECT_EQ(snapshot.resources.front().assetID, "TEST-003");
    // The originals read are those of positions 3, 4 and 6, so index 2 holds position 6: a skipped
    // position leaves a gap in the aliases and the later ones are not renumbered.
    EXPECT_EQ(snapshot.resources[2].assetID, "TEST-006");  // 5 is cloud-only
    EXPECT_EQ(snapshot.resources.back().assetID, "TEST-022");
    EXPECT_EQ(snapshot.nearSettings, (NearSettings{180, 10}));
    for (const PhotoResourceSnapshot& resource : snapshot.resources) {
        EXPECT_FALSE(resource.completeAssetEvidence.has_value());
    }
    EXPECT_EQ(engine_.guardRuns, 2);

    // Position 10 offered an image; 20 was deleted, so no second line.
    EXPECT_EQ(lines_, (std::vector<std::string>{"Photo test: 10 selected assets checked; 7 local originals\n"}));
    // Progress after each of the 20 offered images (positions 3-19, 21, 22), then 1.0.
    ASSERT_EQ(progress_.size(), 20u);
    // Reading takes up the first 85 percent, measured by position and not by originals read:
    // position 3 of 22 gives 3 / 22 * 0.85, about 0.116, and position 22 gives 0.85. Positions 3
    // to 19 bring 17 values, 21 and 22 two more, and the closing 1.0 makes 20.
    EXPECT_DOUBLE_EQ(progress_.front(), 3.0 / 22.0 * 0.85);
    EXPECT_DOUBLE_EQ(progress_[progress_.size() - 2], 0.85);
    EXPECT_EQ(progress_.back(), 1.0);

    const json::Json result = client().summary();
    EXPECT_EQ(result.at("completed"), true);
    EXPECT_EQ(result.at("lockedSelectionCount"), 22);
    EXPECT_EQ(result.at("assetsVisited"), 22);
    EXPECT_EQ(result.at("localOriginalsRead"), 18);
    // The reasons add up to four, and with the 18 originals read they account for the 22 positions
    // visited.
    EXPECT_EQ(result.at("skipped"), json::parse(R"({"unsupported_media": 2, "nonlocal_network_required": 1,
                                                     "asset_unavailable": 1})"));
    // Types are counted for assets that were found, read or not: the cloud-only image is among the
    // 19, the deleted one is not.
    EXPECT_EQ(result.at("observedSelectedTypes"),
              json::parse(R"({"images": 19, "videos": 2, "rawAssets": 1, "favorites": 1, "edited": 1,
                                "livePhotos": 1})"));
    // Metadata is counted over the 18 originals read. None of them was given a title, so title is
    // unknown 18 times, while favorite is known 18 times because a plain "no" is an answer too.
    EXPECT_EQ(result.at("metadataUnknownCounts").at("title"), 18);
    EXPECT_EQ(result.at("metadataKnownCounts").at("favorite"), 18);
    EXPECT_EQ(result.at("controlledCopyGuardCheck"), ControlledCopyGuard::kPassed);
    EXPECT_EQ(result.at("permissionAuthorization"), "authorized");
    // Summed from the snapshot the engine was given, which checks the run's own total against a
    // second source.
    std::int64_t verified = 0;
    for (const PhotoResourceSnapshot& resource : snapshot.resources) verified += resource.byteCount;
    EXPECT_EQ(result.at("verifiedOriginalBytes"), verified);

    // The file and the summary in memory must say the same, so a reader of either gets the same
    // counts.
    EXPECT_EQ(json::parse(testing::readText(resultFile())), result);
    EXPECT_TRUE(cacheFolders().empty());
}

TEST_F(BoundedRunTest, ASecondRunReadsTheLockedSelectionAgainAndReplacesTheResult) {
    addImage(5);
    addImage(6);
    run();
    const std::string first = testing::readText(resultFile());
    addImage(1);  // older than both: a fresh pick would take it first

    // Clears the recorded runs, so the checks below see the second run alone.
    engine_ = FakeEngine{};
    run();
    ASSERT_EQ(engine_.mainRuns.size(), 1u);
    // Two and not three: the image added later is not in the locked list, although its date would
    // put it first.
    EXPECT_EQ(engine_.mainRuns.front().resources.size(), 2u);
    EXPECT_EQ(client().summary().at("lockedSelectionCount"), 2);
    EXPECT_EQ(client().summary().at("selectionLockedForRerun"), true);
    EXPECT_EQ(testing::readText(resultFile()), first);  // the same counts, written again
}

// The cap handed to a read is the smaller of the cap per original and what is left of the run's
// budget. An original over that cap is skipped as resource_budget; once nothing is left, the
// remaining positions are skipped as cache_budget without a read.
TEST_F(BoundedRunTest, ThreeFullOriginalsSpendTheBudgetAndTheCapShrinksToWhatIsLeft) {
    struct Case {
        std::int64_t budget;
        std::vector<std::size_t> sizes;
        std::vector<std::int64_t> caps;  // asked of the reader, in order
        std::int64_t read;
        json::Json skipped;
    };
    // Caps scaled down from 128 MiB and 384 MiB to 100 and 300 bytes.
    const std::vector<Case> cases{
        {300, {100, 100, 100, 100, 1}, {100, 100, 100}, 3, json::parse(R"({"cache_budget": 2})")},
        {250, {100, 100, 50, 1}, {100, 100, 50}, 3, json::parse(R"({"cache_budget": 1})")},
        {250, {100, 100, 51, 40}, {100, 100, 50, 50}, 3, json::parse(R"({"resource_budget": 1})")},
        {300, {101, 100}, {100, 100}, 1, json::parse(R"({"resource_budget": 1})")},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        // A case needs a new library and no locked selection. The list lies in the support folder,
        // so without the second removal the next case would look for the first case's assets.
        // TearDown comes before the removal because it waits until the library's files are closed.
        TearDown();
        fs::remove_all(libraryFolder_ / "Library");
        fs::remove_all(support_.path() / "LumasiftStoreProbe");
        SetUp();
        caps_.clear();
        engine_ = FakeEngine{};
        for (std::size_t s = 0; s < cases[i].sizes.size(); ++s) {
            // The index is the day, so the originals are read in the order in which the sizes are
            // listed.
            add(static_cast<double>(s), std::string(cases[i].sizes[s], s % 2 == 0 ? 'x' : 'y'));
        }
        BoundedRunOptions limited = options();
        limited.originalByteCap = 100;
        limited.runByteBudget = cases[i].budget;
        // Does nothing before a read; this reader is used because it records the caps.
        limited.readOriginal = reader([](int) {});
        run(limited);
        EXPECT_EQ(caps_, cases[i].caps);
        EXPECT_EQ(client().summary().at("localOriginalsRead"), cases[i].read);
        EXPECT_EQ(client().summary().at("skipped"), cases[i].skipped);
    }
}

TEST_F(BoundedRunTest, ARevokedAccessOrACancelledReadEndsTheRunWithoutCacheOrResult) {
    struct Case {
        const char* name;
        // Runs at the second read, before it or after it as afterTheRead says, and either changes
        // the library or throws in the read's place.
        std::function<void(photos::LibraryEditor& editor, CancellationSource& source)> atSecondRead;
        std::optional<ReviewFailure> failure;  // none: a cancellation
        std::int64_t visited;                  // in the last published progress summary
        bool afterTheRead = false;
    };
    // The number visited is 2 in each row. A position whose read fails has already been counted,
    // while the third position, refused before its read, has not.
    const std::vector<Case> cases{
        // Revoked once the second read is done: the third position refuses before anything is read.
        {"access revoked",
         [](photos::LibraryEditor& editor, CancellationSource&) {
             editor.setAuthorization(photos::AuthorizationStatus::denied);
         },
         ReviewFailure::permissionDenied, 2, true},
        {"access revoked during the read",
         [](photos::LibraryEditor& editor, CancellationSource&) {
             // Withdrawn just before the real read, which then meets the refusal by itself.
             editor.setAuthorization(photos::AuthorizationStatus::denied);
         },
         ReviewFailure::permissionDenied, 2},
        {"cancelled during the read",
         [](photos::LibraryEditor&, CancellationSource& source) {
             // Cancels the token as well as throwing, as a read does that stops because its run
             // was cancelled.
             source.cancel();
             throw CancellationError();
         },
         std::nullopt, 2},
        {"user cancelled in the library", [](photos::LibraryEditor&, CancellationSource&) { throw libraryError(3072); },
         std::nullopt, 2},
        {"refused for permission", [](photos::LibraryEditor&, CancellationSource&) { throw libraryError(3311); },
         ReviewFailure::permissionDenied, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TearDown();
        fs::remove_all(libraryFolder_ / "Library");
        fs::remove_all(support_.path() / "LumasiftStoreProbe");
        SetUp();
        caps_.clear();
        engine_ = FakeEngine{};
        for (int i = 0; i < 4; ++i) addImage(i);
        CancellationSource source;
        BoundedRunOptions failing = options();
        const auto atSecond = [&](int call) {
            if (call == 2) c.atSecondRead(*editor_, source);
        };
        // The same hook is placed after the read or before it; in the first case an empty one
        // stands in front.
        failing.readOriginal = c.afterTheRead ? reader([](int) {}, atSecond) : reader(atSecond);
        const auto runIt = [&] { run(failing, source.token()); };
        if (c.failure) {
            EXPECT_EQ(failureOf<ReviewFailure>(runIt), *c.failure);
        } else {
            EXPECT_THROW(runIt(), CancellationError);
        }
        // The third original was not asked for, whichever way the second read ended.
        EXPECT_EQ(caps_.size(), 2u);
        EXPECT_TRUE(engine_.mainRuns.empty());
        EXPECT_TRUE(cacheFolders().empty());
        EXPECT_FALSE(fs::exists(resultFile()));
        const json::Json summary = client().summary();
        // The progress summary stays published after the failure, and this value tells it from a
        // result.
        EXPECT_EQ(summary.at("completed"), false);
        EXPECT_EQ(summary.at("assetsVisited"), c.visited);
    }
}

TEST_F(BoundedRunTest, AFailedEngineStepLeavesTheEarlierResultByteForByte) {
    for (int i = 0; i < 3; ++i) addImage(i);
    fs::create_directories(testDirectory());
    // Not JSON on purpose: a result written by the run could not look the same, so equal bytes
    // mean the file was left alone.
    testing::writeText(resultFile(), "earlier result\n");
    struct Case {
        const char* name;
        std::int64_t reportOffset;
        std::optional<ReviewFailure> mainFailure;
        ReviewFailure expected;
    };
    // Three originals are read, so a report of 2 or of 4 disagrees with them and is rejected,
    // whereas the engine's own failure keeps its kind.
    const std::vector<Case> cases{
        {"one original missing from the report", -1, std::nullopt, ReviewFailure::engineRejected},
        {"one original too many in the report", 1, std::nullopt, ReviewFailure::engineRejected},
        {"engine timed out", 0, ReviewFailure::timedOut, ReviewFailure::timedOut},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        engine_ = FakeEngine{};
        engine_.reportOffset = c.reportOffset;
        engine_.mainFailure = c.mainFailure;
        EXPECT_EQ(failureOf<ReviewFailure>([&] { run(); }), c.expected);
        // The guard comes after the main report has been accepted, so none of these failures gets
        // that far.
        EXPECT_EQ(engine_.guardRuns, 0);
        EXPECT_EQ(testing::readText(resultFile()), "earlier result\n");
        EXPECT_TRUE(cacheFolders().empty());
        EXPECT_EQ(client().summary().at("completed"), false);
    }
}

TEST_F(BoundedRunTest, AnEmptySelectionStillAsksTheEngineAndReportsZeros) {
    run();
    ASSERT_EQ(engine_.mainRuns.size(), 1u);
    // The engine is asked even with nothing to scan, so the result of an empty library also rests
    // on a report.
    EXPECT_TRUE(engine_.mainRuns.front().resources.empty());
    // The guard copies an original that was read; with none there is nothing to copy, and the
    // result says so in place of a pass.
    EXPECT_EQ(engine_.guardRuns, 0);
    EXPECT_TRUE(lines_.empty());
    // No position reports progress, which leaves the closing value.
    EXPECT_EQ(progress_, std::vector<double>{1.0});
    const json::Json result = json::parse(testing::readText(resultFile()));
    EXPECT_EQ(result.at("lockedSelectionCount"), 0);
    EXPECT_EQ(result.at("controlledCopyGuardCheck"), "not exercised; no local resource");
    // An object without entries, not an absent key, so whoever reads the result finds the same
    // shape as after a full run.
    EXPECT_EQ(result.at("skipped"), json::Json::object());
    EXPECT_TRUE(cacheFolders().empty());
}

TEST_F(BoundedRunTest, AnInterruptedSelectionIsRefusedWithANoticeNamingTheFolderToRemove) {
    addImage(1);
    const fs::path selection = testDirectory() / "Selection";
    fs::create_directories(selection);
    // The marker without a stored list is the state of a lock that began and did not finish; the
    // pending file is the temporary one such a lock leaves.
    testing::writeText(selection / "selection-started", "x");
    testing::writeText(selection / ".pending-selection-0", "{}");
    std::string notice;
    // Caught by hand because the text of the notice is checked. Should the run go on, the failure
    // is recorded here and the comparison below fails too, as the notice stays empty.
    try {
        run();
        ADD_FAILURE() << "the run went on";
    } catch (const ScanRefusedError& refused) {
        notice = refused.notice();
    }
    EXPECT_EQ(notice,
              "The locked selection of this test was interrupted before its list was saved, so no Photos asset "
              "is read. Remove the folder " +
                  selection.string() + " to lock a new selection. No Photos changes.");
    // Still refused: the marker stays, the abandoned temporary file is gone, nothing was read.
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(selection)) left.push_back(entry.path().filename().string());
    // With the marker still there, the next run is refused as well, until someone removes the
    // folder as the notice says.
    EXPECT_EQ(left, (std::vector<std::string>{"selection-started"}));
    EXPECT_TRUE(cacheFolders().empty());
    EXPECT_FALSE(fs::exists(resultFile()));
}

TEST_F(BoundedRunTest, ACorruptSelectionIsRefusedWithANoticeNamingTheFolderToRemove) {
    addImage(1);
    const fs::path selection = testDirectory() / "Selection";
    fs::create_directories(selection);
    // A stored list with one identifier twice breaks the selection's rules.
    const std::string stored = R"({"schemaVersion":1,"limit":100,"assetIDs":["A","A"]})";
    // Here the list itself is stored, so the run reads it and refuses it for its content, with a
    // different notice from that of an interrupted lock.
    testing::writeText(selection / "private-selection.json", stored);
    std::string notice;
    try {
        run();
        ADD_FAILURE() << "the run went on";
    } catch (const ScanRefusedError& refused) {
        notice = refused.notice();
    }
    EXPECT_EQ(notice,
              "The locked selection of this test is damaged or breaks its rules, so no Photos asset is read. "
              "Remove the folder " +
                  selection.string() + " to lock a new selection. No Photos changes.");
    // The refusal neither repairs nor deletes the list; removing the folder is left to the person
    // who reads the notice.
    EXPECT_EQ(testing::readText(selection / "private-selection.json"), stored);
    EXPECT_TRUE(cacheFolders().empty());
    EXPECT_FALSE(fs::exists(resultFile()));
}

TEST_F(BoundedRunTest, AnUnavailableLibraryLocksNothingAndTheFirstRunAfterItLocksWhatTheLibraryHolds) {
    const std::string image = addImage(1);
    editor_->setUnavailable(photos::photosError(photos::kErrorLibraryHandedOff, "handed off"));
    EXPECT_EQ(failureOf<photos::PhotoLibraryError>([&] { run(); }), photos::PhotoLibraryError::notFound);
    // No folder may be left, because a marker in it would make the next run refuse the selection
    // as interrupted, although nothing had been chosen.
    EXPECT_FALSE(fs::exists(testDirectory() / "Selection"));
    EXPECT_TRUE(cacheFolders().empty());
    EXPECT_FALSE(fs::exists(resultFile()));

    editor_->setUnavailable(std::nullopt);
    run();
    // Returns the list that the run before it locked, which shows that the failed run did not fix
    // an empty one.
    EXPECT_EQ(lockSelection().assetIDs, std::vector<std::string>{image});
}

TEST_F(BoundedRunTest, WithoutReadAccessNothingIsTouched) {
    addImage(1);
    editor_->setAuthorization(photos::AuthorizationStatus::notDetermined);
    EXPECT_EQ(failureOf<ReviewFailure>([&] { run(); }), ReviewFailure::permissionDenied);
    // Access is checked before the folder is made and before a summary is published, so this
    // ending leaves less behind than a refusal in the middle of a run.
    EXPECT_FALSE(fs::exists(testDirectory()));
    EXPECT_EQ(client().summary(), json::Json::object());
}

// The run as shipped (the photo snapshot provider, the engine helper, standard error) over a library of
// 25 assets: three videos as the oldest, then images, one of them RAW, one cloud-only, one titled, two
// with the same bytes, and one deleted after the selection was locked. (The same run over a generated
// library of about 120 assets, a selection of 100, passes too, but takes ten seconds under the
// sanitizers.)
TEST_F(BoundedRunTest, ALibraryRunsEndToEndThroughTheEngine) {
    ASSERT_TRUE(fs::exists(testing::builtEngine().helperExecutable())) << "the engine is not built";
    for (int i = 0; i < 3; ++i) add(i, "video " + std::to_string(i), photos::MediaType::video);
    add(3, "raw sensor bytes", photos::MediaType::image, "com.canon.cr2-raw-image");
    // Day 16 repeats the bytes of day 15, which makes one exact pair. Days count from 0 and
    // positions from 1, so the two are positions 16 and 17.
    for (int i = 4; i < 25; ++i) add(i, i == 16 ? "image bytes 15" : "image bytes " + std::to_string(i));

    // Locked before the changes below, so the list keeps its 25 entries and the deleted asset is
    // met during the run. The indexes 5, 8 and 12 are positions 6, 9 and 13.
    const std::vector<std::string> locked = lockSelection().assetIDs;
    ASSERT_EQ(locked.size(), 25u);
    editor_->setCloudOnly(locked[5], true);
    editor_->setTitle(locked[8], "Family holiday title");
    editor_->deleteAsset(locked[12]);

    // Which positions offer an image to the reader, and how many originals are read by each.
    std::string expectedLines;
    std::int64_t read = 0;
    for (std::size_t p = 0; p < locked.size(); ++p) {
        // The deleted index is tested first, so the editor is not asked for an asset that is gone.
        if (p == 12 || editor_->asset(locked[p]).mediaType != photos::MediaType::image) continue;
        // The cloud-only image is offered to the reader but gives no original, so its position can
        // still bring a line without raising the count.
        if (p != 5) ++read;
        // Two lines come out of this. By position 10 the images 4 to 10 without 6 make 6
        // originals; by position 20 the images 4 to 20 without 6 and 13 make 15. At the end 20 are
        // read, and with 5 skipped that is the 25 visited.
        if ((p + 1) % 10 == 0) expectedLines += BoundedPhotosTestRun::progressLine(static_cast<std::int64_t>(p + 1), read);
    }
    // Guards the comparison further down, which would prove little if both sides were empty.
    ASSERT_FALSE(expectedLines.empty());

    // Left at its defaults: no scripted engine, reader or line collector is put in.
    BoundedRunOptions shipped;
    ::testing::internal::CaptureStderr();
    std::optional<PreviewReport> report;
    // The capture of standard error has to be ended on the failing path too, since the test
    // framework allows one at a time; the error then goes on to fail the test.
    try {
        report = BoundedPhotosTestRun::run(
            client(), [](double) {}, {}, shipped);
    } catch (...) {
        ::testing::internal::GetCapturedStderr();
        throw;
    }
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), expectedLines);

    const std::string text = testing::readText(resultFile());
    const json::Json result = json::parse(text);
    EXPECT_EQ(result, client().summary());
    // Fixes the number of keys, so a new one can't enter the result file without this test being
    // looked at.
    EXPECT_EQ(result.size(), 23u);
    EXPECT_EQ(result.at("completed"), true);
    EXPECT_EQ(result.at("assetsVisited"), static_cast<std::int64_t>(locked.size()));
    EXPECT_EQ(result.at("localOriginalsRead"), read);
    EXPECT_EQ(report->resourceCount, read);
    EXPECT_EQ(result.at("skipped"), json::parse(R"({"unsupported_media": 3, "nonlocal_network_required": 1,
                                                     "asset_unavailable": 1})"));
    EXPECT_EQ(result.at("observedSelectedTypes").at("videos"), 3);
    EXPECT_EQ(result.at("observedSelectedTypes").at("rawAssets"), 1);
    EXPECT_EQ(result.at("controlledCopyGuardCheck"), ControlledCopyGuard::kPassed);
    EXPECT_EQ(result.at("exactResourceGroups"), 1);  // positions 16 and 17
    EXPECT_EQ(result.at("realGroupDecisionCount"), 1);

    // No identifier, alias, title, file name or path of the library or the run.
    std::vector<std::string> forbidden{"TEST-", "Cache-", "Family holiday", libraryFolder_.path().string(),
                                       support_.path().string()};
    forbidden.insert(forbidden.end(), locked.begin(), locked.end());
    // The part of an identifier before the slash would give the asset away too, so it is searched
    // for by itself. Without a slash, find returns npos and substr gives the whole identifier
    // again.
    for (const std::string& id : locked) forbidden.push_back(id.substr(0, id.find('/')));
    for (const std::string& item : forbidden) EXPECT_EQ(text.find(item), std::string::npos) << item;

    EXPECT_TRUE(cacheFolders().empty());
    std::error_code ignored;
    // Goes through the whole support folder, not just the test folder, to show that the guard's
    // copy is gone wherever it was made. The error code keeps the walk from throwing.
    for (auto it = fs::recursive_directory_iterator(support_.path(), ignored); it != fs::recursive_directory_iterator();
         it.increment(ignored)) {
        EXPECT_NE(it->path().filename(), "controlled-copy.bin");
    }
}

}  // namespace
}  // namespace lumasift
