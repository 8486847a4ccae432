#pragma once
// The album bridge's chunk source over one library resource: reads with network access off, so an
// original that is only in the cloud fails instead of being downloaded. Thread-safe; the library calls
// back on its own threads.
#include <memory>

#include "album_bridge/Reading/LocalOriginalStream.h"
#include "platform/photos/PhotoLibrary.h"

namespace lumasift {

// A data request's completion error as an exception: the library's domain and code, unchanged.
struct PhotosRequestError : std::runtime_error {
    explicit PhotosRequestError(photos::PhotosError error);
    photos::PhotosError error;
};

// Whether an error (as caught) is the library's "network access required" error.
bool isNetworkAccessRequired(const std::exception_ptr& error);

class LocalPhotoChunks : public OriginalChunkSource {
public:
    LocalPhotoChunks(std::shared_ptr<photos::PhotoLibrary> library, photos::AssetResource resource);
    std::int32_t requestData(ChunkHandler onChunk, CompletionHandler onComplete) override;
    void cancelRequest(std::int32_t requestID) override;

    const photos::AssetResource& resource() const { return resource_; }

private:
    std::shared_ptr<photos::PhotoLibrary> library_;
    photos::AssetResource resource_;
};

}  // namespace lumasift
