/*
 * Turns encoded image data into a bitmap of limited size, paired with the displayed size of its
 * source. The checks in decode go from cheap to costly: data length, stated dimensions, then the
 * decode itself. The result still passes through make, which tests the actual bitmap against the
 * limits.
 */
#include "StoreCore/Review/ComparisonImage.h"

#include <algorithm>
#include <utility>

#include "platform/imaging/ImageDecoding.h"

namespace lumasift {

template <>
const char* failureName<ComparisonImageError>(ComparisonImageError code) {
    switch (code) {
        case ComparisonImageError::unavailable: return "unavailable";
        case ComparisonImageError::budgetExceeded: return "budgetExceeded";
        case ComparisonImageError::invalidImage: return "invalidImage";
    }
    // Reached only by a value outside the enumeration.
    return "failure";
}

// The tests for sides of at least 1 come before the divisions and short-circuit, so a zero never
// becomes a divisor. With a limit of 100,000,000 pixels and a height of 3000, the width may be at
// most 33,333.
ComparisonImage ComparisonImage::make(ComparisonBitmap image, std::int64_t sourceWidth, std::int64_t sourceHeight,
                                      const ComparisonImageLimits& limits) {
    // Divisions instead of products so that no size can overflow the check.
    bool fits = sourceWidth >= 1 && sourceHeight >= 1 && sourceWidth <= limits.maximumSourcePixels / sourceHeight &&
                image.width >= 1 && image.width <= limits.maximumDimension && image.height >= 1 &&
                image.height <= limits.maximumDimension && image.bytesPerRow <= limits.maximumDecodedBytes / image.height;
    if (!fits) fail(ComparisonImageError::budgetExceeded);
    return ComparisonImage{std::move(image), sourceWidth, sourceHeight};
}

ComparisonImage ComparisonImage::decode(ByteView encoded, const ComparisonImageLimits& limits, std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    // A negative limit counts as 0; cast directly to unsigned it would become enormous and let
    // everything through.
    if (static_cast<std::uint64_t>(encoded.size()) >
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, limits.maximumEncodedBytes))) {
        fail(ComparisonImageError::budgetExceeded, "encoded data over the limit");
    }
    imaging::ImageProperties properties;
    imaging::RgbaBitmap decoded;
    // The handler translates only the imaging library's failures; the pixel-limit failure raised
    // inside the block has another type and passes through as it is.
    try {
        properties = imaging::readImageProperties(encoded);
        // The sides are still as stored here, but a quarter turn does not change their product.
        if (properties.pixelWidth > limits.maximumSourcePixels / properties.pixelHeight) {
            fail(ComparisonImageError::budgetExceeded, "source over the pixel limit");
        }
        decoded = imaging::decodeThumbnail(encoded, limits.maximumDimension, limits.maximumSourcePixels, stop);
    } catch (const Failure<imaging::ImageDecodeError>& failure) {
        fail(failure.code() == imaging::ImageDecodeError::budgetExceeded ? ComparisonImageError::budgetExceeded
                                                                         : ComparisonImageError::invalidImage,
             failure.detail());
    }
    // Catches a stop that arrived during the decode, so a finished but unwanted bitmap is dropped.
    if (stop.stop_requested()) throw CancellationError();
    std::int64_t sourceWidth = properties.pixelWidth;
    std::int64_t sourceHeight = properties.pixelHeight;
    // A quarter turn shows the source with its sides traded.
    if (imaging::swapsSides(properties.orientation)) std::swap(sourceWidth, sourceHeight);
    ComparisonBitmap bitmap{decoded.width, decoded.height, decoded.bytesPerRow, std::move(decoded.pixels)};
    return make(std::move(bitmap), sourceWidth, sourceHeight, limits);
}

}  // namespace lumasift
