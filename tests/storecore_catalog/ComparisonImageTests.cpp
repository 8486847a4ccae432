// The checked constructor of a comparison image against the standard limits.
#include <gtest/gtest.h>

#include "StoreCore/Review/ComparisonImage.h"

namespace lumasift {
namespace {

// Runs a table of bitmap and source sizes through ComparisonImage::make under the standard limits.
// An accepted case must return an image carrying the source width it was given. A refused one must
// throw budgetExceeded, whether a size is too large or zero.
TEST(ComparisonImageLimitsCheck, SizesAtTheLimitsPassAndOnePastFails) {
    struct Case {
        const char* name;
        std::int64_t width, height, bytesPerRow, sourceWidth, sourceHeight;
        bool accepted;
    };
    // The first row declares 8192 × 2048 = 16,777,216 decoded bytes, and one more byte per row
    // adds 2048 and must fail. INT64_MAX × 2 does not fit in 64 bits, so a wrapped product could
    // pass for a small one.
    const Case cases[] = {
        {"at every limit", 2048, 2048, 8192, 10000, 10000, true},
        {"decoded bytes over", 2048, 2048, 8193, 100, 100, false},
        {"side over", 2049, 10, 8192, 100, 100, false},
        {"no width", 0, 10, 0, 100, 100, false},
        {"source pixels over", 100, 100, 400, 10001, 10000, false},
        {"no source", 100, 100, 400, 0, 100, false},
        {"huge source cannot overflow", 100, 100, 400, INT64_MAX, 2, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComparisonBitmap bitmap{c.width, c.height, c.bytesPerRow, {}};
        if (c.accepted) {
            ComparisonImage image =
                ComparisonImage::make(bitmap, c.sourceWidth, c.sourceHeight, ComparisonImageLimits::standard());
            EXPECT_EQ(image.sourceWidth, c.sourceWidth);
            continue;
        }
        try {
            ComparisonImage::make(bitmap, c.sourceWidth, c.sourceHeight, ComparisonImageLimits::standard());
            ADD_FAILURE() << "accepted";
        } catch (const Failure<ComparisonImageError>& failure) {
            EXPECT_EQ(failure.code(), ComparisonImageError::budgetExceeded);
        }
    }
}

}  // namespace
}  // namespace lumasift
