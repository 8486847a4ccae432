// A HEIF's embedded thumbnail stands in for the picture when it covers the size asked for. The thumbnail
// here shows another colour than the picture, so which of the two was decoded is plain to see.
#include <gtest/gtest.h>

#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/imaging/ImageDecoding.h"

namespace lumasift {
namespace {

namespace synth = engine::synth;

// One flat colour over the whole image keeps the centre pixel representative after lossy encoding
// and scaling.
synth::RgbImage solid(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    synth::RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width * height) * 3)};
    for (std::size_t i = 0; i < image.rgb.size(); i += 3) {
        image.rgb[i] = r;
        image.rgb[i + 1] = g;
        image.rgb[i + 2] = b;
    }
    return image;
}

// Samples only the centre pixel. The bounds leave room for compression loss: the picture's red 230
// has to stay above 180 and its blue 20 below 80. Green is not looked at.
bool isRed(const imaging::RgbaBitmap& bitmap) {
    const std::uint8_t* p = bitmap.at(bitmap.width / 2, bitmap.height / 2);
    return p[0] > 180 && p[2] < 80;
}
bool isBlue(const imaging::RgbaBitmap& bitmap) {
    const std::uint8_t* p = bitmap.at(bitmap.width / 2, bitmap.height / 2);
    return p[2] > 180 && p[0] < 80;
}

TEST(EmbeddedThumbnailTest, AThumbnailThatCoversTheSizeAskedForIsDecodedInsteadOfThePicture) {
    if (!synth::heifEncoderAvailable()) GTEST_SKIP() << "no HEVC encoder on this system";
    const synth::RgbImage picture = solid(640, 480, 230, 20, 20);
    const synth::RgbImage other = solid(640, 480, 20, 20, 230);
    // The picture is red and the thumbnail is made from the blue image, with 160 as its largest
    // side.
    const Bytes heic = synth::encodeHeic(picture, 80, 160, true, 1, &other);

    // 128 fits within the thumbnail's 160, and the 4:3 shape gives a height of 128 × 480 / 640 =
    // 96.
    const imaging::RgbaBitmap small = imaging::decodeThumbnail(heic, 128, 100'000'000);
    EXPECT_EQ(small.width, 128);
    EXPECT_EQ(small.height, 96);
    EXPECT_TRUE(isBlue(small)) << "the thumbnail covers 128";
    const imaging::RgbaBitmap large = imaging::decodeThumbnail(heic, 320, 100'000'000);
    EXPECT_EQ(large.width, 320);
    EXPECT_TRUE(isRed(large)) << "the thumbnail does not cover 320";

    // Asking for 512 does not enlarge the thumbnail: it comes back at its own 160.
    const std::optional<imaging::RgbaBitmap> embedded = imaging::decodeEmbeddedThumbnail(heic, 512);
    ASSERT_TRUE(embedded);
    EXPECT_EQ(std::max(embedded->width, embedded->height), 160);
    EXPECT_TRUE(isBlue(*embedded));
    EXPECT_FALSE(imaging::decodeEmbeddedThumbnail(heic, 512, 200));
    // A thumbnail size of 0 leaves none in the file, and the result is empty instead of a reduced
    // picture.
    EXPECT_FALSE(imaging::decodeEmbeddedThumbnail(synth::encodeHeic(picture, 80, 0, true), 512));
}

}  // namespace
}  // namespace lumasift
