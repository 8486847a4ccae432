/*
 * Turns the photo library's answers into three published values, the status, the preview and the
 * original's summary, and records outcomes in one validation file. The usual path is
 * requestAccess(), whose answer leads to loadPreview(), and then readOneOriginal(); the last two
 * check the authorization themselves, so neither relies on that order. What comes back on a
 * library thread is reduced to plain values and posted to the main executor, where answered() and
 * readFinished() change the state. Listeners are notified after the values are set and before the
 * file is written.
 */
#include "Lumasift_Direct/Probe/PhotoAccess.h"

#include <utility>

#include "Lumasift_Direct/Library/UniformTypes.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/core/Crypto.h"
#include "platform/core/Paths.h"
#include "platform/core/ProgrammingError.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

using Json = nlohmann::json;

constexpr char kDeniedStatus[] = "Photos access denied or restricted. No scan performed.";
constexpr char kAllowFirstStatus[] = "Allow Photos access first.";
constexpr char kPreviewStatus[] =
    "Read-only public PhotoKit preview. Album membership and resource availability still need validation.";
constexpr char kAccessRequired[] = "Photos access is required.";
constexpr char kNoOriginal[] = "No photo original is available.";
constexpr char kReading[] = "Reading one local original, without uploading or enabling iCloud downloads…";
// Shown for any read error; the error itself is neither published nor recorded.
constexpr char kReadFailed[] = "Local original unavailable. No result used; no iCloud download requested.";

// The validation file is a few hundred bytes; anything near this cap is not ours.
constexpr std::int64_t kValidationCap = 64 * 1024;

// What one read accumulates on the library's thread: chunks and the completion come one after another.
struct OriginalRead {
    crypto::Sha256 hasher;
    std::int64_t bytes = 0;
};

bool isImage(const photos::Asset& asset) { return asset.mediaType == photos::MediaType::image; }

}  // namespace

void to_json(Json& out, const PhotoPreview& preview) {
    out = Json{{"count", preview.count},
               {"sampledAssets", preview.sampledAssets},
               {"favoriteCount", preview.favoriteCount},
               {"editedCount", preview.editedCount},
               {"livePhotoCount", preview.livePhotoCount},
               {"rawResourceCount", preview.rawResourceCount},
               {"metadataIncomplete", preview.metadataIncomplete}};
}

// Fields are filled one after another, so a throw on a late key leaves the earlier ones already
// overwritten; a caller that must keep its old value parses into a fresh object.
void from_json(const Json& in, PhotoPreview& preview) {
    in.at("count").get_to(preview.count);
    in.at("sampledAssets").get_to(preview.sampledAssets);
    in.at("favoriteCount").get_to(preview.favoriteCount);
    in.at("editedCount").get_to(preview.editedCount);
    in.at("livePhotoCount").get_to(preview.livePhotoCount);
    in.at("rawResourceCount").get_to(preview.rawResourceCount);
    preview.metadataIncomplete = in.at("metadataIncomplete").get<bool>();
}

bool photosAccessGranted(int authorization) {
    return authorization == static_cast<int>(photos::AuthorizationStatus::authorized) ||
           authorization == static_cast<int>(photos::AuthorizationStatus::limited);
}

// weak_from_this() works only on an object held by a shared_ptr, and make_shared needs a public
// constructor; the private tag type marks that constructor as meant for this function.
std::shared_ptr<PhotoAccess> PhotoAccess::create(std::shared_ptr<concurrency::MainExecutor> main,
                                                 std::shared_ptr<photos::PhotoLibrary> library,
                                                 std::optional<std::filesystem::path> folder) {
    return std::make_shared<PhotoAccess>(Private{}, std::move(main), std::move(library), folder ? *folder : probeFolder());
}

// validationFile_ is built from the member folder_, not from the moved-from parameter, so folder_
// must stay declared before it in the class.
PhotoAccess::PhotoAccess(Private, std::shared_ptr<concurrency::MainExecutor> main,
                         std::shared_ptr<photos::PhotoLibrary> library, std::filesystem::path folder)
    : main_(std::move(main)),
      library_(std::move(library)),
      folder_(std::move(folder)),
      validationFile_(folder_ / kValidationFileName) {}

std::filesystem::path PhotoAccess::probeFolder() { return paths::applicationSupport() / "LumasiftStoreProbe"; }

std::shared_ptr<photos::PhotoLibrary> PhotoAccess::library() const {
    return library_ ? library_ : photos::sharedPhotoLibrary();
}

int PhotoAccess::authorizationValue() const {
    return static_cast<int>(library()->authorizationStatus(photos::AccessLevel::readWrite));
}

void PhotoAccess::publish() { changed_.notify(); }

void PhotoAccess::requestAccess() {
    std::weak_ptr<PhotoAccess> weak = weak_from_this();
    std::shared_ptr<concurrency::MainExecutor> main = main_;
    // The answer comes on the library's thread; only the main thread continues the flow.
    library()->requestAuthorization(photos::AccessLevel::readWrite, [weak, main](photos::AuthorizationStatus status) {
        // The weak pointer is locked in the posted task, not in the callback, so the model is
        // touched on the main thread, and also destroyed there if this turns out to be the last
        // reference.
        main->post([weak, status] {
            if (auto self = weak.lock()) self->answered(static_cast<int>(status));
        });
    });
}

// A granted status is not carried on: loadPreview() asks the library again, so access withdrawn in
// between ends in the allow-first text.
void PhotoAccess::answered(int status) {
    if (photosAccessGranted(status)) {
        loadPreview();
        return;
    }
    // Cleared before publish(), so listeners do not see the refusal beside counts from an earlier
    // grant.
    preview_.reset();
    status_ = kDeniedStatus;
    publish();
    writeValidation(Json{{"photosAuthorization", status}, {"readPerformed", false}});
}

// Without access the earlier preview and the validation file both stay as they were. With it the
// counts gather in a local value that is assigned to preview_ once the sample is done, so no
// half-counted preview is published.
void PhotoAccess::loadPreview() {
    // Held for the whole call, so the fetch and the resource lookups go to the same library, which
    // stays alive until they end.
    const std::shared_ptr<photos::PhotoLibrary> library = this->library();
    if (!photosAccessGranted(authorizationValue())) {
        status_ = kAllowFirstStatus;
        publish();
        return;
    }
    // Hidden assets excluded, no media type filter, the fetch's own order; only the sample is ever read.
    photos::AssetFetchPages fetch = library->fetchAssetPages(photos::FetchOptions{});
    PhotoPreview preview;
    // The total comes from the fetch, the other counts from one page: a library of 250 visible
    // assets gives count 250 and sampledAssets 100, one of 40 gives 40 and 40.
    preview.count = static_cast<std::int64_t>(fetch.count());
    for (const photos::Asset& asset : fetch.next(kSampleLimit)) {
        ++preview.sampledAssets;
        if (asset.isFavorite) ++preview.favoriteCount;
        if (asset.hasAdjustments) ++preview.editedCount;
        if ((asset.mediaSubtypes & photos::kSubtypePhotoLive) != 0) ++preview.livePhotoCount;
        for (const photos::AssetResource& resource : library->assetResources(asset)) {
            // A type no table knows is skipped, not guessed.
            const std::optional<UniformType> type = uniformType(resource.uniformTypeIdentifier);
            // Counts resources, not assets: an asset with two RAW resources adds 2.
            if (type && type->conformsToRawImage) ++preview.rawResourceCount;
        }
    }
    fetch.close();
    preview_ = preview;
    status_ = kPreviewStatus;
    publish();
    // originalReadPerformed is false here even after an earlier read, because this object replaces
    // the file that recorded it.
    writeValidation(Json{{"photosAuthorization", authorizationValue()},
                         {"readPerformed", true},
                         {"visibleAssets", preview.count},
                         {"sampledAssets", preview.sampledAssets},
                         {"favoriteCount", preview.favoriteCount},
                         {"editedCount", preview.editedCount},
                         {"livePhotoCount", preview.livePhotoCount},
                         {"rawResourceCount", preview.rawResourceCount},
                         {"metadataIncomplete", true},
                         {"originalReadPerformed", false}});
}

// Works in three stages: find the first image, find its photo resource, request the data. Stopping
// in either of the first two, or for lack of access, publishes a text but leaves the validation
// file alone.
void PhotoAccess::readOneOriginal() {
    const std::shared_ptr<photos::PhotoLibrary> library = this->library();
    if (!photosAccessGranted(authorizationValue())) {
        resourceSummary_ = kAccessRequired;
        publish();
        return;
    }
    // The first visible image in the fetch's own order; videos and other assets are passed over.
    std::optional<photos::Asset> first;
    photos::AssetFetchPages fetch = library->fetchAssetPages(photos::FetchOptions{});
    // Walks as many pages as it takes: an image at position 130 is found on the second page of
    // 100. An empty page means the end of the library, and first then stays unset.
    for (auto page = fetch.next(kSampleLimit); !first && !page.empty(); page = fetch.next(kSampleLimit)) {
        for (const photos::Asset& asset : page) {
            if (isImage(asset)) {
                first = asset;
                break;
            }
        }
    }
    fetch.close();
    std::optional<photos::AssetResource> original;
    if (first) {
        for (const photos::AssetResource& resource : library->assetResources(*first)) {
            // Only this one image is tried: if it has no resource of type photo, the outcome is
            // the no-original text even when later images have one.
            if (resource.type == photos::ResourceType::photo) {
                original = resource;
                break;
            }
        }
    }
    if (!original) {
        resourceSummary_ = kNoOriginal;
        publish();
        return;
    }
    // Published before the request goes out, so that the outcome posted later replaces this text
    // and not the reverse.
    resourceSummary_ = kReading;
    publish();

    // Owned by the two callbacks together, so it outlives this function and does not depend on the
    // model. A second call during a running read gets its own state, so their bytes do not mix;
    // the summary then shows whichever finishes last.
    auto read = std::make_shared<OriginalRead>();
    std::weak_ptr<PhotoAccess> weak = weak_from_this();
    std::shared_ptr<concurrency::MainExecutor> main = main_;
    photos::ResourceRequestOptions options;
    options.networkAccessAllowed = false;  // an original that is not on this device fails instead
    library->requestData(
        *original, options,
        [read](ByteView chunk) {
            read->hasher.update(chunk);
            read->bytes += static_cast<std::int64_t>(chunk.size());
        },
        [read, weak, main](std::optional<photos::PhotosError> error) {
            // The digest is finished also for a failed read; only a success shows it.
            const std::string digest = hexLower(read->hasher.finish());
            const bool succeeded = !error.has_value();
            const std::int64_t bytes = read->bytes;
            // Copies of the finished values go into the task, so the main thread does not reach
            // into the read's state.
            main->post([weak, succeeded, bytes, digest] {
                if (auto self = weak.lock()) self->readFinished(succeeded, bytes, digest);
            });
        });
}

// On failure the digest is dropped but the byte count is still recorded: a read that breaks off
// after 4096 bytes writes originalReadPerformed false and originalBytesRead 4096. The digest
// appears in the summary only, not in the file.
void PhotoAccess::readFinished(bool succeeded, std::int64_t bytes, const std::string& digest) {
    resourceSummary_ = succeeded ? "Original read: " + std::to_string(bytes) + " bytes; SHA-256 " + digest : kReadFailed;
    publish();
    writeValidation(Json{{"photosAuthorization", authorizationValue()},
                         {"originalReadPerformed", succeeded},
                         {"originalBytesRead", bytes},
                         {"icloudDownloadsAllowed", false},
                         {"libraryModified", false},
                         {"metadataIncomplete", true}});
}

void PhotoAccess::writeValidation(const Json& object) {
    // A folder that cannot be made is left to the write, which then fails quietly too.
    paths::makeDirectories(folder_);
    std::string text;
    try {
        // dump() throws on strings that are not valid UTF-8; the return below then leaves the
        // previous file untouched. The JSON library's default object is a sorted map, which is
        // what orders the keys.
        text = object.dump(2);
    } catch (const std::exception&) {
        return;
    }
    text += '\n';
    try {
        writeAtomically(folder_, validationFile_, kValidationCap, {}, asBytes(text));
    } catch (...) {
        // Called inside the handler, while the caught exception is still current. An exception it
        // does not throw on is dropped here.
        rethrowProgrammingError();
    }
}

}  // namespace lumasift
