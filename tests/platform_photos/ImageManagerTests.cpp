// Image requests: cancellation, the order of a busy pool, degraded then final delivery, the derivative
// cache's bound and revision, and what a damaged photo gives.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>
#include <mutex>

#include <gtest/gtest.h>

#include "platform/photos/ImageManager.h"
#include "tests/platform_photos/PhotoFixtures.h"

namespace lumasift::photos {
namespace {

using namespace fixtures;

// Every result of one request, and a wait for its final one.
struct Delivery {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<ImageResult> results;

    ImageResultHandler handler(std::vector<std::string>* finals = nullptr, std::string name = {}) {
        return [this, finals, name](ImageResult result) {
            std::lock_guard lock(mutex);
            if (finals && !result.degraded) finals->push_back(name);
            results.push_back(std::move(result));
            changed.notify_all();
        };
    }
    // The final result; fails the test when none came.
    ImageResult final() {
        std::unique_lock lock(mutex);
        const bool came = changed.wait_for(lock, std::chrono::seconds(30), [&] {
            return std::any_of(results.begin(), results.end(), [](const ImageResult& r) { return !r.degraded; });
        });
        EXPECT_TRUE(came) << "no final result";
        return came ? results.back() : ImageResult{};
    }
};

// A solid picture of one colour, so what a rendition shows is known without decoding it here.
Bytes solidJpeg(int width, int height, std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    Bytes rgb(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3);
    for (std::size_t i = 0; i < rgb.size(); i += 3) {
        rgb[i] = r;
        rgb[i + 1] = g;
        rgb[i + 2] = b;
    }
    return fixtures::encodeJpeg(rgb, width, height);
}

class ImageManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = temp_.path() / "Library";
        auto editor = LibraryEditor::create(folder_);
        editor.setAuthorization(AuthorizationStatus::authorized);
    }

    std::string addPhoto(Bytes bytes, std::int64_t width = 800, std::int64_t height = 600) {
        auto editor = LibraryEditor::open(folder_);
        NewAsset asset = photoAsset(1000.0);
        asset.pixelWidth = width;
        asset.pixelHeight = height;
        asset.resources[0].bytes = std::move(bytes);
        return editor.addAsset(asset);
    }

    std::shared_ptr<ImageManager> manager(std::uint64_t bound = DerivativeCache::kDefaultBoundBytes) {
        library_ = PhotoLibrary::open(folder_);
        return ImageManager::make(library_, ImageManager::Options{.threads = 1, .cacheBoundBytes = bound});
    }

    static ImageResult requestNow(ImageManager& images, const std::string& id, std::int64_t side,
                                  ImageRequestOptions options = {}) {
        options.synchronous = true;
        ImageResult out;
        int calls = 0;
        images.requestImage(id, {side, side}, ImageContentMode::aspectFit, options, [&](ImageResult result) {
            ++calls;
            out = std::move(result);
        });
        EXPECT_EQ(calls, 1);
        return out;
    }

    // Two asynchronous requests for the same picture that start at the same moment on a pool of two, as
    // when a page or a comparison is shown again before its first load ended; their final results.
    static std::vector<ImageResult> requestTwiceTogether(ImageManager& images, const std::string& id, std::int64_t side) {
        std::latch together(2);
        images.setBeforeEachJobForTesting([&] { together.arrive_and_wait(); });
        ImageRequestOptions options;
        options.deliveryMode = ImageDeliveryMode::highQualityFormat;
        Delivery first;
        Delivery second;
        images.requestImage(id, {side, side}, ImageContentMode::aspectFit, options, first.handler());
        images.requestImage(id, {side, side}, ImageContentMode::aspectFit, options, second.handler());
        std::vector<ImageResult> finals{first.final(), second.final()};
        images.setBeforeEachJobForTesting(nullptr);
        return finals;
    }

    TempFolder temp_;
    fs::path folder_;
    std::shared_ptr<PhotoLibrary> library_;
};

TEST_F(ImageManagerTest, CancelledRequestsDeliverOneCancelledResultWithoutDecodingAndTheNewestRunsFirst) {
    const std::string a = addPhoto(solidJpeg(800, 600, 200, 10, 10));
    const std::string b = addPhoto(solidJpeg(800, 600, 10, 200, 10));
    const std::string c = addPhoto(solidJpeg(800, 600, 10, 10, 200));
    const std::string d = addPhoto(solidJpeg(640, 480, 90, 90, 90));
    auto images = manager();
    // The pool's one thread stops before its first job until the test lets it go.
    std::latch entered(1), release(1);
    bool first = true;
    images->setBeforeEachJobForTesting([&] {
        if (!std::exchange(first, false)) return;
        entered.count_down();
        release.wait();
    });
    std::vector<std::string> finals;
    Delivery forA, forB, forC, forD;
    ImageRequestOptions options;
    const ImageRequestId idA =
        images->requestImage(a, {256, 256}, ImageContentMode::aspectFit, options, forA.handler(&finals, "a"));
    entered.wait();
    const ImageRequestId idB =
        images->requestImage(b, {256, 256}, ImageContentMode::aspectFit, options, forB.handler(&finals, "b"));
    images->requestImage(c, {256, 256}, ImageContentMode::aspectFit, options, forC.handler(&finals, "c"));
    images->requestImage(d, {256, 256}, ImageContentMode::aspectFit, options, forD.handler(&finals, "d"));
    // A has left the queue but not started; B still waits in it.
    images->cancelImageRequest(idA);
    images->cancelImageRequest(idB);
    images->cancelImageRequest(idB);  // a second cancel changes nothing
    release.count_down();

    for (Delivery* cancelled : {&forA, &forB}) {
        const ImageResult result = cancelled->final();
        EXPECT_TRUE(result.cancelled);
        EXPECT_FALSE(result.image);
        EXPECT_FALSE(result.error);
        std::lock_guard lock(cancelled->mutex);
        EXPECT_EQ(cancelled->results.size(), 1u);
    }
    for (Delivery* served : {&forC, &forD}) {
        const ImageResult result = served->final();
        EXPECT_FALSE(result.cancelled);
        ASSERT_TRUE(result.image);
        EXPECT_EQ(std::max(result.image->width, result.image->height), 256);
    }
    // Only the two requests that were not cancelled read an original; the cancelled one that waited goes
    // first, then the newest.
    EXPECT_EQ(images->originalDecodesForTesting(), 2u);
    EXPECT_EQ(finals, (std::vector<std::string>{"a", "b", "d", "c"}));
    // Cancelling a finished request is ignored.
    images->cancelImageRequest(idB);
}

TEST_F(ImageManagerTest, OpportunisticDeliveryGivesADegradedImageThenTheFinalOne) {
    const std::string id = addPhoto(solidJpeg(1024, 768, 30, 120, 220), 1024, 768);
    auto images = manager();
    // A small rendition in the cache is what a larger request can show at once.
    ASSERT_TRUE(requestNow(*images, id, 128).image);

    struct Case {
        ImageDeliveryMode mode;
        std::vector<std::pair<bool, std::int64_t>> expected;  // degraded?, longer side
    };
    const Case cases[] = {
        {ImageDeliveryMode::opportunistic, {{true, 128}, {false, 512}}},
        {ImageDeliveryMode::highQualityFormat, {{false, 512}}},
    };
    for (const Case& c : cases) {
        images->derivatives().remove(id, library_->imageSource(id).revision, 512);
        Delivery delivery;
        ImageRequestOptions options;
        options.deliveryMode = c.mode;
        images->requestImage(id, {512, 512}, ImageContentMode::aspectFit, options, delivery.handler());
        delivery.final();
        std::lock_guard lock(delivery.mutex);
        std::vector<std::pair<bool, std::int64_t>> got;
        for (const ImageResult& r : delivery.results) {
            ASSERT_TRUE(r.image);
            got.emplace_back(r.degraded, std::max(r.image->width, r.image->height));
        }
        EXPECT_EQ(got, c.expected) << static_cast<int>(c.mode);
    }
}

TEST_F(ImageManagerTest, TheDerivativeCacheServesRepeatsIsRefreshedByANewRevisionAndStaysWithinItsBound) {
    const std::string id = addPhoto(solidJpeg(800, 600, 250, 0, 0));
    auto images = manager();
    const std::string before = library_->imageSource(id).revision;
    ImageResult first = requestNow(*images, id, 512);
    ASSERT_TRUE(first.image);
    EXPECT_EQ(first.image->width, 512);
    EXPECT_EQ(first.image->height, 384);
    EXPECT_TRUE(fs::exists(images->derivatives().entryPath(id, before, 512)));
    const ImageResult again = requestNow(*images, id, 512);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(images->originalDecodesForTesting(), 1u) << "the repeat came from the cache";
    EXPECT_GT(again.image->at(256, 192)[0], 200);

    // The original is replaced by a green picture and the asset's modification date moves: a new revision.
    {
        auto editor = LibraryEditor::open(folder_);
        writeFile(editor.resourceFile(id, 0), solidJpeg(800, 600, 0, 250, 0));
        editor.setModificationDate(id, 5000.0);
    }
    const std::string after = library_->imageSource(id).revision;
    ASSERT_NE(after, before);
    const ImageResult changed = requestNow(*images, id, 512);
    ASSERT_TRUE(changed.image);
    EXPECT_EQ(images->originalDecodesForTesting(), 2u);
    EXPECT_LT(changed.image->at(256, 192)[0], 50);
    EXPECT_GT(changed.image->at(256, 192)[1], 200);
    EXPECT_FALSE(fs::exists(images->derivatives().entryPath(id, before, 512))) << "the old rendition is gone";
    EXPECT_TRUE(fs::exists(images->derivatives().entryPath(id, after, 512)));

    // A bound of about three renditions: the folder never holds more, and the newest stays.
    const std::uint64_t one = fs::file_size(images->derivatives().entryPath(id, after, 512));
    auto bounded = ImageManager::make(library_, ImageManager::Options{.threads = 1, .cacheBoundBytes = one * 3 + one / 2});
    std::vector<std::string> ids;
    for (int i = 0; i < 6; ++i) ids.push_back(addPhoto(solidJpeg(800, 600, 250, 0, static_cast<std::uint8_t>(i * 10))));
    for (const std::string& each : ids) {
        ASSERT_TRUE(requestNow(*bounded, each, 512).image);
        EXPECT_LE(bounded->derivatives().bytesOnDisk(), bounded->derivatives().boundBytes());
    }
    EXPECT_TRUE(fs::exists(bounded->derivatives().entryPath(ids.back(), library_->imageSource(ids.back()).revision, 512)));
}

// An asynchronous request delivers its picture before its rendition is in the cache, and its receiver may
// take the pixels: the rendition written afterwards is still the whole picture, and a request for it
// meanwhile waits for it instead of decoding the original again.
TEST_F(ImageManagerTest, ARenditionWrittenAfterItsDeliveryStaysWholeWhenTheReceiverTakesThePixels) {
    const std::string id = addPhoto(solidJpeg(800, 600, 0, 0, 250));
    auto images = manager();
    const fs::path entry = images->derivatives().entryPath(id, library_->imageSource(id).revision, 512);
    ImageRequestOptions options;
    options.deliveryMode = ImageDeliveryMode::highQualityFormat;
    std::promise<bool> writtenAtDelivery;
    std::future<bool> delivered = writtenAtDelivery.get_future();
    Bytes taken;
    images->requestImage(id, {512, 512}, ImageContentMode::aspectFit, options, [&](ImageResult result) {
        if (result.image) taken = std::move(result.image->pixels);
        writtenAtDelivery.set_value(fs::exists(entry));
    });
    ASSERT_EQ(delivered.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_FALSE(delivered.get()) << "the rendition was written before the picture was delivered";
    EXPECT_EQ(taken.size(), std::size_t{512} * 384 * 4);

    const ImageResult again = requestNow(*images, id, 512);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(images->originalDecodesForTesting(), 1u) << "the second request read the first one's rendition";
    EXPECT_LT(again.image->at(256, 192)[0], 50);
    EXPECT_GT(again.image->at(256, 192)[2], 200);
}

TEST_F(ImageManagerTest, ADamagedOrMissingPhotoGivesAClearFailureAndNothingCached) {
    const Bytes good = solidJpeg(800, 600, 100, 100, 100);
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
        std::int64_t maximumEncodedBytes = 256LL << 20;
        bool removeFile = false;
    };
    const Case cases[] = {
        {"not an image", Bytes{'n', 'o', 't', ' ', 'a', ' ', 'p', 'h', 'o', 't', 'o'}, kErrorImageUndecodable},
        {"cut short", Bytes(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(good.size() / 3)),
         kErrorImageUndecodable},
        {"header only", Bytes(good.begin(), good.begin() + 2), kErrorImageUndecodable},
        {"over the byte budget", good, kErrorImageTooLarge, 100},
        {"file gone", good, kErrorResourceUnreadable, 256LL << 20, true},
    };
    for (const Case& c : cases) {
        const std::string id = addPhoto(c.bytes);
        if (c.removeFile) fs::remove(LibraryEditor::open(folder_).resourceFile(id, 0));
        auto images = manager();
        ImageRequestOptions options;
        options.maximumEncodedBytes = c.maximumEncodedBytes;
        const ImageResult result = requestNow(*images, id, 512, options);
        EXPECT_FALSE(result.image) << c.name;
        EXPECT_FALSE(result.cancelled) << c.name;
        ASSERT_TRUE(result.error) << c.name;
        EXPECT_EQ(result.error->code, c.code) << c.name;
        EXPECT_EQ(images->derivatives().bytesOnDisk(), 0u) << c.name;
    }
    // An asset that does not exist is reported, not decoded.
    auto images = manager();
    const ImageResult missing = requestNow(*images, "no-such-asset/L0/001", 512);
    ASSERT_TRUE(missing.error);
    EXPECT_EQ(missing.error->code, kErrorAssetMissing);
}

// A library moved away, before its thumbnail is asked or while one is made, finds nothing at its old path:
// no cache folder is made there, so putting the library back in that folder works, and its thumbnails are
// shown and kept again.
TEST_F(ImageManagerTest, NothingIsWrittenAtAFolderTheLibraryWasMovedAwayFromAndPuttingItBackWorks) {
    const fs::path aside = temp_.path() / "Moved Library";
    enum class When { beforeTheRequest, whileTheThumbnailIsMade };
    struct Row {
        const char* name;
        When when;
        bool emptyFolderLeft;  // an empty folder stands at the old path after the move
        bool image;            // the request still delivers the picture it had decoded
    };
    const Row rows[] = {
        {"moved away before the thumbnail is asked", When::beforeTheRequest, false, false},
        {"moved away while the thumbnail is made", When::whileTheThumbnailIsMade, false, true},
        {"moved away while the thumbnail is made, an empty folder left in its place", When::whileTheThumbnailIsMade,
         true, true},
    };
    int seed = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string id = addPhoto(solidJpeg(800, 600, 200, static_cast<std::uint8_t>(seed += 40), 0));
        auto images = manager();
        const std::string revision = library_->imageSource(id).revision;
        const fs::path entry = images->derivatives().entryPath(id, revision, 512);
        const auto moveAway = [&] {
            fs::rename(folder_, aside);
            if (row.emptyFolderLeft) fs::create_directory(folder_);
        };
        if (row.when == When::beforeTheRequest) moveAway();
        ImageResult result;
        images->requestImage(id, {512, 512}, ImageContentMode::aspectFit,
                             ImageRequestOptions{.deliveryMode = ImageDeliveryMode::highQualityFormat, .synchronous = true},
                             [&](ImageResult delivered) {
                                 // The rendition is written after this delivery.
                                 if (row.when == When::whileTheThumbnailIsMade) moveAway();
                                 result = std::move(delivered);
                             });
        EXPECT_EQ(static_cast<bool>(result.image), row.image);
        if (!row.image) {
            ASSERT_TRUE(result.error);
            EXPECT_EQ(result.error->code, kErrorLibraryMissing);
        }
        if (row.emptyFolderLeft) {
            EXPECT_TRUE(fs::is_empty(folder_)) << "something was written into the folder at the old path";
        } else {
            EXPECT_FALSE(fs::exists(folder_)) << "a folder was made at the old path";
        }

        // The way out: the library put back in that folder (onto an empty folder as well). Its photo is shown,
        // and its thumbnail is kept in its own folder again.
        std::error_code putBack;
        fs::rename(aside, folder_, putBack);
        ASSERT_FALSE(putBack) << putBack.message();
        const ImageResult again = requestNow(*images, id, 512);
        ASSERT_TRUE(again.image);
        EXPECT_EQ(again.image->width, 512);
        EXPECT_TRUE(fs::exists(entry));
    }
}

TEST_F(ImageManagerTest, ImportMakesTheThumbnailsSoTheFirstRequestReadsNoOriginal) {
    const std::string id = addPhoto(solidJpeg(800, 600, 10, 10, 10));
    // Made whatever the authorization, as the library tool does at import.
    LibraryEditor::open(folder_).setAuthorization(AuthorizationStatus::denied);
    auto images = manager();
    // A photo that cannot be decoded and an asset that does not exist are named with why, in the order asked.
    const std::string junk = "\xff\xd8\xff\xe0 not really a jpeg";
    const std::string damaged = addPhoto(Bytes(junk.begin(), junk.end()));
    const ImageManager::PreparedDerivatives prepared = images->prepareDerivatives({damaged, id, "no-such-asset/L0/001"});
    EXPECT_EQ(prepared.made, 1u);
    ASSERT_EQ(prepared.failed.size(), 2u);
    EXPECT_EQ(prepared.failed[0].first, damaged);
    EXPECT_EQ(prepared.failed[0].second.code, kErrorImageUndecodable);
    EXPECT_EQ(prepared.failed[1].first, "no-such-asset/L0/001");
    EXPECT_EQ(prepared.failed[1].second.code, kErrorAssetMissing);
    LibraryEditor::open(folder_).setAuthorization(AuthorizationStatus::authorized);
    const ImageResult result = requestNow(*images, id, ImageManager::kThumbnailSide);
    ASSERT_TRUE(result.image);
    EXPECT_EQ(images->originalDecodesForTesting(), 2u) << "only the import decoded: the photo and the damaged one";
    auto fresh = manager();
    ASSERT_TRUE(requestNow(*fresh, id, ImageManager::kThumbnailSide).image);
    EXPECT_EQ(fresh->originalDecodesForTesting(), 0u);
}

TEST_F(ImageManagerTest, AHeifWhoseThumbnailIsTooSmallIsDecodedWholeOnceEvenForRequestsThatArriveTogether) {
    // The embedded thumbnail (160 pixels) is under the 512 asked for, so the whole picture must be decoded.
    const fs::path file = temp_.path() / "small-thumbnail.heic";
    ASSERT_TRUE(writeHeic(file, 1200, 900, {}, 5, 160));
    const std::string id = addPhoto(readFile(file), 1200, 900);
    library_ = PhotoLibrary::open(folder_);
    auto images = ImageManager::make(library_, ImageManager::Options{.threads = 2});
    for (const ImageResult& result : requestTwiceTogether(*images, id, 512)) {
        ASSERT_TRUE(result.image);
        EXPECT_EQ(result.image->width, 512);
        EXPECT_EQ(result.image->height, 384);
    }
    EXPECT_EQ(images->originalDecodesForTesting(), 1u) << "the second request took the first one's rendition";
    ASSERT_TRUE(requestNow(*images, id, 512).image);
    EXPECT_EQ(images->originalDecodesForTesting(), 1u) << "a later request reads the cached rendition";
}

TEST_F(ImageManagerTest, AComparisonSizedImageIsDecodedOnceForRequestsTogetherAndAgainOpensFromTheBoundedCache) {
    // A HEIF whose embedded thumbnail (160 pixels) is far under a comparison's size: the whole picture is
    // decoded, at 1600 pixels, which is what the comparison of a photo this size shows.
    const fs::path file = temp_.path() / "comparison.heic";
    ASSERT_TRUE(writeHeic(file, 1600, 1200, {}, 7, 160));
    const std::string heif = addPhoto(readFile(file), 1600, 1200);
    const std::string jpeg = addPhoto(fixtures::encodeJpeg(makeRgb(1600, 1200, 9), 1600, 1200), 1600, 1200);
    library_ = PhotoLibrary::open(folder_);
    auto images = ImageManager::make(library_, ImageManager::Options{.threads = 2});
    // Two opens of the same comparison image start together.
    for (const ImageResult& result : requestTwiceTogether(*images, heif, 2048)) {
        ASSERT_TRUE(result.image);
        EXPECT_EQ(result.image->width, 1600);
        EXPECT_EQ(result.image->height, 1200);
    }
    EXPECT_EQ(images->originalDecodesForTesting(), 1u) << "the second request took the first one's rendition";
    // A later open decodes no original.
    const ImageResult again = requestNow(*images, heif, 2048);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(again.image->width, 1600);
    EXPECT_EQ(images->originalDecodesForTesting(), 1u) << "a later open reads the cached rendition";

    // A bound that holds the larger of two such renditions and half the other: the second photo's
    // rendition pushes the first one out, the folder never holds more than the bound, and the kept one
    // serves the next open.
    ASSERT_TRUE(requestNow(*images, jpeg, 2048).image);
    const auto entrySize = [&](const std::string& id) {
        return fs::file_size(images->derivatives().entryPath(id, library_->imageSource(id).revision, 1600));
    };
    const std::uint64_t heifBytes = entrySize(heif);
    const std::uint64_t jpegBytes = entrySize(jpeg);
    fs::remove_all(images->derivatives().folder());
    auto bounded = ImageManager::make(
        library_,
        ImageManager::Options{.threads = 1,
                              .cacheBoundBytes = std::max(heifBytes, jpegBytes) + std::min(heifBytes, jpegBytes) / 2});
    for (const std::string& id : {heif, jpeg}) {
        ASSERT_TRUE(requestNow(*bounded, id, 2048).image);
        EXPECT_LE(bounded->derivatives().bytesOnDisk(), bounded->derivatives().boundBytes());
    }
    EXPECT_FALSE(fs::exists(bounded->derivatives().entryPath(heif, library_->imageSource(heif).revision, 1600)));
    EXPECT_EQ(bounded->originalDecodesForTesting(), 2u);
    const ImageResult kept = requestNow(*bounded, jpeg, 2048);
    ASSERT_TRUE(kept.image);
    EXPECT_EQ(kept.image->width, 1600);
    EXPECT_EQ(bounded->originalDecodesForTesting(), 2u) << "the kept rendition served the open";
}

TEST_F(ImageManagerTest, AThumbnailOfAHeifTakesAnEmbeddedThumbnailOfHalfItsSideAndAComparisonTheWholePicture) {
    const fs::path file = temp_.path() / "embedded.heic";
    ASSERT_TRUE(writeHeic(file, 1200, 900, {}, 11, 320));
    const std::string id = addPhoto(readFile(file), 1200, 900);
    auto images = manager();
    struct Case {
        std::int64_t side;
        std::int64_t width;  // what the final image holds
        std::int64_t height;
    };
    const Case cases[] = {
        {512, 320, 240},    // the 320-pixel thumbnail covers half of 512
        {256, 256, 192},    // it covers 256 itself and is reduced
        {1024, 1024, 768},  // too small for a larger request: the whole picture
    };
    for (const Case& c : cases) {
        const ImageResult result = requestNow(*images, id, c.side);
        ASSERT_TRUE(result.image) << c.side;
        EXPECT_EQ(result.image->width, c.width) << c.side;
        EXPECT_EQ(result.image->height, c.height) << c.side;
    }
    EXPECT_EQ(images->originalDecodesForTesting(), 3u);
    // The thumbnail's rendition is cached as what the side asked for gave.
    const ImageResult again = requestNow(*images, id, 512);
    ASSERT_TRUE(again.image);
    EXPECT_EQ(again.image->width, 320);
    EXPECT_EQ(images->originalDecodesForTesting(), 3u);
}

}  // namespace
}  // namespace lumasift::photos
