#pragma once
// BoundedPhotosClient: the scan back end of the bounded Photos test, and the observable object its window
// and command-line runs watch. It publishes the photo library's authorization for read-write access and a
// summary of counts (empty, the progress summary of a run under way, or the counts-only result of a
// finished run), picks the assets a first run locks (the oldest 100 visible ones), and answers the review
// model as a scan client whose scan is one bounded test run. It never changes the library, never reads
// with network access, and never asks for permission by itself: only requestAuthorization() does, when
// the test window's button is pressed.
//
// Ownership: the client shares its published state with the permission answer that may arrive after the
// client is gone (the answer then changes nothing).
// Threads: the published properties may be read from any thread (each read is one consistent copy); every
// change is announced through changed() on the main executor's thread (inline when there is none or when
// the change is made there). scan() blocks the model's worker thread like every scan client's; the run
// refreshes the authorization and publishes summaries from there. requestAuthorization's answer arrives on
// a library thread and is stored by a job posted to the main executor.
// Errors: selectAssets throws Failure<BoundedSelectionError>(exhausted) for more than 100 candidates (a
// second bound behind the fetch limit), and refuses a library that cannot answer (requireReadableLibrary's
// errors, or Failure<PhotoLibraryError>(unreadable) for a fetch it did not answer) rather than take it for
// an empty one, since its answer is locked for good; scan throws what the run throws; resumeScan throws
// Failure<ReviewFailure>(recoveryUnavailable); publish the store's errors.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Lumasift_Direct/Bounded/BoundedSummaries.h"
#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/ChangeSignal.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"

namespace lumasift {

class BoundedPhotosClient;

// The bundle identifier in bundle/"Contents/Info.json" (its "bundleIdentifier" string), or nothing when
// the file, the key or a string value is missing.
std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

struct BoundedPhotosOptions {
    // One bounded test run over the client: its validated report, or its error.
    using TestRun = std::function<PreviewReport(BoundedPhotosClient& client, const PreviewScanClient::Progress& progress,
                                                concurrency::CancellationToken cancel)>;

    std::shared_ptr<photos::PhotoLibrary> library;  // default photos::sharedPhotoLibrary()
    // Where changes are announced and the permission answer is stored; none: on the changing thread.
    std::shared_ptr<concurrency::MainExecutor> main;
    // The bounded test folder; default BoundedPhotosClient::defaultTestDirectory().
    std::optional<std::filesystem::path> testDirectory;
    // The bundle whose information dictionary names the application and whose engine helper the run uses.
    EngineHost host = EngineHost::standard();
    // The run behind scan(); default the bounded test run.
    TestRun run;
};

class BoundedPhotosClient final : public PreviewScanClient {
public:
    static constexpr std::string_view kUsageDescription =
        "Read at most 100 selected Photos assets locally for this test. No Photos changes, uploads, purchases or "
        "iCloud downloads.";
    static constexpr std::string_view kTestFolderPath = "LumasiftStoreProbe/BoundedPhotoTest";
    static constexpr std::int64_t kSelectionLimit = 100;

    // Application Support, then "LumasiftStoreProbe/BoundedPhotoTest"; creates nothing.
    static std::filesystem::path defaultTestDirectory();

    // Reads the current authorization for read-write access; the summary starts empty. Asks for nothing and
    // reads no asset.
    explicit BoundedPhotosClient(BoundedPhotosOptions options = {});
    ~BoundedPhotosClient() override;
    BoundedPhotosClient(const BoundedPhotosClient&) = delete;
    BoundedPhotosClient& operator=(const BoundedPhotosClient&) = delete;

    // ---- Published ----
    photos::AuthorizationStatus authorization() const;
    BoundedSummary summary() const;
    // Announced after every change of either property.
    ChangeSignal& changed() { return state_->changed; }

    // Authorized or limited.
    bool canRead() const;
    // "notDetermined", "restricted", "denied", "authorized", "limited"; "unknown" for any other value.
    std::string authorizationLabel() const;
    static std::string authorizationLabel(photos::AuthorizationStatus status);

    // Reads the authorization again and publishes it; returns it.
    photos::AuthorizationStatus refreshAuthorization();
    // Asks the library for read-write access and returns at once; the answer is published when it comes.
    // Nothing else happens: no scan, no enumeration, no change to the summary.
    void requestAuthorization();
    // Replaces the summary in one step and announces it (the run's progress summaries and result).
    void publishSummary(BoundedSummary summary);

    // The permission probe summary, after refreshAuthorization(): twelve entries, nothing read or asked.
    BoundedSummary probeSummary();
    // The bundle's identifier from its information dictionary, or "unknown".
    std::string appIdentity() const;

    // The selection closure of the locked selection: the local identifiers of at most 100 visible assets,
    // oldest creation date first, of every media type.
    std::vector<std::string> selectAssets() const;

    // ---- What the run uses ----
    // The library is available and shows assets under the current authorization: else
    // Failure<PhotoLibraryError>(notFound) with the library's reason, or
    // Failure<ReviewFailure>(permissionDenied).
    void requireReadableLibrary() const;
    const std::filesystem::path& testDirectory() const { return testDirectory_; }
    const std::shared_ptr<photos::PhotoLibrary>& library() const { return library_; }
    const EngineHost& host() const { return host_; }

    // ---- PreviewScanClient ----
    // One bounded test run; the scenario is ignored.
    PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel = {}) override;
    // From the summary: "lockedSelectionCount" and "assetsVisited" (-1 when missing or not integers),
    // "skipped", "observedSelectedTypes" and "metadataUnknownCounts" (empty when missing or not count maps).
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const override;
    // None: the bounded test keeps no native catalog.
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nullptr; }
    void releaseCatalog() override {}
    std::optional<SyntheticCheckpoint> loadRecoveryCheckpoint() override { return std::nullopt; }
    // Always recoveryUnavailable: the bounded test has no resumable run.
    PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel = {}) override;
    void publish(const SavedReviewResult& result, ReviewResultStore& store) override { store.save(result); }

private:
    struct State {
        std::mutex mutex;
        photos::AuthorizationStatus authorization = photos::AuthorizationStatus::notDetermined;
        BoundedSummary summary = BoundedSummary::object();
        ChangeSignal changed;
    };
    static void announce(const std::shared_ptr<State>& state, const std::shared_ptr<concurrency::MainExecutor>& main);
    void storeAuthorization(photos::AuthorizationStatus status);

    std::shared_ptr<photos::PhotoLibrary> library_;
    std::shared_ptr<concurrency::MainExecutor> main_;
    std::filesystem::path testDirectory_;
    EngineHost host_;
    BoundedPhotosOptions::TestRun run_;
    std::shared_ptr<State> state_;
};

}  // namespace lumasift
