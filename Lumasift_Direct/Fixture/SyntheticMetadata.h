#pragma once
// The safety metadata of a synthetic original: favourite, edited, RAW and Live Photo known to be false,
// no albums, no location (known to be absent), the given capture date and size; title and keywords stay
// unknown, as a library read without the scripting reader leaves them. Pure; thread-safe.
#include <cstdint>
#include <string>

#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

inline PhotoSafetyMetadata syntheticMetadata(std::string captureDate, std::int64_t width, std::int64_t height) {
    return syntheticSafetyMetadata(width, height, std::move(captureDate));
}

}  // namespace lumasift
