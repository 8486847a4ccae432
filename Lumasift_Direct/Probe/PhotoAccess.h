#pragma once
// The store feasibility probe's model: asks for read-write photo library access, takes a read-only
// preview of the library (counts over at most its first 100 visible assets), reads one local original
// while hashing it with SHA-256, and after each step records what happened in "photos-validation.json"
// in the probe's folder below Application Support. It never changes the library, never lets an original
// come over the network, and keeps no photo bytes: the one original it reads is only counted and hashed.
//
// Validation file: one JSON object, pretty-printed with sorted keys, replaced whole by each step (nothing
// is merged with an earlier file); its three shapes are in PhotoAccess.cpp. "photosAuthorization" is the
// library's raw read-write authorization value; access counts as granted for authorized (3) and
// limited (4) only.
//
// Ownership: held by a shared_ptr (create()); the library's callbacks hold the model weakly, so a model
// dropped meanwhile simply receives nothing, and hold the main executor strongly, so a late callback never
// posts to one that is gone. Each read keeps its own hasher and counter.
// Thread rules: main thread only. The library answers on threads of its own; those callbacks touch only
// their own read's state and post the rest to the main executor.
// Errors: none reach the caller; outcomes are the published texts and the validation file, whose own
// write failures are ignored.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/core/ChangeSignal.h"

namespace lumasift {

namespace concurrency {
class MainExecutor;
}
namespace photos {
class PhotoLibrary;
}

struct PhotoPreview {
    std::int64_t count = 0;             // visible assets (hidden excluded; photos and videos alike)
    std::int64_t sampledAssets = 0;     // the first 100 of them, or all when fewer
    std::int64_t favoriteCount = 0;     // of the sample
    std::int64_t editedCount = 0;       // of the sample: assets with adjustments
    std::int64_t livePhotoCount = 0;    // of the sample
    std::int64_t rawResourceCount = 0;  // resources of the sample whose known type conforms to RAW
    bool metadataIncomplete = true;     // album membership and resource availability are not read

    friend bool operator==(const PhotoPreview&, const PhotoPreview&) = default;
};

// The keyed forms over the seven fields. from_json throws nlohmann's errors for a missing or mistyped key.
void to_json(nlohmann::json& out, const PhotoPreview& preview);
void from_json(const nlohmann::json& in, PhotoPreview& preview);

class PhotoAccess : public std::enable_shared_from_this<PhotoAccess> {
    struct Private {};

public:
    static constexpr char kInitialStatus[] = "Photos permission has not been requested.";
    static constexpr char kInitialResourceSummary[] = "No original resource has been read.";
    static constexpr char kValidationFileName[] = "photos-validation.json";
    static constexpr std::int64_t kSampleLimit = 100;

    // library: none means photos::sharedPhotoLibrary() at every use; folder: none means the probe's folder,
    // Application Support then "LumasiftStoreProbe". Touches neither the library nor files.
    static std::shared_ptr<PhotoAccess> create(std::shared_ptr<concurrency::MainExecutor> main,
                                               std::shared_ptr<photos::PhotoLibrary> library = nullptr,
                                               std::optional<std::filesystem::path> folder = std::nullopt);
    PhotoAccess(Private, std::shared_ptr<concurrency::MainExecutor> main, std::shared_ptr<photos::PhotoLibrary> library,
                std::filesystem::path folder);
    PhotoAccess(const PhotoAccess&) = delete;
    PhotoAccess& operator=(const PhotoAccess&) = delete;

    // Application Support, then "LumasiftStoreProbe".
    static std::filesystem::path probeFolder();

    const std::string& status() const { return status_; }
    const std::optional<PhotoPreview>& preview() const { return preview_; }
    const std::string& resourceSummary() const { return resourceSummary_; }
    const std::filesystem::path& validationFile() const { return validationFile_; }
    // Announces each change of the three published values.
    ChangeSignal& changed() { return changed_; }

    // Starts the access request and returns at once; the answer arrives later on the main thread: with
    // access the preview runs, without it the preview is cleared and the refusal recorded.
    void requestAccess();
    // Synchronous: without access only the status changes; with it the counts are published and recorded.
    void loadPreview();
    // Starts reading the first visible image's original and returns at once; the outcome arrives later
    // on the main thread.
    void readOneOriginal();
    // Replaces the validation file with the object, pretty-printed with sorted keys, written atomically.
    // Every failure is ignored.
    void writeValidation(const nlohmann::json& object);

private:
    std::shared_ptr<photos::PhotoLibrary> library() const;
    int authorizationValue() const;
    void answered(int status);
    void readFinished(bool succeeded, std::int64_t bytes, const std::string& digest);
    void publish();

    std::shared_ptr<concurrency::MainExecutor> main_;
    std::shared_ptr<photos::PhotoLibrary> library_;
    std::filesystem::path folder_;
    std::filesystem::path validationFile_;
    std::string status_ = kInitialStatus;
    std::optional<PhotoPreview> preview_;
    std::string resourceSummary_ = kInitialResourceSummary;
    ChangeSignal changed_;
};

// Authorized (3) or limited (4).
bool photosAccessGranted(int authorization);

}  // namespace lumasift
