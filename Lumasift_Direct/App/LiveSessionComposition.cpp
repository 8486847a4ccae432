#include "Lumasift_Direct/App/LiveSessionComposition.h"

#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "album_bridge/Album/DisabledPhotoKitAlbumAdapter.h"
#include "album_bridge/Reading/CapturedSession.h"
#include "Lumasift_Direct/App/AccessModel.h"
#include "Lumasift_Direct/App/LibraryDataFolder.h"
#include "Lumasift_Direct/App/PrivacySettingsCommand.h"
#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/Scan/FullLibraryScanClient.h"
#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"

namespace lumasift::CustomerReviewComposition {

namespace fs = std::filesystem;

namespace {

// The scan client of the read-only fallback entry: it has nothing to scan with.
class UnavailableCustomerScanClient final : public PreviewScanClient {
public:
    PreviewReport scan(FixtureScenario, const Progress&, concurrency::CancellationToken) override {
        throw Failure<ReviewFailure>(ReviewFailure::helperUnavailable);
    }
    ScanCoverage coverage(const PreviewReport& report, FixtureScenario) const override {
        return ScanCoverage::fromReport(report);
    }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nullptr; }
    void releaseCatalog() override {}
};

std::shared_ptr<CustomerReviewSession> makeDevelopmentSession(concurrency::TaskContext context,
                                                              CustomerReviewDataMode mode, const fs::path& root,
                                                              std::shared_ptr<PreviewScanClient> client) {
    return CustomerReviewSession::create(context,
                                         CustomerReviewDependencies::make(
                                             mode, root, std::move(client), nullptr, std::nullopt, nullptr, [] {}, [] {}));
}

// The first of the folders that cannot be made or written: where a folder is missing, the nearest existing
// one above it has to be a folder this process may write in.
std::optional<fs::path> unwritableDataFolderOf(const std::vector<fs::path>& folders) {
    for (const fs::path& wanted : folders) {
        fs::path existing = wanted;
        std::error_code error;
        while (!fs::exists(fs::symlink_status(existing, error)) && existing.has_relative_path() &&
               existing != existing.parent_path()) {
            existing = existing.parent_path();
        }
        if (!fs::is_directory(existing, error) || ::access(existing.c_str(), W_OK | X_OK) != 0) return existing;
    }
    return std::nullopt;
}

}  // namespace

fs::path photosRoot(const fs::path& dataRoot, const photos::PhotoLibrary& library) {
    return LibraryDataFolder::photosRoot(dataRoot, library.identity().uuid);
}

fs::path runtimeParent() {
    const fs::path listed = paths::applicationSupport() / kRuntimeParentName;
    // An explicit mode: a folder with the umask's group-write bit would fail the sweep's parent check.
    if (!paths::makeDirectories(listed, 0700)) {
        throw std::system_error(errno, std::generic_category(), "cannot create " + listed.string());
    }
    std::optional<fs::path> resolved = paths::resolved(listed);
    if (!resolved) throw std::system_error(errno, std::generic_category(), "cannot resolve " + listed.string());
    return *resolved;
}

std::shared_ptr<CustomerReviewSession> makeLiveSession(const fs::path& photosRoot, LiveSessionOptions options) {
    if (!options.main) throw std::invalid_argument("a live session needs the main executor");
    auto step = [&](LiveCompositionStep which, const std::shared_ptr<LiveSessionCoordinator>& coordinator) {
        if (options.beforeStep) options.beforeStep(which, coordinator);
    };
    std::shared_ptr<photos::PhotoLibrary> library = options.library ? options.library : photos::sharedPhotoLibrary();

    step(LiveCompositionStep::runtimeParent, nullptr);
    const fs::path parent = runtimeParent();
    step(LiveCompositionStep::staleSweep, nullptr);
    OwnedCacheDirectory::recoverStaleCaches(parent, kStaleCacheSweepLimit,
                                            options.now ? options.now() : RecoverableCacheLease::WallTime::clock::now());
    step(LiveCompositionStep::runtimeCache, nullptr);
    std::shared_ptr<OwnedCacheDirectory> runtimeCache = OwnedCacheDirectory::create(parent, "Runtime-" + newUuid(), true);

    // From here on a failure undoes what was made, in reverse: the coordinator this composition started
    // is stopped, then the runtime cache is removed (its own error is not the one to report).
    std::shared_ptr<LiveSessionCoordinator> coordinator = options.coordinator;
    const bool ownsCoordinator = !coordinator;
    try {
        std::shared_ptr<AlbumSelectionProvider> albumProvider = options.albumProvider;
        std::shared_ptr<CapturedPhotoKitSession> captured;
        if (ownsCoordinator) {
            step(LiveCompositionStep::capturedSession, nullptr);
            captured = CapturedPhotoKitSession::create(std::string(kLibraryContext), library);
            coordinator = captured->coordinator();
        }
        if (ownsCoordinator && !albumProvider) {
            step(LiveCompositionStep::albumAdapter, coordinator);
            albumProvider = DisabledPhotoKitAlbumAdapter::make(captured, runtimeCache, {options.timers});
        }

        step(LiveCompositionStep::librarySource, coordinator);
        PhotoKitLibrarySource::Options sourceOptions;
        sourceOptions.session = coordinator;
        sourceOptions.scripted = std::move(options.scripted);
        sourceOptions.library = library;
        sourceOptions.timers = options.timers;
        // A step refused because Photos access was turned off says how to turn it back on, as the access
        // screen does.
        sourceOptions.accessCommand = screens::privacySettingsCommand(screens::libraryToolPath(), library->folder());
        auto source = std::make_shared<PhotoKitLibrarySource>(std::move(sourceOptions));

        step(LiveCompositionStep::engineBridge, coordinator);
        auto engine = std::make_shared<LibraryEngineBridge>(runtimeCache, options.engineHost);

        step(LiveCompositionStep::scanKey, coordinator);
        Bytes key = crypto::randomBytes(kScanKeyBytes);  // held only in memory, by the scan client

        step(LiveCompositionStep::scanClient, coordinator);
        // A fresh scan begins a fresh live session; the coordinator keeps the lease. The scan runs on a
        // worker and the coordinator lives on the main thread.
        auto prepareFreshScan = [main = options.main, coordinator] {
            concurrency::runOnMainAndWait(*main, [&coordinator] { (void)coordinator->begin(); });
        };
        auto scanClient = std::make_shared<FullLibraryScanClient>(
            std::move(source), std::move(engine), runtimeCache->directory(), std::move(key), kCacheBudgetBytes, kPageSize,
            kDiskPolicy, options.diskInspector, kIndexBatch, std::move(prepareFreshScan));

        step(LiveCompositionStep::dependencies, coordinator);
        CustomerReviewDependencies dependencies = CustomerReviewDependencies::make(
            CustomerReviewDataMode::photosLibraryReadOnly, photosRoot, std::move(scanClient), nullptr,
            coordinator->libraryContext(), std::move(albumProvider), [coordinator] { coordinator->stop(); },
            [runtimeCache] { runtimeCache->close(); });

        step(LiveCompositionStep::session, coordinator);
        concurrency::TaskContext context(*options.main, options.pool ? *options.pool : concurrency::WorkerPool::shared());
        return CustomerReviewSession::create(context, std::move(dependencies));
    } catch (...) {
        if (ownsCoordinator && coordinator) coordinator->stop();
        try {
            runtimeCache->close();
        } catch (...) {
            rethrowProgrammingError();
        }
        throw;
    }
}

CustomerStoreEntry makeEntry(const fs::path& dataRoot, LiveSessionOptions options) {
    if (!options.main) throw std::invalid_argument("the entry needs the main executor");
    concurrency::TaskContext context(*options.main, options.pool ? *options.pool : concurrency::WorkerPool::shared());
    // The gate and the session read the same library, and the session keeps that library's own review.
    if (!options.library) options.library = photos::sharedPhotoLibrary();
    auto authorizer = std::make_shared<SystemPhotosAuthorizer>(options.library);
    auto makeSession = [dataRoot, options = std::move(options)] {
        std::optional<fs::path> root;
        try {
            root = photosRoot(dataRoot, *options.library);
            return makeLiveSession(*root, options);
        } catch (const LibraryRecordFailure&) {
            // The gate names the record and the way out; the folders may well be writable.
            throw;
        } catch (...) {
            rethrowProgrammingError();
            // A composition that failed on the app's own folders says so, naming the folder.
            const auto folder = unwritableDataFolderOf(
                {root.value_or(dataRoot / kPhotosRootName), paths::applicationSupport() / kRuntimeParentName});
            if (folder) throw AppDataFolderError(*folder);
            throw;
        }
    };
    return CustomerPhotosAccessModel::create(context, std::move(authorizer), std::move(makeSession));
}

std::shared_ptr<CustomerReviewSession> makeFixtureEntry(concurrency::TaskContext context, const fs::path& dataRoot,
                                                        const std::optional<nlohmann::json>& information,
                                                        const std::optional<std::string>& bundleIdentifier,
                                                        EngineHost host) {
    bool fixtureMode = false;
    if (information && information->is_object()) {
        const auto flag = information->find(kFixtureModeKey);
        fixtureMode = flag != information->end() && flag->is_boolean() && flag->get<bool>();
    }
    if (fixtureMode && bundleIdentifier == kFixtureBundleIdentifier) {
        return makeDevelopmentSession(context, CustomerReviewDataMode::fixtureTest, dataRoot,
                                      std::make_shared<FixtureScanClient>(std::nullopt, std::move(host)));
    }
    return makeDevelopmentSession(context, CustomerReviewDataMode::boundedPhotosReadOnly, dataRoot / kUnconfiguredRootName,
                                  std::make_shared<UnavailableCustomerScanClient>());
}

std::shared_ptr<CustomerReviewSession> makeBoundedSession(
    concurrency::TaskContext context, const fs::path& root,
    const std::function<std::shared_ptr<PreviewScanClient>()>& factory) {
    std::shared_ptr<PreviewScanClient> client;
    if (factory) {
        client = factory();
    } else {
        BoundedPhotosOptions options;
        // Not owned: the executor outlives every session made over it.
        options.main =
            std::shared_ptr<concurrency::MainExecutor>(std::shared_ptr<concurrency::MainExecutor>(), context.main);
        client = std::make_shared<BoundedPhotosClient>(std::move(options));
    }
    return makeDevelopmentSession(context, CustomerReviewDataMode::boundedPhotosReadOnly, root, std::move(client));
}

}  // namespace lumasift::CustomerReviewComposition
