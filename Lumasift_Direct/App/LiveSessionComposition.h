#pragma once
// The one place where the shipped program wires its parts together: one live review session over the
// user's photo library. In order: the runtime cache's parent "LumasiftStoreProbe" below Application
// Support, the sweep of stale runtime caches there, a new runtime cache "Runtime-<UUID>" (0700), the
// captured library session with its running coordinator, the album adapter, the library source, the
// engine bridge, a fresh 32-byte scan key, the full-library scan client with its fixed budgets, the
// session's stores below the photos root, and the CustomerReviewSession that owns them all. Whatever was
// made is undone in reverse when a later step fails: the coordinator is stopped once it runs and the
// runtime cache is removed once it exists; the "LumasiftStoreProbe" folder itself stays.
//
// The composition keeps no reference of its own: the session, its scan client, the source and the
// shutdown hooks hold what must live. The session's shutdown stops the coordinator and then, once the
// review model drained, removes the runtime cache.
//
// Thread rules: main thread only (inside start-up or an access-model step). The only work it starts is
// the coordinator's observation of the library.
// Errors: whatever the failing step throws, unchanged (std::system_error for the parent folder,
// Failure<CacheOwnershipError> for the sweep or the runtime cache, Failure<AlbumWorkflowError>
// (permissionRequired) without read-write access, ...).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "Lumasift_Direct/App/ApplicationLifecycle.h"
#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "Lumasift_Direct/App/LibraryDataFolder.h"
#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/concurrency/TimerService.h"
#include "platform/concurrency/WorkerPool.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Cache/LibraryDiskAdmission.h"
#include "StoreCore/Cache/RecoverableCacheLease.h"
#include "StoreCore/LiveSession/LiveSessionCoordinator.h"
#include "StoreCore/Shared/LibraryScanTypes.h"

namespace lumasift {

// The steps of a live composition, in the order they run.
enum class LiveCompositionStep {
    runtimeParent,
    staleSweep,
    runtimeCache,
    capturedSession,
    albumAdapter,
    librarySource,
    engineBridge,
    scanKey,
    scanClient,
    dependencies,
    session,
};

struct LiveSessionOptions {
    // The main thread's executor, where the coordinator lives and the session's tasks resume. Required.
    std::shared_ptr<concurrency::MainExecutor> main;
    concurrency::WorkerPool* pool = nullptr;        // the session's blocking work; default WorkerPool::shared()
    std::shared_ptr<photos::PhotoLibrary> library;  // default photos::sharedPhotoLibrary()
    EngineHost engineHost = EngineHost::standard();
    std::optional<ScriptedMetadataHook> scripted = defaultScriptedMetadataHook();
    concurrency::TimerService* timers = nullptr;  // the source's and the album adapter's time-outs
    // Free space as the scan client measures it; none: the local file system.
    std::shared_ptr<const LibraryDiskInspector> diskInspector;
    // The wall clock that the sweep measures an external-work marker's age against; default the system's.
    std::function<RecoverableCacheLease::WallTime()> now;

    // A running coordinator to use as is (the captured session and the album adapter are then not made;
    // the coordinator's owner stops it when the composition fails), and an album provider to use in place
    // of the adapter. Both absent on the shipped road.
    std::shared_ptr<LiveSessionCoordinator> coordinator;
    std::shared_ptr<AlbumSelectionProvider> albumProvider;

    // Tests: called before each step with the coordinator as far as it exists; a throw stands for the
    // step failing.
    std::function<void(LiveCompositionStep, const std::shared_ptr<LiveSessionCoordinator>&)> beforeStep;
};

namespace CustomerReviewComposition {

inline constexpr std::string_view kPhotosRootName = LibraryDataFolder::kPhotosRootName;
inline constexpr std::string_view kRuntimeParentName = "LumasiftStoreProbe";
inline constexpr std::int64_t kStaleCacheSweepLimit = 256;
inline constexpr std::string_view kLibraryContext = "local-photos-library-v1";
inline constexpr std::size_t kScanKeyBytes = 32;
inline constexpr std::int64_t kCacheBudgetBytes = 536'870'912;
inline constexpr std::int64_t kPageSize = 256;
inline constexpr LibraryDiskPolicy kDiskPolicy{536'870'912, 5'368'709'120, 67'108'864, 16'384};
inline constexpr LibraryIndexBatchPolicy kIndexBatch{64, 536'870'912};

// The fixture entry's flag in the information dictionary and the one bundle identifier it is honoured for.
inline constexpr std::string_view kFixtureModeKey = "LMCustomerReviewFixtureMode";
inline constexpr std::string_view kFixtureBundleIdentifier = "local.only.lumasift.customerpreview";
// The fallback entry's root below the data root.
inline constexpr std::string_view kUnconfiguredRootName = "UnconfiguredReadOnly";

// The library's own photos root below the data root, found by the library's identity (LibraryDataFolder):
// dataRoot/"PhotosLibrary-v1" for the library recorded there (or the first to open it), else
// dataRoot/"Libraries"/<UUID>/"PhotosLibrary-v1". Made and recorded when new; a record that cannot be
// trusted throws LibraryRecordFailure and makes nothing.
std::filesystem::path photosRoot(const std::filesystem::path& dataRoot, const photos::PhotoLibrary& library);
// Application Support with symbolic links resolved, then "LumasiftStoreProbe"; made (0700) when missing.
std::filesystem::path runtimeParent();

// One live session of mode photosLibraryReadOnly with its stores below photosRoot.
std::shared_ptr<CustomerReviewSession> makeLiveSession(const std::filesystem::path& photosRoot,
                                                       LiveSessionOptions options);

// The shipped entry state: the photo library access gate over the library's authorization, whose session
// closure composes the live session below the library's own photos root (or rethrows its error). Making the
// gate applies the current authorization at once, so this call may already compose the session.
CustomerStoreEntry makeEntry(const std::filesystem::path& dataRoot, LiveSessionOptions options);

// Development entries; the shipped road never calls them. Both sessions have no metadata catalog, no
// native action context, no album provider and shutdown hooks that do nothing.
// With the fixture flag true (a Boolean) and the fixture bundle identifier: a fixtureTest session over a
// FixtureScanClient (its default recovery folder) with its stores below dataRoot itself. Otherwise a
// read-only boundedPhotosReadOnly session below dataRoot/"UnconfiguredReadOnly" whose scans fail with
// ReviewFailure::helperUnavailable.
std::shared_ptr<CustomerReviewSession> makeFixtureEntry(concurrency::TaskContext context,
                                                        const std::filesystem::path& dataRoot,
                                                        const std::optional<nlohmann::json>& information,
                                                        const std::optional<std::string>& bundleIdentifier,
                                                        EngineHost host = EngineHost::standard());
// A boundedPhotosReadOnly session below root over the factory's scan client; without a factory, over a
// new BoundedPhotosClient (the shared library, the standard test folder) that announces its changes on the
// context's main executor.
std::shared_ptr<CustomerReviewSession> makeBoundedSession(
    concurrency::TaskContext context, const std::filesystem::path& root,
    const std::function<std::shared_ptr<PreviewScanClient>()>& factory = {});

}  // namespace CustomerReviewComposition

}  // namespace lumasift
