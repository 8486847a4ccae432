#pragma once
// The safety metadata of a synthetic original: favourite, edited, RAW and Live Photo known to be false,
// no albums, no location (known to be absent), the given capture date and size; title and keywords stay
// unknown, as a library read without the scripting reader leaves them. Pure; thread-safe.
#include <cstdint>
#include <string>

#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

inline PhotoSafetyMetadata syntheticMetadata(std::string captureDate, std::int64_t width, std::int64_t height) {
    PhotoSafetyMetadata metadata;
    metadata.knownFields = {"favorite", "edited", "raw", "livePhoto", "albums", "captureDate", "location", "dimensions"};
    metadata.favorite = false;
    metadata.edited = false;
    metadata.raw = false;
    metadata.livePhoto = false;
    metadata.albums = std::vector<std::string>{};
    metadata.captureDate = std::move(captureDate);
    metadata.width = width;
    metadata.height = height;
    return metadata;
}

}  // namespace lumasift
