#pragma once
// A decoded image for the full-image comparison with the size of the source it was made from. The
// checked constructor is the one way in, so no image past the comparison limits is ever held.
// Plain value; thread-safe.
#include <cstdint>
#include <stop_token>

#include "platform/core/Bytes.h"
#include "StoreCore/LiveSession/LibrarySource.h"

namespace lumasift {

template <>
const char* failureName<ComparisonImageError>(ComparisonImageError code);

// A decoded bitmap: rows of bytesPerRow bytes, height rows (8-bit RGBA unless the producer says otherwise).
struct ComparisonBitmap {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    Bytes pixels;
    bool operator==(const ComparisonBitmap&) const = default;
};

struct ComparisonImage {
    ComparisonBitmap image;
    std::int64_t sourceWidth = 0;  // the full source as displayed, after orientation
    std::int64_t sourceHeight = 0;

    // Source sides at least 1 with width <= maximumSourcePixels / height; image sides 1...maximumDimension;
    // bytesPerRow <= maximumDecodedBytes / height. Else Failure<ComparisonImageError>(budgetExceeded) and the
    // bitmap is released. maximumEncodedBytes plays no part here.
    static ComparisonImage make(ComparisonBitmap image, std::int64_t sourceWidth, std::int64_t sourceHeight,
                                const ComparisonImageLimits& limits);

    // Decodes encoded image data (JPEG, PNG, HEIF, WebP) into an image of at most maximumDimension a side
    // with the EXIF orientation applied. budgetExceeded for data over maximumEncodedBytes and for a
    // stated size over maximumSourcePixels, both before anything is decoded, and for a result past the
    // checked constructor's limits; invalidImage for data that is no readable image; CancellationError
    // when stop is set before or after the decode.
    static ComparisonImage decode(ByteView encoded, const ComparisonImageLimits& limits, std::stop_token stop = {});
};

}  // namespace lumasift
