// Comparison images: the checked constructor's limits and the decoder (encoded size, pixel budget from
// the header, EXIF orientation, reduction to the largest side). Images are generated here; sizes and
// colours are worked out by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stop_token>
#include <vector>

#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/imaging/ImageDecoding.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "tests/support/FailureOf.h"

// The HEVC encoder that makes the HEIC test image keeps a few allocations for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

namespace lumasift {
namespace {

using engine::synth::RgbImage;
using lumasift::testing::failureOf;

const ComparisonImageLimits kStandard = ComparisonImageLimits::standard();

TEST(ComparisonImage, StandardLimits) {
    EXPECT_EQ(kStandard, (ComparisonImageLimits{33'554'432, 100'000'000, 2048, 16'777'216}));
}

TEST(ComparisonImage, CheckedConstructorRefusesEverySizeOverItsLimits) {
    struct Case {
        std::int64_t sourceWidth, sourceHeight, width, height, bytesPerRow;
        bool accepted;
    };
    const Case cases[] = {
        {10'000, 10'000, 2048, 2048, 8192, true},   // 100,000,000 source pixels; 2048 × 8192 = 16 MiB
        {10'000, 10'001, 2048, 2048, 8192, false},  // one source row too many
        {2048, 2048, 2048, 2048, 16'384, false},    // 8 bytes a pixel: 32 MiB decoded
        {0, 100, 1, 1, 4, false},
        {100, 0, 1, 1, 4, false},
        {100, 100, 0, 1, 4, false},
        {100, 100, 2049, 1, 8196, false},
        {100, 100, 1, 2049, 4, false},
        {1, 1, 1, 1, 4, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sourceWidth) + "x" + std::to_string(c.sourceHeight) + " image " +
                     std::to_string(c.width) + "x" + std::to_string(c.height) + " row " + std::to_string(c.bytesPerRow));
        ComparisonBitmap bitmap{c.width, c.height, c.bytesPerRow, {}};
        if (c.accepted) {
            ComparisonImage image = ComparisonImage::make(bitmap, c.sourceWidth, c.sourceHeight, kStandard);
            EXPECT_EQ(image.sourceWidth, c.sourceWidth);
            EXPECT_EQ(image.sourceHeight, c.sourceHeight);
        } else {
            EXPECT_EQ(failureOf<ComparisonImageError>(
                          [&] { ComparisonImage::make(bitmap, c.sourceWidth, c.sourceHeight, kStandard); }),
                      ComparisonImageError::budgetExceeded);
        }
    }
}

// Four quadrants of distinct colours, as the picture is meant to be seen.
RgbImage quadrants(int width, int height) {
    static const std::uint8_t colours[4][3] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}, {230, 230, 20}};
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int quadrant = (y < height / 2 ? 0 : 2) + (x < width / 2 ? 0 : 1);
            std::copy(colours[quadrant], colours[quadrant] + 3, image.at(x, y));
        }
    }
    return image;
}

void expectColour(const ComparisonBitmap& bitmap, std::int64_t x, std::int64_t y, const std::uint8_t* rgb) {
    const std::uint8_t* p = bitmap.pixels.data() + y * bitmap.bytesPerRow + x * 4;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(p[c], rgb[c], 24) << "channel " << c << " at " << x << "," << y;
}

TEST(ComparisonImage, DecodeAppliesTheExifOrientationToPixelsAndSourceSize) {
    // The picture as shown is 300 wide and 400 tall under a quarter turn, 400 × 300 otherwise; the
    // stored file holds it turned back, as a camera writes it.
    struct Case {
        int orientation;
        bool png;
        std::int64_t shownWidth, shownHeight;
    };
    const Case cases[] = {{1, false, 400, 300}, {3, false, 400, 300}, {6, false, 300, 400}, {8, false, 300, 400},
                          {2, true, 400, 300},  {5, true, 300, 400},  {7, false, 300, 400}, {4, true, 400, 300}};
    for (const Case& c : cases) {
        SCOPED_TRACE("orientation " + std::to_string(c.orientation) + (c.png ? " PNG" : " JPEG"));
        const RgbImage shown = quadrants(static_cast<int>(c.shownWidth), static_cast<int>(c.shownHeight));
        const RgbImage stored = engine::synth::storedForOrientation(shown, c.orientation);
        const Bytes encoded = c.png ? engine::synth::encodePng(stored, false, c.orientation)
                                    : engine::synth::encodeJpeg(stored, 95, c.orientation);
        ComparisonImage image = ComparisonImage::decode(encoded, kStandard);
        EXPECT_EQ(image.sourceWidth, c.shownWidth);
        EXPECT_EQ(image.sourceHeight, c.shownHeight);
        ASSERT_EQ(image.image.width, c.shownWidth);
        ASSERT_EQ(image.image.height, c.shownHeight);
        // The centre of each quadrant of the picture as shown.
        const std::int64_t w = c.shownWidth, h = c.shownHeight;
        expectColour(image.image, w / 4, h / 4, shown.at(static_cast<int>(w / 4), static_cast<int>(h / 4)));
        expectColour(image.image, 3 * w / 4, h / 4, shown.at(static_cast<int>(3 * w / 4), static_cast<int>(h / 4)));
        expectColour(image.image, w / 4, 3 * h / 4, shown.at(static_cast<int>(w / 4), static_cast<int>(3 * h / 4)));
        expectColour(image.image, 3 * w / 4, 3 * h / 4,
                     shown.at(static_cast<int>(3 * w / 4), static_cast<int>(3 * h / 4)));
    }
}

TEST(ComparisonImage, DecodeReducesToTheLargestSideAndKeepsTheSourceSize) {
    struct Case {
        const char* name;
        Bytes encoded;
        std::int64_t width, height, sourceWidth, sourceHeight;
    };
    // 2048 × 1000 / 3000 = 682.7, rounded to 683; 2048 × 1500 / 5000 = 614.4, rounded to 614.
    std::vector<Case> cases;
    cases.push_back({"PNG 3000 x 1000", engine::synth::encodeFlatPng(3000, 1000, 8, 2), 2048, 683, 3000, 1000});
    cases.push_back({"JPEG 1500 x 5000", engine::synth::encodeJpeg(quadrants(1500, 5000), 80), 614, 2048, 1500, 5000});
    cases.push_back({"WebP 2500 x 100", engine::synth::encodeWebp(quadrants(2500, 100), 80), 2048, 82, 2500, 100});
    cases.push_back({"JPEG 2048 x 10", engine::synth::encodeJpeg(quadrants(2048, 10), 80), 2048, 10, 2048, 10});
    if (engine::synth::heifEncoderAvailable()) {
        cases.push_back(
            {"HEIC 64 x 48 turned", engine::synth::encodeHeic(quadrants(64, 48), 80, 0, true, 6), 48, 64, 48, 64});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ComparisonImage image = ComparisonImage::decode(c.encoded, kStandard);
        EXPECT_EQ(image.image.width, c.width);
        EXPECT_EQ(image.image.height, c.height);
        EXPECT_EQ(image.image.bytesPerRow, c.width * 4);
        EXPECT_EQ(static_cast<std::int64_t>(image.image.pixels.size()), c.width * 4 * c.height);
        EXPECT_EQ(image.sourceWidth, c.sourceWidth);
        EXPECT_EQ(image.sourceHeight, c.sourceHeight);
    }
}

// A small baseline JPEG whose frame header is rewritten to state another size; the image data stays
// that of the small picture.
Bytes jpegStating(std::uint16_t width, std::uint16_t height) {
    Bytes jpeg = engine::synth::encodeJpeg(quadrants(16, 16), 90);
    for (std::size_t i = 2; i + 9 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0) {
            jpeg[i + 5] = static_cast<std::uint8_t>(height >> 8);
            jpeg[i + 6] = static_cast<std::uint8_t>(height & 0xFF);
            jpeg[i + 7] = static_cast<std::uint8_t>(width >> 8);
            jpeg[i + 8] = static_cast<std::uint8_t>(width & 0xFF);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no baseline frame header";
    return jpeg;
}

TEST(ComparisonImage, DecodeRefusesBeforeDecodingWhatItsLimitsRefuse) {
    // 10,000 × 10,000 is within the pixel budget, so the decoder starts and finds the data missing;
    // one more row is refused from the header alone.
    EXPECT_EQ(failureOf<ComparisonImageError>([] { ComparisonImage::decode(jpegStating(10'000, 10'000), kStandard); }),
              ComparisonImageError::invalidImage);
    EXPECT_EQ(failureOf<ComparisonImageError>([] { ComparisonImage::decode(jpegStating(10'000, 10'001), kStandard); }),
              ComparisonImageError::budgetExceeded);
    EXPECT_EQ(failureOf<ComparisonImageError>([] { ComparisonImage::decode(jpegStating(10'001, 10'000), kStandard); }),
              ComparisonImageError::budgetExceeded);

    // Encoded data of exactly 32 MiB is decoded (a JPEG ends at its last scanline; the rest is never
    // read); one byte more is refused unread.
    Bytes padded = engine::synth::encodeJpeg(quadrants(32, 32), 90);
    padded.resize(33'554'432, 0);
    EXPECT_EQ(ComparisonImage::decode(padded, kStandard).sourceWidth, 32);
    padded.push_back(0);
    EXPECT_EQ(failureOf<ComparisonImageError>([&] { ComparisonImage::decode(padded, kStandard); }),
              ComparisonImageError::budgetExceeded);

    // A decoded bitmap over the byte budget: 64 × 64 at 4 bytes a pixel is 16,384 bytes.
    ComparisonImageLimits small = kStandard;
    small.maximumDecodedBytes = 16'383;
    const Bytes square = engine::synth::encodeJpeg(quadrants(64, 64), 90);
    EXPECT_EQ(failureOf<ComparisonImageError>([&] { ComparisonImage::decode(square, small); }),
              ComparisonImageError::budgetExceeded);
    small.maximumDecodedBytes = 16'384;
    EXPECT_EQ(ComparisonImage::decode(square, small).image.width, 64);
}

TEST(ComparisonImage, DecodeRefusesWhatIsNoImageAndStopsWhenCancelled) {
    const Bytes text = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    EXPECT_EQ(failureOf<ComparisonImageError>([&] { ComparisonImage::decode(text, kStandard); }),
              ComparisonImageError::invalidImage);
    EXPECT_EQ(failureOf<ComparisonImageError>([] { ComparisonImage::decode(Bytes{}, kStandard); }),
              ComparisonImageError::invalidImage);
    Bytes truncated = engine::synth::encodeJpeg(quadrants(64, 64), 90);
    truncated.resize(truncated.size() / 2);
    EXPECT_EQ(failureOf<ComparisonImageError>([&] { ComparisonImage::decode(truncated, kStandard); }),
              ComparisonImageError::invalidImage);
    Bytes png = engine::synth::encodePng(quadrants(64, 64));
    png.resize(png.size() - 20);
    EXPECT_EQ(failureOf<ComparisonImageError>([&] { ComparisonImage::decode(png, kStandard); }),
              ComparisonImageError::invalidImage);

    std::stop_source stop;
    stop.request_stop();
    EXPECT_THROW(ComparisonImage::decode(engine::synth::encodeJpeg(quadrants(16, 16), 90), kStandard, stop.get_token()),
                 CancellationError);
}

TEST(ImageDecoding, PngEncodingRoundTrips) {
    // With transparency (kept as RGBA), and opaque (written as RGB), whose rows are padded here.
    const imaging::RgbaBitmap bitmaps[] = {
        {3, 2, 12, Bytes{1, 2, 3, 255, 4, 5, 6, 255, 7, 8, 9, 128, 10, 11, 12, 255, 13, 14, 15, 0, 16, 17, 18, 255}},
        {2, 2, 12, Bytes{1, 2, 3, 255, 4, 5, 6, 255, 99, 99, 99, 99, 7, 8, 9, 255, 10, 11, 12, 255, 99, 99, 99, 99}},
    };
    for (const imaging::RgbaBitmap& bitmap : bitmaps) {
        const Bytes png = imaging::encodePng(bitmap);
        EXPECT_EQ(imaging::readImageProperties(png).pixelWidth, bitmap.width);
        const imaging::RgbaBitmap decoded = imaging::decodeThumbnail(png, 512, 1000);
        ASSERT_EQ(decoded.width, bitmap.width);
        ASSERT_EQ(decoded.height, bitmap.height);
        for (std::int64_t y = 0; y < bitmap.height; ++y) {
            for (std::int64_t x = 0; x < bitmap.width * 4; ++x) {
                EXPECT_EQ(decoded.pixels[static_cast<std::size_t>(y * decoded.bytesPerRow + x)],
                          bitmap.pixels[static_cast<std::size_t>(y * bitmap.bytesPerRow + x)])
                    << bitmap.width << " wide, row " << y << ", byte " << x;
            }
        }
    }
}

}  // namespace
}  // namespace lumasift
