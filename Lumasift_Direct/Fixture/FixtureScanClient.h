#pragma once
// FixtureScanClient: the scan back end of the fixture mode. The review model drives it exactly like the
// full-library client, but it never reads a library: for each fixture scenario it writes a few synthetic
// originals into a private scan folder (Application Support, "LumasiftReviewFixtures/Scan-<UUID>"), runs
// the real engine once on them as one snapshot, validates the engine's report and removes the folder on
// every way out, cancellation included. Some scenarios fail at once with the failure a real library would
// cause (before any folder exists), damage the cache before the engine runs, run slowly or skip a
// resource, so every failure path of the review can be reached on demand. The near-duplicate scenario
// scans the five painted photos of its SyntheticPresentationProvider under near settings (180 s, 10),
// whose catalog then serves thumbnails and comparison images. The resumable scenario, the resume, the
// recovery checkpoint and the publication of a result belong to the client's SyntheticRecoveryRunner.
//
// Ownership: the client holds its recovery runner and presentation provider for its whole life.
// Threads: scan() blocks a worker thread and is cancelled through its token (a cancelled pause ends at
// once); the progress closure is called on that thread in increasing order, ending with 1.0. The other
// requirements may be called from the model's thread at any time; the provider guards itself.
// Errors: Failure<ReviewFailure> (permissionDenied and cloudOnly at once, missingOriginal for any engine,
// decode or validation failure of that scenario, engineRejected for a report that fails validation, the
// engine bridge's helperUnavailable, timedOut, engineRejected); CancellationError; json::JsonDecodeError
// for a reply that is no report; std::system_error for the scan folder and its files; the provider's and
// the catalog's errors.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Fixture/SyntheticPresentationProvider.h"
#include "Lumasift_Direct/Recovery/SyntheticRecoveryRunner.h"
#include "platform/core/CanonicalJson.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"

namespace lumasift {

class FixtureScanClient final : public PreviewScanClient {
public:
    // One engine run on a whole snapshot whose cache paths are relative to cacheRoot; the accepted reply.
    using EngineRun = SyntheticRecoveryRunner::EngineRun;

    static constexpr std::string_view kFixturesFolder = "LumasiftReviewFixtures";
    static constexpr std::string_view kScanFolderPrefix = "Scan-";
    static constexpr NearSettings kNearSettings{180, 10};

    // The recovery runner's journal lives in recoveryFolder, or in its default folder without one. The
    // engine comes from host's bundle (runEngineSnapshot without a library selection) for the fixture
    // scans and the recovery runner alike; the pauses wait on host's timer service, so a manual clock
    // holds them. engineRun, when given, replaces the engine run of both. Creates no file.
    explicit FixtureScanClient(std::optional<std::filesystem::path> recoveryFolder = std::nullopt,
                               EngineHost host = EngineHost::standard(), EngineRun engineRun = nullptr);

    // The scan folder's parent: Application Support, then "LumasiftReviewFixtures".
    static std::filesystem::path fixturesRoot();

    // --- The text scenarios' originals; pure ---
    // How many resources the scenario writes (for unavailableResources, the planned three); 0 for the
    // scenarios that write none.
    static int resourceCount(FixtureScenario scenario);
    // The wait before each resource: 0.9 s for slowScan, 5 ms for decisionGroups16, else 90 ms.
    static std::chrono::milliseconds pause(FixtureScenario scenario);
    // The content text of resource i.
    static std::string contentText(FixtureScenario scenario, int i);
    // The fixture metadata of resource i, with the companion change of resource 0.
    static PhotoSafetyMetadata fixtureMetadata(FixtureScenario scenario, int i);

    // PreviewScanClient.
    PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel = {}) override;
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario scenario) const override;
    std::shared_ptr<NativeReviewCatalog> catalog() const override;
    void releaseCatalog() override;
    std::optional<SyntheticCheckpoint> loadRecoveryCheckpoint() override;
    PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel = {}) override;
    void publish(const SavedReviewResult& result, ReviewResultStore& store) override;

    const std::shared_ptr<SyntheticRecoveryRunner>& recovery() const { return recovery_; }
    const std::shared_ptr<SyntheticPresentationProvider>& presentation() const { return presentation_; }

private:
    PhotoScanSnapshot writeTextResources(FixtureScenario scenario, const std::filesystem::path& folder,
                                         const Progress& progress, concurrency::CancellationToken cancel);
    void wait(std::chrono::milliseconds duration, concurrency::CancellationToken cancel) const;

    EngineHost host_;
    EngineRun engineRun_;
    std::shared_ptr<SyntheticRecoveryRunner> recovery_;
    std::shared_ptr<SyntheticPresentationProvider> presentation_;
};

}  // namespace lumasift
