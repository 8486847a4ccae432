/*
 * Stands between the photo library and a bounded test run: it tracks read-write access, picks the
 * asset identifiers and turns published summaries into scan coverage. Authorization and summary
 * live in one shared state behind a mutex, and the code that changes them releases the mutex
 * before announcing. scan() hands this client to the configured run; coverage() afterwards reads
 * its counts from the last summary published, not from the report it is given.
 */
#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"

#include <utility>

#include "Lumasift_Direct/Bounded/BoundedPhotosTestRun.h"
#include "platform/core/Paths.h"
#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

// An information dictionary is a few hundred bytes; anything beyond this is not one.
constexpr std::size_t kMaximumInformationBytes = 65'536;

// The integer under key, or -1 when it is missing or not an integer.
std::int64_t countOr(const BoundedSummary& summary, const char* key) {
    const auto found = summary.find(key);
    if (found == summary.end() || !found->is_number_integer()) return -1;
    return found->get<std::int64_t>();
}

// The count map under key, or an empty map when it is missing or is not an object of integers.
CountMap countMapOr(const BoundedSummary& summary, const char* key) {
    const auto found = summary.find(key);
    if (found == summary.end() || !found->is_object()) return {};
    CountMap counts;
    for (const auto& [name, value] : found->items()) {
        // One value that is not an integer discards the whole map, not just its own entry: {"a":
        // 1, "b": "x"} gives an empty map, so a partial count is never returned as a full one.
        if (!value.is_number_integer()) return {};
        counts[name] = value.get<std::int64_t>();
    }
    return counts;
}

// Gives the static run the signature of BoundedPhotosOptions::TestRun, so it can serve as the
// default for run_.
PreviewReport boundedTestRun(BoundedPhotosClient& client, const PreviewScanClient::Progress& progress,
                             concurrency::CancellationToken cancel) {
    return BoundedPhotosTestRun::run(client, progress, std::move(cancel));
}

}  // namespace

std::optional<std::string> bundleIdentifier(const fs::path& bundle) {
    if (bundle.empty()) return std::nullopt;
    try {
        OpenedStoredFile file = openStoredFileForReading(bundle / "Contents" / "Info.json");
        if (file.error != 0) return std::nullopt;
        // One byte more than the limit is requested so that an oversized file can be told from one
        // that just fits: 65,536 bytes are parsed, while 65,537 are refused instead of being cut
        // off and parsed as if complete.
        const Bytes bytes = readUpTo(file.handle, kMaximumInformationBytes + 1);
        if (bytes.size() > kMaximumInformationBytes) return std::nullopt;
        const json::Json information =
            json::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        // JSON that is not an object, such as an array, takes the end iterator and so ends like a
        // missing key.
        const auto found = information.is_object() ? information.find("bundleIdentifier") : information.end();
        if (found == information.end() || !found->is_string()) return std::nullopt;
        return found->get<std::string>();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

fs::path BoundedPhotosClient::defaultTestDirectory() { return paths::applicationSupport() / kTestFolderPath; }

BoundedPhotosClient::BoundedPhotosClient(BoundedPhotosOptions options)
    : library_(options.library ? std::move(options.library) : photos::sharedPhotoLibrary()),
      main_(std::move(options.main)),
      testDirectory_(options.testDirectory ? std::move(*options.testDirectory) : defaultTestDirectory()),
      host_(std::move(options.host)),
      run_(options.run ? std::move(options.run) : BoundedPhotosOptions::TestRun(boundedTestRun)),
      state_(std::make_shared<State>()) {
    // Written without the mutex because no other thread can hold the state while the constructor
    // runs.
    state_->authorization = library_->authorizationStatus(photos::AccessLevel::readWrite);
}

BoundedPhotosClient::~BoundedPhotosClient() = default;

photos::AuthorizationStatus BoundedPhotosClient::authorization() const {
    std::lock_guard lock(state_->mutex);
    return state_->authorization;
}

BoundedSummary BoundedPhotosClient::summary() const {
    std::lock_guard lock(state_->mutex);
    return state_->summary;
}

bool BoundedPhotosClient::canRead() const {
    // One copy serves both comparisons, so a change on another thread between them cannot mix two
    // statuses.
    const photos::AuthorizationStatus status = authorization();
    return status == photos::AuthorizationStatus::authorized || status == photos::AuthorizationStatus::limited;
}

std::string BoundedPhotosClient::authorizationLabel() const { return authorizationLabel(authorization()); }

std::string BoundedPhotosClient::authorizationLabel(photos::AuthorizationStatus status) {
    switch (status) {
        case photos::AuthorizationStatus::notDetermined: return "notDetermined";
        case photos::AuthorizationStatus::restricted: return "restricted";
        case photos::AuthorizationStatus::denied: return "denied";
        case photos::AuthorizationStatus::authorized: return "authorized";
        case photos::AuthorizationStatus::limited: return "limited";
    }
    // Reached only by a value outside the enumerators listed above.
    return "unknown";
}

void BoundedPhotosClient::announce(const std::shared_ptr<State>& state,
                                   const std::shared_ptr<concurrency::MainExecutor>& main) {
    // Listeners may run inside this call, and they may read authorization() or summary(), which
    // lock the state's mutex. That mutex is not recursive, so callers must have released it before
    // they get here.
    if (!main || main->isMainThread()) {
        state->changed.notify();
        return;
    }
    // The queued job does not keep the state alive: if the client is gone by the time it runs,
    // nobody is notified.
    main->post([weak = std::weak_ptr<State>(state)] {
        if (auto held = weak.lock()) held->changed.notify();
    });
}

void BoundedPhotosClient::storeAuthorization(photos::AuthorizationStatus status) {
    {
        std::lock_guard lock(state_->mutex);
        state_->authorization = status;
    }
    announce(state_, main_);
}

photos::AuthorizationStatus BoundedPhotosClient::refreshAuthorization() {
    const photos::AuthorizationStatus status = library_->authorizationStatus(photos::AccessLevel::readWrite);
    storeAuthorization(status);
    return status;
}

void BoundedPhotosClient::requestAuthorization() {
    // The answer comes on a library thread and may outlive the client: it holds only the shared state.
    library_->requestAuthorization(photos::AccessLevel::readWrite, [weak = std::weak_ptr<State>(state_),
                                                                    main = main_](photos::AuthorizationStatus status) {
        auto store = [weak, main, status] {
            auto state = weak.lock();
            if (!state) return;
            {
                std::lock_guard lock(state->mutex);
                state->authorization = status;
            }
            announce(state, main);
        };
        // With an executor, even the write to the state waits for the posted job, so value and
        // announcement change together on its thread. Without one, both happen on the thread that
        // brought the answer.
        if (main) {
            main->post(std::move(store));
        } else {
            store();
        }
    });
}

void BoundedPhotosClient::publishSummary(BoundedSummary summary) {
    {
        std::lock_guard lock(state_->mutex);
        state_->summary = std::move(summary);
    }
    announce(state_, main_);
}

std::string BoundedPhotosClient::appIdentity() const { return bundleIdentifier(host_.bundle).value_or("unknown"); }

BoundedSummary BoundedPhotosClient::probeSummary() {
    // Comes first because photosAuthorization and permissionRequired below are read from the
    // published status, which may be older than the library's present answer.
    refreshAuthorization();
    BoundedSummary probe = BoundedSummary::object();
    probe["photosAuthorization"] = authorizationLabel();
    probe["permissionRequired"] = !canRead();
    probe["selectionLimit"] = kSelectionLimit;
    // The zero and false entries are constants, not measurements: this method fetches no asset and
    // asks for no permission. They must change if it ever does either.
    probe["selectedAssets"] = 0;
    probe["originalsRead"] = 0;
    probe["permissionRequested"] = false;
    probe["enumerationPerformed"] = false;
    probe["networkDownloadsAllowed"] = false;
    probe["photosMutationPerformed"] = false;
    probe["appIdentity"] = appIdentity();
    probe["configuredUsageDescription"] = std::string(kUsageDescription);
    probe["systemPromptDisplayed"] = false;
    return probe;
}

void BoundedPhotosClient::requireReadableLibrary() const {
    // Availability is tested before permission, so a library that is both unavailable and
    // unauthorized reports notFound with its reason, not permissionDenied. The status is asked of
    // the library directly; the published copy is neither used nor updated.
    if (const auto reason = library_->unavailabilityReason()) fail(photos::PhotoLibraryError::notFound, reason->message);
    const auto status = library_->authorizationStatus(photos::AccessLevel::readWrite);
    if (status != photos::AuthorizationStatus::authorized && status != photos::AuthorizationStatus::limited) {
        fail(ReviewFailure::permissionDenied);
    }
}

std::vector<std::string> BoundedPhotosClient::selectAssets() const {
    photos::FetchOptions options;
    options.includeHiddenAssets = false;
    // The true flag sorts ascending, which puts the oldest assets on the first page, the only one
    // read.
    options.sortDescriptors = {photos::SortDescriptor{"creationDate", true}};
    // What this returns is locked for good: a library that cannot answer must not pass for an empty one.
    requireReadableLibrary();
    // The fetch is read as pages from a fixed snapshot; one page of the limit is the fetch limit.
    photos::AssetFetchPages pages = library_->fetchAssetPages(options);
    if (!pages.answered()) {
        // Access or the library itself may have been lost since the first check. Asking again lets
        // that cause surface as its own error; unreadable is left for a library that still looks
        // usable but gave no answer.
        requireReadableLibrary();
        fail(photos::PhotoLibraryError::unreadable, "the photo library did not answer the fetch");
    }
    const std::vector<photos::Asset> assets = pages.next(static_cast<std::size_t>(kSelectionLimit));
    pages.close();
    // Exactly 100 assets pass and 101 would throw. A longer page is refused, not trimmed, so the
    // selection is never cut silently here.
    if (assets.size() > static_cast<std::size_t>(kSelectionLimit)) fail(BoundedSelectionError::exhausted);
    std::vector<std::string> ids;
    ids.reserve(assets.size());
    for (const photos::Asset& asset : assets) ids.push_back(asset.localIdentifier);
    return ids;
}

PreviewReport BoundedPhotosClient::scan(FixtureScenario, const Progress& progress, concurrency::CancellationToken cancel) {
    return run_(*this, progress, cancel);
}

ScanCoverage BoundedPhotosClient::coverage(const PreviewReport&, FixtureScenario) const {
    // All five fields come from this one copy, so a summary published meanwhile cannot mix into
    // them. For example, a summary holding only lockedSelectionCount 100 and assetsVisited 97
    // gives those two counts and three empty maps; the initial empty summary gives -1 for both
    // counts.
    const BoundedSummary published = summary();
    ScanCoverage coverage;
    coverage.selectionCount = countOr(published, "lockedSelectionCount");
    coverage.visitedCount = countOr(published, "assetsVisited");
    coverage.skipped = countMapOr(published, "skipped");
    coverage.observedTypes = countMapOr(published, "observedSelectedTypes");
    coverage.unknownMetadata = countMapOr(published, "metadataUnknownCounts");
    return coverage;
}

PreviewReport BoundedPhotosClient::resumeScan(const Progress&, concurrency::CancellationToken) {
    fail(ReviewFailure::recoveryUnavailable);
}

}  // namespace lumasift
