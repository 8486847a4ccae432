/*
 * Adapts one photo library resource to the chunk source interface and carries the library's errors
 * through it as exceptions. An error given to the completion comes back out of the stream's read
 * unchanged, so isNetworkAccessRequired can recognise it there.
 */
#include "album_bridge/Reading/LocalPhotoChunks.h"

#include <stdexcept>

namespace lumasift {

// The base class is initialised before the member, so the message reads value before it is moved
// from.
PhotosRequestError::PhotosRequestError(photos::PhotosError value)
    : std::runtime_error(value.domain + " " + std::to_string(value.code)), error(std::move(value)) {}

bool isNetworkAccessRequired(const std::exception_ptr& error) {
    if (!error) return false;
    try {
        std::rethrow_exception(error);
    } catch (const PhotosRequestError& failure) {
        // Domain and code must both match.
        return failure.error.is(photos::kPhotosErrorDomain, photos::kErrorNetworkAccessRequired);
    } catch (...) {
        return false;
    }
}

LocalPhotoChunks::LocalPhotoChunks(std::shared_ptr<photos::PhotoLibrary> library, photos::AssetResource resource)
    : library_(std::move(library)), resource_(std::move(resource)) {
    // Checks the member, because the parameter has been moved from and is null by now.
    if (!library_) throw std::invalid_argument("LocalPhotoChunks needs a library");
}

std::int32_t LocalPhotoChunks::requestData(ChunkHandler onChunk, CompletionHandler onComplete) {
    photos::ResourceRequestOptions options;
    options.networkAccessAllowed = false;
    return library_->requestData(
        resource_, options, [onChunk = std::move(onChunk)](ByteView chunk) { onChunk(chunk); },
        [onComplete = std::move(onComplete)](std::optional<photos::PhotosError> error) {
            // A null exception_ptr is how the stream's finish recognises success.
            onComplete(error ? std::make_exception_ptr(PhotosRequestError(std::move(*error))) : nullptr);
        });
}

void LocalPhotoChunks::cancelRequest(std::int32_t requestID) { library_->cancelDataRequest(requestID); }

}  // namespace lumasift
