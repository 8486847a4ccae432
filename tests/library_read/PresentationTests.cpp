// Thumbnails, presentations and comparison images read from a real library folder: photos generated
// here, sizes and colours worked out by hand.
#include <gtest/gtest.h>

#include "album_bridge/Reading/LocalPhotoChunks.h"
#include "album_bridge/Reading/PhotoKitAssetCapture.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/imaging/ImageDecoding.h"
#include "StoreCore/Review/ComparisonImage.h"
#include "tests/library_read/LibraryFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using engine::synth::RgbImage;
using lumasift::testing::failureOf;

// Red on the left half, blue on the right, as the picture is meant to be seen.
RgbImage halves(int width, int height) {
    // Three bytes for a pixel, with no padding between rows. The cast comes first so that the
    // product is worked out in size_t rather than int.
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = image.at(x, y);
            // At width 30, columns 0 to 14 are red and 15 to 29 blue; at an odd width the middle
            // column is blue. 230 and 20 lie far from the limits of 180 and 80 tested later, which
            // leaves room for JPEG loss.
            p[0] = x < width / 2 ? 230 : 20;
            p[1] = 20;
            p[2] = x < width / 2 ? 20 : 230;
        }
    }
    return image;
}

// Adds photos to the fixture's library and reads them back through a PhotoKitLibrarySource on that
// same library, so a change made with the editor shows in the next read.
class PresentationTest : public testsupport::LibraryTest {
protected:
    PhotoKitLibrarySource makeSource() {
        PhotoKitLibrarySource::Options options;
        options.scripted = std::nullopt;
        options.library = library;
        return PhotoKitLibrarySource(options);
    }
    // A photo whose asset states the given (displayed) size.
    std::string addImage(const Bytes& encoded, std::int64_t width, std::int64_t height) {
        // The size is stated by the test, not measured from the bytes. That is how a few bytes of
        // text can pass for a photo of 10,000 × 10,000.
        return addPhoto(std::string(encoded.begin(), encoded.end()), 1000.0, "public.jpeg", [&](photos::NewAsset& asset) {
            asset.pixelWidth = width;
            asset.pixelHeight = height;
        });
    }
    NativeAssetSource sourceOf(const std::string& id) {
        const auto asset = library->fetchAssets(std::vector<std::string>{id}).firstObject();
        // The revision is the one the asset has at this moment. A source made before an edit no
        // longer matches afterwards, which the stale case relies on. The identifier must exist,
        // since the fetched asset is used without a check.
        return {id, "original-photo-0", std::string(64, 'a'), 1, PhotoKitAssetCapture::capture(*library, *asset).revision};
    }
    const ComparisonImageLimits limits = ComparisonImageLimits::standard();
};

TEST_F(PresentationTest, ComparisonImageIsTheOrientedPhotoWithTheAssetsSize) {
    // Stored 40 × 30 with orientation 6: shown 30 wide and 40 tall, red on the left.
    const RgbImage shown = halves(30, 40);
    // The two sixes belong together: one turns the shown picture into its stored pixels, the other
    // is written into the JPEG as its orientation. If they differed, the photo would be shown
    // turned the wrong way.
    const auto id = addImage(engine::synth::encodeJpeg(engine::synth::storedForOrientation(shown, 6), 95, 6), 30, 40);
    auto source = makeSource();
    EXPECT_TRUE(source.comparisonImagesAvailable());
    ComparisonImage image = source.comparisonImage(sourceOf(id), limits, {});
    EXPECT_EQ(image.sourceWidth, 30);
    EXPECT_EQ(image.sourceHeight, 40);
    // These are assertions because the pixel positions below are valid only for an image of this
    // size.
    ASSERT_EQ(image.image.width, 30);
    ASSERT_EQ(image.image.height, 40);
    // Row 20, columns 5 and 25, at 4 bytes a pixel: one point well inside each half. The row
    // offset uses bytesPerRow because a row may be longer than its pixels.
    const std::uint8_t* left = image.image.pixels.data() + 20 * image.image.bytesPerRow + 5 * 4;
    const std::uint8_t* right = image.image.pixels.data() + 20 * image.image.bytesPerRow + 25 * 4;
    // Byte 0 is red and byte 2 is blue. The limits are loose because JPEG does not keep colours
    // exactly.
    EXPECT_GT(left[0], 180);
    EXPECT_LT(left[2], 80);
    EXPECT_LT(right[0], 80);
    EXPECT_GT(right[2], 180);
}

TEST_F(PresentationTest, ComparisonImageRefusalsComeBeforeTheRead) {
    // The bytes are no image: an asset that passes the checks fails only when it is decoded.
    const Bytes junk = {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'};
    auto source = makeSource();
    struct Case {
        std::int64_t width, height;
        ComparisonImageError expected;
    };
    // 10,000 × 10,000 is 100,000,000 pixels and still goes on to decoding, where the junk fails as
    // unavailable. One more row makes 100,010,000, and 12,000 × 9,000 makes 108,000,000; both are
    // refused by the stated size.
    const Case cases[] = {{10'000, 10'000, ComparisonImageError::unavailable},
                          {10'000, 10'001, ComparisonImageError::budgetExceeded},
                          {12'000, 9'000, ComparisonImageError::budgetExceeded}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        const auto id = addImage(junk, c.width, c.height);
        EXPECT_EQ(failureOf<ComparisonImageError>([&] { source.comparisonImage(sourceOf(id), limits, {}); }), c.expected);
    }
}

TEST_F(PresentationTest, ComparisonImageOfAChangedCloudOnlyOrCancelledAsset) {
    const auto id = addImage(engine::synth::encodeJpeg(halves(16, 16), 90), 16, 16);
    auto source = makeSource();
    // Taken before any change and used for all the comparison reads below, so the last one meets
    // an asset that has moved on.
    const NativeAssetSource recorded = sourceOf(id);

    concurrency::CancellationSource cancelled;
    cancelled.cancel();
    EXPECT_THROW(source.comparisonImage(recorded, limits, cancelled.token()), CancellationError);

    editor->setCloudOnly(id, true);
    try {
        source.comparisonImage(recorded, limits, {});
        ADD_FAILURE() << "a cloud-only original was read";
    } catch (const PhotosRequestError& error) {
        // The comparison image passes on the photo library's own error, while the thumbnail of the
        // same asset reports a plain unavailable.
        EXPECT_EQ(error.error.code, photos::kErrorNetworkAccessRequired);
    }
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.thumbnailPNG(id); }), NativeReviewError::unavailable);
    // Back on the device, so the refusal that follows can come only from the changed favorite.
    editor->setCloudOnly(id, false);

    editor->setFavorite(id, true);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.comparisonImage(recorded, limits, {}); }),
              NativeReviewError::stale);
}

TEST_F(PresentationTest, ThumbnailsFitIn512AndNeedOnlyTheAsset) {
    const auto wide = addImage(engine::synth::encodeJpeg(halves(1000, 500), 90), 1000, 500);
    auto source = makeSource();
    const Bytes png = source.thumbnailPNG(wide);
    const imaging::ImageProperties properties = imaging::readImageProperties(png);
    EXPECT_EQ(properties.format, imaging::ImageFormat::png);
    // The longer side is brought to 512 and the other follows: 500 × 512 / 1000 = 256.
    EXPECT_EQ(properties.pixelWidth, 512);
    EXPECT_EQ(properties.pixelHeight, 256);

    // Edited since: a thumbnail still comes; a presentation is only for the asset read last.
    editor->setFavorite(wide, true);
    EXPECT_FALSE(source.thumbnailPNG(wide).empty());
    // This source has taken no snapshot in this test, so there is no asset read last for a
    // presentation to match.
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.presentation(wide); }), NativeReviewError::unavailable);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.thumbnailPNG("nothing/L0/001"); }),
              NativeReviewError::unavailable);
    // This asset exists, but its bytes cannot be decoded; the caller sees the same code as for an
    // unknown identifier.
    const auto junk = addPhoto("not an image", 1000.0);
    EXPECT_EQ(failureOf<NativeReviewError>([&] { source.thumbnailPNG(junk); }), NativeReviewError::unavailable);
}

// The read gives its caller the keywords as they are; the presentation, which the review shows, gives them
// as a catalog keeps them: 1,024 keywords at most, more are unknown. The other fields stay as read.
TEST_F(PresentationTest, APresentationShowsKeywordsAsACatalogKeepsThem) {
    // Has to come before the snapshot, which must report the keywords as known for the comparison
    // to mean anything.
    editor->setKeywordsAvailable(true);
    const Bytes jpeg = engine::synth::encodeJpeg(halves(40, 30), 90);
    auto source = makeSource();
    for (const std::size_t count : {std::size_t{1'024}, std::size_t{1'025}}) {
        SCOPED_TRACE(count);
        // The same word throughout: repeated keywords are counted and kept, not merged into one.
        const std::vector<std::string> keywords(count, "k");
        const auto id = addPhoto(std::string(jpeg.begin(), jpeg.end()), 1000.0, "public.jpeg",
                                 [&](photos::NewAsset& asset) { asset.keywords = keywords; });
        LibraryAssetDescriptor descriptor{id, "images", false, false, false, false};
        // The snapshot makes this the asset read last, which the presentation below depends on.
        const PhotoResourceSnapshot read = source.snapshot(descriptor, cache, 1 << 20, {});
        EXPECT_EQ(read.metadata.keywords, keywords);
        ASSERT_TRUE(read.metadata.knows("keywords"));

        const PhotoSafetyMetadata shown = source.presentation(id).metadata;
        const bool kept = count == 1'024;
        std::vector<std::string> known = read.metadata.knownFields;
        // Only this name is taken out, so the comparison also proves that the other known fields
        // keep their place.
        if (!kept) std::erase(known, "keywords");
        EXPECT_EQ(shown.knownFields, known);
        // One keyword too many drops the whole list; it is not cut to the first 1,024.
        EXPECT_EQ(shown.keywords, kept ? std::optional(keywords) : std::nullopt);
        EXPECT_EQ(shown.captureDate, read.metadata.captureDate);
    }
}

}  // namespace
}  // namespace lumasift
