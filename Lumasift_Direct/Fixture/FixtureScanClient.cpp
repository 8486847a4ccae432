/*
 * Turns a scenario into a small set of originals on disk, passes them to the engine as one
 * snapshot and converts the reply into a validated report. scan sorts the scenarios first: the
 * resumable one goes to the recovery runner, two throw before touching the disk, and the rest
 * share one folder, one engine call and one error mapping. The constructor settles a single
 * engineRun_ that the recovery runner receives too, so a replacement engine affects both paths.
 * coverage is derived afterwards from the report and the scenario, apart from the resumable scan,
 * whose runner may hold its own figures.
 */
#include "Lumasift_Direct/Fixture/FixtureScanClient.h"

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <system_error>

#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Fixture/FixtureFiles.h"
#include "Lumasift_Direct/Fixture/SyntheticMetadata.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

namespace fs = std::filesystem;
using concurrency::CancellationToken;
using concurrency::throwIfCancelled;

// Its 27 bytes replace the 23 of "same synthetic resource", so both the size and the digest
// recorded in the snapshot stop matching the file.
constexpr std::string_view kChangedCacheText = "synthetic cache was changed";

// Removes the scan folder on every way out; a folder that cannot be removed never replaces the outcome.
struct ScanFolderRemoval {
    fs::path folder;
    ~ScanFolderRemoval() { removeFileItem(folder); }
};

}  // namespace

// engineRun_ must be filled before the recovery runner is built, because the runner is given that
// value. The default closure captures its own copy of the host, so it does not depend on this
// client's address or lifetime.
FixtureScanClient::FixtureScanClient(std::optional<fs::path> recoveryFolder, EngineHost host, EngineRun engineRun)
    : host_(std::move(host)), engineRun_(std::move(engineRun)) {
    if (!engineRun_) {
        engineRun_ = [host = host_](const PhotoScanSnapshot& snapshot, const fs::path& cacheRoot,
                                    CancellationToken cancel) {
            return runEngineSnapshot(host, snapshot, cacheRoot, false, std::move(cancel));
        };
    }
    recovery_ = std::make_shared<SyntheticRecoveryRunner>(std::move(recoveryFolder), engineRun_);
    presentation_ = SyntheticPresentationProvider::make();
}

fs::path FixtureScanClient::fixturesRoot() { return paths::applicationSupport() / kFixturesFolder; }

// Of the scenarios that return 0, only emptyLibrary reaches writeTextResources; it still runs the
// engine, on an empty snapshot. A scenario not named here gets three text resources.
int FixtureScanClient::resourceCount(FixtureScenario scenario) {
    switch (scenario) {
        case FixtureScenario::emptyLibrary:
        case FixtureScenario::deniedPermission:
        case FixtureScenario::cloudOnly:
        case FixtureScenario::largeResumable:
        case FixtureScenario::nearDuplicates: return 0;
        case FixtureScenario::decisionGroups16: return 32;
        default: return 3;
    }
}

std::chrono::milliseconds FixtureScanClient::pause(FixtureScenario scenario) {
    if (scenario == FixtureScenario::slowScan) return std::chrono::milliseconds(900);
    if (scenario == FixtureScenario::decisionGroups16) return std::chrono::milliseconds(5);
    return std::chrono::milliseconds(90);
}

// Equal text gives equal digests, which is how exact duplicates are staged. With decisionGroups16,
// i / 2 pairs the 32 resources: 0 and 1 share text 0, and 30 and 31 share text 15, making 16
// pairs. By default resources 0 and 1 match and resource 2 stands apart.
std::string FixtureScanClient::contentText(FixtureScenario scenario, int i) {
    if (scenario == FixtureScenario::noMatches) return "unique synthetic resource " + std::to_string(i);
    if (scenario == FixtureScenario::decisionGroups16) return "same synthetic decision resource " + std::to_string(i / 2);
    return i < 2 ? "same synthetic resource" : "different synthetic resource";
}

// The flag goes on resource 0 alone, so in these three scenarios it marks one of two files with
// identical content while its twin stays plain.
PhotoSafetyMetadata FixtureScanClient::fixtureMetadata(FixtureScenario scenario, int i) {
    PhotoSafetyMetadata metadata = syntheticMetadata("2026-01-01T00:00:00Z", 1280, 960);
    metadata.edited = i == 0 && scenario == FixtureScenario::editedPhoto;
    metadata.raw = i == 0 && scenario == FixtureScenario::rawPhoto;
    metadata.livePhoto = i == 0 && scenario == FixtureScenario::livePhoto;
    return metadata;
}

// Sleeps on the host's timer service rather than the system clock, and throws CancellationError if
// the token fires before the timer does.
void FixtureScanClient::wait(std::chrono::milliseconds duration, CancellationToken cancel) const {
    struct Due {
        std::mutex mutex;
        std::condition_variable_any changed;
        bool due = false;
    };
    // Shared with the timer closure, since a closure that is already running when a cancelled wait
    // leaves must still find the mutex and flag alive.
    auto state = std::make_shared<Due>();
    concurrency::TimerService& timers = host_.timerService();
    const concurrency::TimerHandle timer = timers.scheduleAfter(duration, [state] {
        std::lock_guard lock(state->mutex);
        state->due = true;
        state->changed.notify_all();
    });
    std::unique_lock lock(state->mutex);
    // The wait returns the predicate's final value, so false means cancelled before the time was
    // up. If both happen together the wait returns normally and the caller's next throwIfCancelled
    // notices the cancellation. The lock is released before the timer is cancelled, so a closure
    // waiting for the mutex can finish.
    if (!state->changed.wait(lock, cancel, [&] { return state->due; })) {
        lock.unlock();
        timers.cancel(timer);
        throw CancellationError();
    }
}

// Writes the originals one by one, recording each digest and size from the text in memory, and
// applies deliberate damage only after the last one. The returned snapshot therefore describes the
// files as they were first written.
PhotoScanSnapshot FixtureScanClient::writeTextResources(FixtureScenario scenario, const fs::path& folder,
                                                        const Progress& progress, CancellationToken cancel) {
    std::vector<PhotoResourceSnapshot> resources;
    const int count = resourceCount(scenario);
    for (int i = 0; i < count; ++i) {
        throwIfCancelled(cancel);
        wait(pause(scenario), cancel);
        // The third resource of this scenario could not be read: it counts as skipped in the coverage.
        if (scenario == FixtureScenario::unavailableResources && i == 2) break;

        const std::string content = contentText(scenario, i);
        PhotoResourceSnapshot resource;
        resource.assetID = "SAMPLE-" + std::to_string(i + 1);
        resource.resourceID = "original";
        resource.cachePath = "sample-" + std::to_string(i + 1) + ".jpg";
        // The cache path stays relative to the folder, which the engine run later receives as its
        // cache root.
        writeNewFile(folder / resource.cachePath, asBytes(content));
        resource.sha256 = sha256DigestHex(std::string_view(content));
        resource.byteCount = static_cast<std::int64_t>(content.size());
        resource.metadata = fixtureMetadata(scenario, i);
        resources.push_back(std::move(resource));
        // Dividing by count + 1 keeps the last step free for the engine: three resources report
        // 0.25, 0.5 and 0.75, and scan reports 1.0.
        progress(static_cast<double>(i + 1) / static_cast<double>(count + 1));
    }
    if (!resources.empty()) {
        const fs::path first = folder / resources.front().cachePath;
        if (scenario == FixtureScenario::changedCache) overwriteFile(first, asBytes(kChangedCacheText));
        // fs::remove returns false without an error when nothing was there, so that case is turned
        // into ENOENT by hand; otherwise the scenario would go on without having removed anything
        // itself.
        if (scenario == FixtureScenario::missingOriginal && !fs::remove(first)) {
            throw std::system_error(ENOENT, std::generic_category(), "the fixture original was already gone");
        }
    }
    return PhotoScanSnapshot(std::move(resources));
}

// Clears the previous scan's presentations first, so a catalog from an earlier near-duplicate scan
// is closed whichever scenario follows. The resumable scenario leaves before the recovery reset;
// the others go through it.
PreviewReport FixtureScanClient::scan(FixtureScenario scenario, const Progress& progress, CancellationToken cancel) {
    presentation_->reset();
    if (scenario == FixtureScenario::largeResumable) return recovery_->run(false, progress, std::move(cancel));
    recovery_->reset();
    throwIfCancelled(cancel);
    if (scenario == FixtureScenario::deniedPermission) throw Failure<ReviewFailure>(ReviewFailure::permissionDenied);
    if (scenario == FixtureScenario::cloudOnly) throw Failure<ReviewFailure>(ReviewFailure::cloudOnly);

    const fs::path folder = fixturesRoot() / (std::string(kScanFolderPrefix) + newUuid());
    if (!paths::makeDirectories(folder, 0700)) {
        throw std::system_error(errno, std::generic_category(), "cannot create the fixture scan folder");
    }
    // Declared once the folder exists and before anything is written into it, so an exception
    // halfway through the originals also triggers the removal.
    ScanFolderRemoval removal{folder};

    // This step lies outside the try block, so a failure to write or damage an original keeps its
    // own error and is not reported as missingOriginal.
    PhotoScanSnapshot snapshot = scenario == FixtureScenario::nearDuplicates
                                     ? PhotoScanSnapshot(presentation_->makeSyntheticAssets(folder), kNearSettings)
                                     : writeTextResources(scenario, folder, progress, cancel);
    try {
        json::Json reply = engineRun_(snapshot, folder, cancel);
        throwIfCancelled(cancel);
        // Sent when the reply has arrived but before it is decoded and validated, so an exception
        // can still follow a progress of 1.0.
        progress(1.0);
        PreviewReport report = previewReportFromJson(reply);
        report.validate();
        return report;
    } catch (const CancellationError&) {
        // Cancellation has its own handler so that cancelling the missingOriginal scenario is not
        // reported as a missing original.
        throw;
    } catch (...) {
        // Comes before the scenario mapping, so whatever this call rethrows is not disguised as
        // missingOriginal.
        rethrowProgrammingError();
        if (scenario == FixtureScenario::missingOriginal) {
            throw Failure<ReviewFailure>(ReviewFailure::missingOriginal, "the engine could not read a fixture original");
        }
        throw;
    }
}

// Rebuilds the coverage from the report's counts. The resumable scenario prefers the runner's last
// coverage and falls through to the same calculation when there is none.
ScanCoverage FixtureScanClient::coverage(const PreviewReport& report, FixtureScenario scenario) const {
    if (scenario == FixtureScenario::largeResumable) {
        if (std::optional<ScanCoverage> last = recovery_->lastCoverage()) return *last;
    }
    // The engine is given only two resources in this scenario, so the planned three are written in
    // here: 3 selected, 3 visited, 1 skipped.
    const std::int64_t count = scenario == FixtureScenario::unavailableResources ? 3 : report.assetCount;
    ScanCoverage coverage;
    coverage.selectionCount = count;
    coverage.visitedCount = count;
    if (scenario == FixtureScenario::unavailableResources) coverage.skipped["resource_unavailable"] = 1;
    coverage.observedTypes["images"] = count;
    if (scenario == FixtureScenario::editedPhoto) coverage.observedTypes["edited"] = 1;
    if (scenario == FixtureScenario::rawPhoto) coverage.observedTypes["rawAssets"] = 1;
    if (scenario == FixtureScenario::livePhoto) coverage.observedTypes["livePhotos"] = 1;
    // Counted per resource, unlike the per-asset figures above, because syntheticMetadata leaves
    // title and keywords unknown on each one.
    coverage.unknownMetadata["title"] = report.resourceCount;
    coverage.unknownMetadata["keywords"] = report.resourceCount;
    return coverage;
}

std::shared_ptr<NativeReviewCatalog> FixtureScanClient::catalog() const { return presentation_->catalog(); }

// Closes the catalog without dropping it: catalog() keeps returning the closed object until the
// next scan resets the provider.
void FixtureScanClient::releaseCatalog() { presentation_->closeCatalog(); }

std::optional<SyntheticCheckpoint> FixtureScanClient::loadRecoveryCheckpoint() { return recovery_->journal().load(); }

// Passing true separates this from the fresh run in scan, and neither the provider nor the runner
// is reset here beforehand.
PreviewReport FixtureScanClient::resumeScan(const Progress& progress, CancellationToken cancel) {
    return recovery_->run(true, progress, std::move(cancel));
}

void FixtureScanClient::publish(const SavedReviewResult& result, ReviewResultStore& store) {
    recovery_->publish(result, store);
}

}  // namespace lumasift
