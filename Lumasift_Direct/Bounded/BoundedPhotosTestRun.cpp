/*
 * Takes a locked list of photo assets through one complete test run, position by position, and
 * turns it into a validated preview report and a result of counts. Every position adds to one
 * shared run state, from which the progress summaries, the engine snapshot, the guard and the
 * final result are built. Access and library checks come before the selection is locked, and the
 * cache folder exists from just before the first read until the run is left, because the engine
 * and the guard both work on files in it. Read errors are sorted into those that end the run and
 * those that cost only one position.
 */
#include "Lumasift_Direct/Bounded/BoundedPhotosTestRun.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include "album_bridge/Reading/LocalOriginalStream.h"
#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "Lumasift_Direct/Bounded/BoundedPhotosClient.h"
#include "Lumasift_Direct/Engine/LibraryEngineBridge.h"
#include "Lumasift_Direct/Fixture/FixtureFiles.h"
#include "Lumasift_Direct/Library/PhotoKitSnapshotProvider.h"
#include "Lumasift_Direct/Library/UniformTypes.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Shared/LibraryScanTypes.h"

namespace lumasift {

namespace {

namespace fs = std::filesystem;
using concurrency::CancellationToken;
using concurrency::throwIfCancelled;

// Photo library codes the run sorts by, besides "network access required".
constexpr int kAccessRestricted = 3310;

// Removes the cache folder with everything in it on every way out of the run.
struct CacheFolderRemoval {
    fs::path folder;
    ~CacheFolderRemoval() { removeFileItem(folder); }
};

// A key comes into being with its first count, so a kind or reason that never occurred is absent
// from the map rather than listed as zero.
void add(CountMap& counts, std::string_view key) { ++counts[std::string(key)]; }

// The kinds exclude one another but the traits overlap: an edited favorite Live Photo adds one
// each to images, livePhotos, edited and favorites. The counts therefore do not sum to the number
// of assets.
void countKindAndTraits(const photos::PhotoLibrary& library, const photos::Asset& asset, CountMap& observed) {
    switch (asset.mediaType) {
        case photos::MediaType::image: add(observed, "images"); break;
        case photos::MediaType::video: add(observed, "videos"); break;
        default: add(observed, "other"); break;
    }
    if ((asset.mediaSubtypes & photos::kSubtypePhotoLive) != 0) add(observed, "livePhotos");
    if (asset.hasAdjustments) add(observed, "edited");
    if (asset.isFavorite) add(observed, "favorites");
    // A resource whose type no table knows is passed over; the first RAW one settles it.
    for (const photos::AssetResource& resource : library.assetResources(asset)) {
        const std::optional<UniformType> type = uniformType(resource.uniformTypeIdentifier);
        if (type && type->conformsToRawImage) {
            add(observed, "rawAssets");
            break;
        }
    }
}

// An original's unknown fields are worked out by absence: each name of the fixed table that its
// known list lacks counts as unknown.
void countMetadata(const PhotoSafetyMetadata& metadata, BoundedRunState& state) {
    const auto& known = metadata.knownFields;
    for (std::string_view field : kMetadataFieldNames) {
        if (std::find(known.begin(), known.end(), field) == known.end()) add(state.metadataUnknownCounts, field);
    }
    for (const std::string& field : known) add(state.metadataKnownCounts, field);
}

void writeStandardError(std::string_view line) {
    // One write, so the line never interleaves with another writer's.
    const ssize_t ignored = ::write(STDERR_FILENO, line.data(), line.size());
    (void)ignored;
}

}  // namespace

// Rethrows the stored error to pick a case by its type. A type that matches with a code not listed
// leaves its handler without returning and ends at the last line, as resourceUnavailable.
BoundedPhotosTestRun::ReadFailure BoundedPhotosTestRun::sortReadFailure(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return Fatal::cancelled;
    } catch (const Failure<PhotoSnapshotError>& failure) {
        if (failure.code() == PhotoSnapshotError::permissionRequired) return Fatal::permissionDenied;
        if (failure.code() == PhotoSnapshotError::assetChanged) return SkipReason::assetChanged;
    } catch (const PhotosRequestError& failure) {
        // Codes mean something only within their domain, so the same number from another domain is
        // not taken for a refusal or a cancellation.
        if (failure.error.domain == photos::kPhotosErrorDomain) {
            switch (failure.error.code) {
                case photos::kErrorAccessDenied:
                case kAccessRestricted: return Fatal::permissionDenied;
                case photos::kErrorOperationCancelled: return Fatal::cancelled;
                case photos::kErrorNetworkAccessRequired: return SkipReason::nonlocalNetworkRequired;
                default: break;
            }
        }
    } catch (const Failure<OriginalStreamError>& failure) {
        if (failure.code() == OriginalStreamError::resourceBudget) return SkipReason::resourceBudget;
        if (failure.code() == OriginalStreamError::resourceTimeout) return SkipReason::resourceTimeout;
    } catch (...) {
        // Called while the unknown error is still being handled, so it can be thrown on from here;
        // if the call returns, the error costs just this position.
        rethrowProgrammingError();
    }
    return SkipReason::resourceUnavailable;
}

std::string BoundedPhotosTestRun::alias(std::int64_t position) {
    // Room for the longest case: five characters of prefix, up to twenty for a 64-bit number with
    // its sign, and the terminator. The width is a minimum, so 7 gives TEST-007 and 1000 would
    // give TEST-1000.
    char text[32];
    std::snprintf(text, sizeof text, "TEST-%03lld", static_cast<long long>(position));
    return text;
}

std::string BoundedPhotosTestRun::progressLine(std::int64_t checked, std::int64_t read) {
    return "Photo test: " + std::to_string(checked) + " selected assets checked; " + std::to_string(read) +
           " local originals\n";
}

PreviewReport BoundedPhotosTestRun::run(BoundedPhotosClient& client, const PreviewScanClient::Progress& progress,
                                        CancellationToken cancel, const BoundedRunOptions& options) {
    // Refreshes before asking, since access can be withdrawn while a run is under way; an answer
    // from the start would not do for later positions.
    const auto requireReadAccess = [&client] {
        client.refreshAuthorization();
        if (!client.canRead()) fail(ReviewFailure::permissionDenied);
    };
    requireReadAccess();
    // An unavailable library reads as an empty one: a first run would lock that for good, and a later one
    // would count every locked asset as gone.
    client.requireReadableLibrary();
    // Replaces the summary of an earlier run, so its counts are not shown as belonging to this
    // one.
    client.publishSummary(BoundedSummary::object());

    const fs::path testDirectory = client.testDirectory();
    const fs::path selectionFolder = testDirectory / kSelectionFolder;
    LockedPhotoSelection selection;
    try {
        // The picker is handed over as a callable, so the journal decides whether assets are
        // picked at all; a list that is already locked must not be picked again.
        selection = PhotoSelectionJournal(selectionFolder).loadOrLock([&client] { return client.selectAssets(); });
    } catch (const Failure<BoundedSelectionError>& failure) {
        // No scan can mend these: the user must remove the folder, so the status says which.
        if (failure.code() == BoundedSelectionError::interrupted) {
            throw ScanRefusedError(ReviewLocalization::compose(kSelectionInterruptedNotice, {selectionFolder.string()}));
        }
        if (failure.code() == BoundedSelectionError::corrupt) {
            throw ScanRefusedError(ReviewLocalization::compose(kSelectionCorruptNotice, {selectionFolder.string()}));
        }
        throw;
    }

    // A new name for each run keeps its files apart from those of any other run, and mode 0700
    // leaves the folder to its owner.
    const fs::path cache = testDirectory / (std::string(kCacheFolderPrefix) + newUuid());
    if (!paths::makeDirectories(cache, 0700)) {
        throw std::system_error(errno, std::generic_category(), "cannot create the bounded test cache folder");
    }
    // Declared only once the folder exists. It lives until the function is left, so the engine and
    // the guard can still open the files.
    CacheFolderRemoval removal{cache};

    const std::shared_ptr<photos::PhotoLibrary> library = client.library();
    // The default reader holds its own shared pointer to the library, so it does not depend on the
    // client to keep the library alive.
    const BoundedRunOptions::ReadOriginal readOriginal =
        options.readOriginal
            ? options.readOriginal
            : [library](const std::string& id, const fs::path& folder, std::int64_t cap, CancellationToken token) {
                  return PhotoKitSnapshotProvider{library}.snapshot(id, folder, cap, std::move(token));
              };
    const ControlledCopyGuard::EngineRun engine =
        options.engine
            ? options.engine
            : [host = client.host()](const PhotoScanSnapshot& snapshot, const fs::path& root, CancellationToken token) {
                  return runEngineSnapshot(host, snapshot, root, false, std::move(token));
              };
    const auto standardError = options.standardError ? options.standardError : writeStandardError;

    BoundedRunState state;
    state.selectionCount = static_cast<std::int64_t>(selection.assetIDs.size());
    // The visited count is set before the summary is built from the state. Every path that
    // finishes a position must call this, or the published count falls behind.
    const auto publishProgress = [&](std::int64_t visited) {
        state.assetsVisited = visited;
        client.publishSummary(BoundedSummaries::progressSummary(state));
    };
    // With 40 assets selected, position 10 reports 10 / 40 * 0.85 = 0.2125. The lower bound of 1
    // keeps the divisor from being zero.
    const auto reportRead = [&](std::int64_t visited) {
        progress(static_cast<double>(visited) / static_cast<double>(std::max<std::int64_t>(state.selectionCount, 1)) *
                 kReadShare);
    };

    for (std::int64_t p = 0; p < state.selectionCount; ++p) {
        const std::string& id = selection.assetIDs[static_cast<std::size_t>(p)];
        const std::int64_t visited = p + 1;
        throwIfCancelled(cancel);
        requireReadAccess();

        // The selection holds only identifiers, so the asset is looked up now; one deleted since
        // the list was locked gives no object and is counted as skipped.
        const std::optional<photos::Asset> asset = library->fetchAssets(std::vector<std::string>{id}).firstObject();
        if (!asset) {
            add(state.skipped, "asset_unavailable");
            publishProgress(visited);
            continue;
        }
        // Counted before the image check, so a video appears among the observed types even though
        // it is skipped next.
        countKindAndTraits(*library, *asset, state.observedSelectedTypes);
        if (asset->mediaType != photos::MediaType::image) {
            add(state.skipped, SkipReason::unsupportedMedia);
            publishProgress(visited);
            continue;
        }
        // What earlier originals left of the run's budget. Once it is used up, later images are
        // skipped without calling the reader, while the loop goes on so that each position is
        // still counted.
        const std::int64_t remaining = options.runByteBudget - state.verifiedBytes;
        if (remaining < 1) {
            add(state.skipped, SkipReason::cacheBudget);
            publishProgress(visited);
            continue;
        }

        std::exception_ptr failure;
        try {
            // The smaller limit wins: with 300,000,000 bytes already read, 102,653,184 of the
            // default budget remain, which is less than the cap for one original, so that becomes
            // the cap.
            PhotoResourceSnapshot resource = readOriginal(id, cache, std::min(remaining, options.originalByteCap), cancel);
            // The alias follows the position, not the number of reads, so a skipped second
            // position leaves TEST-001 followed by TEST-003. It replaces the identifier before the
            // resource is stored, so the engine and the guard receive only the alias.
            resource.assetID = alias(visited);
            resource.completeAssetEvidence.reset();
            state.verifiedBytes += resource.byteCount;
            countMetadata(resource.metadata, state);
            state.resources.push_back(std::move(resource));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            const ReadFailure sorted = sortReadFailure(failure);
            if (const Fatal* fatal = std::get_if<Fatal>(&sorted)) {
                // The position that ends the run is still published as visited, though it adds
                // neither an original nor a skip reason.
                publishProgress(visited);
                if (*fatal == Fatal::permissionDenied) fail(ReviewFailure::permissionDenied);
                // A cancellation reported by the library leaves as the same error type as one from
                // the token, so callers need only one case.
                throw CancellationError();
            }
            add(state.skipped, std::get<std::string_view>(sorted));
        }
        reportRead(visited);
        // Positions skipped before the read never get here: if position 10 is a video, no line is
        // written for it and the next chance is position 20.
        if (visited % 10 == 0) {
            standardError(progressLine(visited, static_cast<std::int64_t>(state.resources.size())));
        }
        publishProgress(visited);
    }

    // The loop checks only at the start of a position, so a cancellation or lost access during the
    // last read is noticed here, before the engine starts.
    throwIfCancelled(cancel);
    requireReadAccess();

    // The resources are not moved in, because the count check, the guard and the result still need
    // them.
    const PhotoScanSnapshot snapshot(state.resources, kNearSettings);
    PreviewReport report = previewReportFromJson(engine(snapshot, cache, cancel));
    report.validate();
    if (report.resourceCount != static_cast<std::int64_t>(state.resources.size())) {
        fail(ReviewFailure::engineRejected, "the report counts other originals than were read");
    }

    // Runs before any result is built: if the guard throws, nothing is published as completed and
    // no file is written.
    const std::string guard = ControlledCopyGuard::run(state.resources, cache, engine, cancel);
    progress(1.0);

    const BoundedSummary result = BoundedSummaries::countsOnlyResult(state, report, guard, client.authorizationLabel());
    client.publishSummary(result);
    BoundedSummaries::writeCountsOnlyResult(testDirectory, result);
    return report;
}

}  // namespace lumasift
