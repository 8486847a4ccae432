/*
 * Checks the client through which a bounded test run reaches the photo library: what it reports
 * before a run, how access is read and asked for, how its summary is published and read back,
 * which assets it selects and how a scan is passed on to the run. The fixture's editor makes a
 * library in a temporary folder and changes its state, and the client reads that library through a
 * separately opened object. Main thread work waits in a manual executor, so a test decides when
 * announcements arrive.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/photos/LibraryDatabase.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/sqlite/Sqlite.h"
#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;
using photos::AuthorizationStatus;

namespace {

class BoundedPhotosClientTest : public ::testing::Test {
protected:
    BoundedPhotosClientTest() : editor_(photos::LibraryEditor::create(temp_ / "Library")) {}

    // Opened at the first request and then shared, so that several calls of options() in one test
    // lead to the same library object.
    std::shared_ptr<photos::PhotoLibrary> library() {
        if (!library_) library_ = photos::PhotoLibrary::open(temp_ / "Library");
        return library_;
    }
    // Names a test folder and an application bundle without making either. The bundle's
    // information file exists once writeInformation has run, and a test can check that the test
    // folder was not created.
    BoundedPhotosOptions options() {
        BoundedPhotosOptions options;
        options.library = library();
        options.main = main_;
        options.testDirectory = temp_ / "BoundedPhotoTest";
        options.host.bundle = temp_ / "Test.app";
        return options;
    }
    void writeInformation(const std::string& text) {
        fs::create_directories(temp_ / "Test.app" / "Contents");
        // The stream is a temporary that closes at the end of the statement, so the text is on
        // disk before a client reads it. An earlier file is overwritten.
        std::ofstream(temp_ / "Test.app" / "Contents" / "Info.json") << text;
    }

    // Declared before the editor, because the constructor makes the library inside this folder;
    // destruction runs the other way, so the folder goes last.
    TempFolder temp_;
    photos::LibraryEditor editor_;
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::shared_ptr<concurrency::ManualMainExecutor> main_ = std::make_shared<concurrency::ManualMainExecutor>();
};

TEST_F(BoundedPhotosClientTest, ANewClientHasNoCountsNoCatalogAndNoResumableRun) {
    BoundedPhotosClient client(options());
    EXPECT_EQ(client.summary(), BoundedSummary::object());
    const ScanCoverage coverage = client.coverage(PreviewReport{}, FixtureScenario{});
    // Minus one says that no count is known, which keeps a client that has not run apart from a
    // run that found zero assets.
    EXPECT_EQ(coverage.selectionCount, -1);
    EXPECT_EQ(coverage.visitedCount, -1);
    EXPECT_TRUE(coverage.skipped.empty());
    EXPECT_TRUE(coverage.observedTypes.empty());
    EXPECT_TRUE(coverage.unknownMetadata.empty());
    EXPECT_EQ(client.catalog(), nullptr);
    EXPECT_FALSE(client.loadRecoveryCheckpoint());
    // A refused resume must leave no trace, so the summary and the catalog are looked at once more
    // after it.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { client.resumeScan([](double) {}); }), ReviewFailure::recoveryUnavailable);
    EXPECT_EQ(client.summary(), BoundedSummary::object());
    EXPECT_EQ(client.catalog(), nullptr);
}

// Takes one client through the statuses in turn, so a change made by the editor has to show
// without a new client. Reading is possible with full and with limited access. The number 7 is a
// status for which the client has no label, and it is treated as no access.
TEST_F(BoundedPhotosClientTest, TheAuthorizationDecidesTheLabelAndWhetherPhotosMayBeRead) {
    writeInformation(R"({"bundleIdentifier": "com.tessaline.lumasift.localphototest", "name": "x"})");
    const struct {
        AuthorizationStatus status;
        const char* label;
        bool canRead;
    } cases[] = {
        {AuthorizationStatus::notDetermined, "notDetermined", false},
        {AuthorizationStatus::restricted, "restricted", false},
        {AuthorizationStatus::denied, "denied", false},
        {AuthorizationStatus::authorized, "authorized", true},
        {AuthorizationStatus::limited, "limited", true},
        {static_cast<AuthorizationStatus>(7), "unknown", false},
    };
    BoundedPhotosClient client(options());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        editor_.setAuthorization(c.status);
        // The probe reads the status again before it reports it.
        const BoundedSummary probe = client.probeSummary();
        EXPECT_EQ(client.authorizationLabel(), c.label);
        EXPECT_EQ(client.canRead(), c.canRead);
        // The whole object is compared, so a key that is added, dropped or renamed fails the test
        // just as a wrong value does.
        const BoundedSummary expected = {
            {"photosAuthorization", c.label},
            {"permissionRequired", !c.canRead},
            {"selectionLimit", 100},
            {"selectedAssets", 0},
            {"originalsRead", 0},
            {"permissionRequested", false},
            {"enumerationPerformed", false},
            {"networkDownloadsAllowed", false},
            {"photosMutationPerformed", false},
            {"appIdentity", "com.tessaline.lumasift.localphototest"},
            {"configuredUsageDescription",
             "Read at most 100 selected Photos assets locally for this test. No Photos changes, uploads, purchases "
             "or iCloud downloads."},
            {"systemPromptDisplayed", false},
        };
        EXPECT_EQ(probe, expected);
    }
    // The expected text has 62 characters in its first sentence and 59 in the space and the
    // second, 121 together.
    EXPECT_EQ(std::string(BoundedPhotosClient::kUsageDescription).size(), 121u);
}

TEST_F(BoundedPhotosClientTest, TheApplicationIdentityIsUnknownWithoutABundleIdentifier) {
    // The case without a file has to come first, because a file once written stays for the cases
    // after it. The others are a file without the key, one with a number in place of text, and one
    // that is not JSON.
    const char* informations[] = {nullptr, R"({"name": "Lumasift"})", R"({"bundleIdentifier": 5})", "not json"};
    for (const char* information : informations) {
        SCOPED_TRACE(information ? information : "no file");
        if (information) writeInformation(information);
        // A new client per case, so that nothing read from the file before can carry over.
        BoundedPhotosClient client(options());
        EXPECT_EQ(client.probeSummary()["appIdentity"], "unknown");
    }
}

TEST_F(BoundedPhotosClientTest, AskingForAccessStoresOnlyTheAnswerOnTheMainThread) {
    editor_.setDialogAnswer(AuthorizationStatus::limited);
    BoundedPhotosClient client(options());
    // The probe never asks.
    EXPECT_EQ(client.probeSummary()["photosAuthorization"], "notDetermined");
    EXPECT_EQ(editor_.authorization(), AuthorizationStatus::notDetermined);

    int announcements = 0;
    auto subscription = client.changed().subscribe([&] { ++announcements; });
    client.requestAuthorization();
    // The answer arrives through the main thread's jobs, so these are run until it shows. The
    // number of announcements is left open beyond the first.
    ASSERT_TRUE(main_->runUntil([&] { return client.authorization() == AuthorizationStatus::limited; }));
    EXPECT_GE(announcements, 1);
    EXPECT_TRUE(client.canRead());
    // Asking changes the authorization alone: no summary is published and the test folder is not
    // made.
    EXPECT_EQ(client.summary(), BoundedSummary::object());
    EXPECT_FALSE(fs::exists(temp_ / "BoundedPhotoTest"));
}

TEST_F(BoundedPhotosClientTest, ChangesMadeOnAWorkerAreAnnouncedOnTheMainThread) {
    BoundedPhotosClient client(options());
    std::vector<bool> onMain;
    auto subscription = client.changed().subscribe([&] { onMain.push_back(main_->isMainThread()); });
    std::thread worker([&] { client.publishSummary({{"lockedSelectionCount", 3}}); });
    // Joined before anything is checked, so an empty list below means that the worker did not
    // announce, not that it had yet to start.
    worker.join();
    // Stored at once, announced only when the main thread runs its jobs.
    EXPECT_EQ(client.summary()["lockedSelectionCount"], 3);
    EXPECT_TRUE(onMain.empty());
    main_->drain();
    // One publication gives exactly one announcement, and it runs on the main thread.
    EXPECT_EQ(onMain, std::vector<bool>{true});
}

TEST_F(BoundedPhotosClientTest, CoverageIsReadFromTheSummaryWithDefaultsForWhatIsMissingOrMistyped) {
    BoundedPhotosClient client(options());
    client.publishSummary({{"lockedSelectionCount", 5},
                           {"assetsVisited", 4},
                           {"skipped", {{"unsupported_media", 1}}},
                           {"observedSelectedTypes", {{"images", 3}, {"videos", 1}}},
                           {"metadataUnknownCounts", {{"title", 3}}}});
    // The report and the scenario handed in are empty, so the numbers can come from the published
    // summary alone.
    ScanCoverage coverage = client.coverage(PreviewReport{}, FixtureScenario{});
    EXPECT_EQ(coverage.selectionCount, 5);
    EXPECT_EQ(coverage.visitedCount, 4);
    EXPECT_EQ(coverage.skipped, (CountMap{{"unsupported_media", 1}}));
    EXPECT_EQ(coverage.observedTypes, (CountMap{{"images", 3}, {"videos", 1}}));
    EXPECT_EQ(coverage.unknownMetadata, (CountMap{{"title", 3}}));

    // The second summary replaces the first as a whole: the title count of 3 is gone because its
    // key is. A count given as text is not converted and 4.5 is not cut to 4; both read as minus
    // one, and a map that holds no proper counts reads as empty.
    client.publishSummary({{"lockedSelectionCount", "5"},
                           {"assetsVisited", 4.5},
                           {"skipped", {{"unsupported_media", "1"}}},
                           {"observedSelectedTypes", {"images"}}});
    coverage = client.coverage(PreviewReport{}, FixtureScenario{});
    EXPECT_EQ(coverage.selectionCount, -1);
    EXPECT_EQ(coverage.visitedCount, -1);
    EXPECT_TRUE(coverage.skipped.empty());
    EXPECT_TRUE(coverage.observedTypes.empty());
    EXPECT_TRUE(coverage.unknownMetadata.empty());
}

TEST_F(BoundedPhotosClientTest, TheSelectionIsTheOldestHundredVisibleAssetsOfEveryKind) {
    editor_.setAuthorization(AuthorizationStatus::authorized);
    BoundedPhotosClient client(options());
    EXPECT_TRUE(client.selectAssets().empty());

    // 250 visible assets on shuffled dates, videos among the oldest, and hidden assets older than all.
    std::vector<int> days(250);
    // The days 0 to 249 are all different, so no two assets tie on their date. The fixed seed
    // gives the same shuffle at each run, and the order of adding differs from the order of dates.
    for (int i = 0; i < 250; ++i) days[i] = i;
    std::shuffle(days.begin(), days.end(), std::mt19937(7));
    std::vector<photos::NewAsset> assets;
    for (int day : days) {
        photos::NewAsset asset;
        asset.creationDate = 1'600'000'000.0 + day * 86'400.0;
        // Days 3, 10, 17 and so on up to 94 make 14 videos among the oldest hundred, so a
        // selection of images alone would not match.
        if (day % 7 == 3) asset.mediaType = photos::MediaType::video;
        assets.push_back(asset);
    }
    for (int i = 0; i < 3; ++i) {
        photos::NewAsset hidden;
        // Older than day 0, so these three would take the first places if hidden assets were not
        // left out.
        hidden.creationDate = 1'500'000'000.0 + i;
        hidden.isHidden = true;
        assets.push_back(hidden);
    }
    const std::vector<std::string> ids = editor_.addAssets(assets);

    // The expectation, from the dates given above: days 0 to 99 in order.
    std::vector<std::string> expected(100);
    for (int i = 0; i < 250; ++i) {
        // Identifiers come back in the order the assets were added, so ids[i] belongs to days[i].
        // If days[4] were 17, ids[4] would be expected at index 17.
        if (days[i] < 100) expected[days[i]] = ids[i];
    }
    const std::vector<std::string> selected = client.selectAssets();
    EXPECT_EQ(selected, expected);
    // The selection's own rules have to accept the list, since a run locks it in this form.
    EXPECT_NO_THROW(LockedPhotoSelection{selected});
    std::set<std::string> hidden(ids.end() - 3, ids.end());
    for (const std::string& id : selected) EXPECT_EQ(hidden.count(id), 0u);
}

TEST_F(BoundedPhotosClientTest, ALibraryThatCannotAnswerIsRefusedNotTakenForAnEmptyOne) {
    // Whatever the selection returns is locked for good; each library here holds one visible asset.
    struct Case {
        // One of the two optional errors is set per case and tells which type the refusal must
        // have. The change is a plain function pointer, so its lambda captures nothing and gets
        // the editor and the folder as arguments.
        const char* what;
        void (*apply)(photos::LibraryEditor& editor, const fs::path& folder);
        std::optional<photos::PhotoLibraryError> library;
        std::optional<ReviewFailure> review;
    };
    const Case cases[] = {
        {"unavailable",
         [](photos::LibraryEditor& editor, const fs::path&) {
             editor.setUnavailable(photos::photosError(photos::kErrorLibraryHandedOff, "handed off"));
         },
         photos::PhotoLibraryError::notFound, std::nullopt},
        {"access withdrawn",
         [](photos::LibraryEditor& editor, const fs::path&) { editor.setAuthorization(AuthorizationStatus::denied); },
         std::nullopt, ReviewFailure::permissionDenied},
        {"assets unreadable",
         [](photos::LibraryEditor&, const fs::path& folder) {
             // Renames the table through a connection of its own, so the library stays open and
             // authorized while its query for assets fails.
             sqlite::Database database = photos::db::openDatabase(folder);
             database.exec("ALTER TABLE assets RENAME TO moved_away");
         },
         photos::PhotoLibraryError::unreadable, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path folder = temp_ / c.what;
        photos::LibraryEditor editor = photos::LibraryEditor::create(folder);
        editor.setAuthorization(AuthorizationStatus::authorized);
        editor.addAssets({photos::NewAsset{}});
        BoundedPhotosOptions options = this->options();
        options.library = photos::PhotoLibrary::open(folder);
        BoundedPhotosClient client(std::move(options));
        // Shows that the asset is found before the change, so the refusal afterwards comes from
        // the change and not from the setup.
        ASSERT_EQ(client.selectAssets().size(), 1u);
        c.apply(editor, folder);
        if (c.library) {
            EXPECT_EQ(failureOf<photos::PhotoLibraryError>([&] { client.selectAssets(); }), *c.library);
        } else {
            EXPECT_EQ(failureOf<ReviewFailure>([&] { client.selectAssets(); }), *c.review);
        }
    }
}

TEST_F(BoundedPhotosClientTest, AScanIsTheTestRunOverThisClient) {
    BoundedPhotosOptions withRun = options();
    BoundedPhotosClient* seen = nullptr;
    withRun.run = [&](BoundedPhotosClient& client, const PreviewScanClient::Progress& progress,
                      concurrency::CancellationToken) {
        seen = &client;
        progress(1.0);
        // Throws, so the report below is not returned; it is there to give the lambda its return
        // type.
        fail(ReviewFailure::timedOut);
        return PreviewReport{};
    };
    BoundedPhotosClient client(std::move(withRun));
    std::vector<double> fractions;
    // The run's failure reaches the caller of scan unchanged, and so does the progress value
    // reported before it.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { client.scan(FixtureScenario{}, [&](double f) { fractions.push_back(f); }); }),
              ReviewFailure::timedOut);
    EXPECT_EQ(seen, &client);
    EXPECT_EQ(fractions, std::vector<double>{1.0});
}

}  // namespace
