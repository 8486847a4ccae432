#include "StoreCore/Review/ComparisonImage.h"

namespace lumasift {

template <>
const char* failureName<ComparisonImageError>(ComparisonImageError code) {
    switch (code) {
        case ComparisonImageError::unavailable: return "unavailable";
        case ComparisonImageError::budgetExceeded: return "budgetExceeded";
        case ComparisonImageError::invalidImage: return "invalidImage";
    }
    return "failure";
}

ComparisonImage ComparisonImage::make(ComparisonBitmap image, std::int64_t sourceWidth, std::int64_t sourceHeight,
                                      const ComparisonImageLimits& limits) {
    // Divisions instead of products so that no size can overflow the check.
    bool fits = sourceWidth >= 1 && sourceHeight >= 1 && sourceWidth <= limits.maximumSourcePixels / sourceHeight &&
                image.width >= 1 && image.width <= limits.maximumDimension && image.height >= 1 &&
                image.height <= limits.maximumDimension && image.bytesPerRow <= limits.maximumDecodedBytes / image.height;
    if (!fits) fail(ComparisonImageError::budgetExceeded);
    return ComparisonImage{std::move(image), sourceWidth, sourceHeight};
}

}  // namespace lumasift
