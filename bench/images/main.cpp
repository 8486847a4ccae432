// The image request benchmark: one thumbnail (512 a side, as the review asks) of a generated 12-megapixel
// JPEG, cold (no cached rendition: a DCT-scaled decode of the original, and the rendition written) and
// warm (the rendition read back), then the PNG the presentation carries, the decode an original needs
// without the cache, a comparison's image opened twice, and sixteen cold thumbnails a few at a time, as an
// opened group asks for them.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/imaging/ImageDecoding.h"
#include "platform/photos/ImageManager.h"
#include "platform/photos/LibraryEditor.h"

namespace fs = std::filesystem;
using namespace lumasift;
using namespace lumasift::photos;

namespace {

// The steady clock never steps back, so a system time change during a run cannot distort a figure;
// the fraction of a millisecond is kept.
double millisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The calling thread's processor time: on a busy machine it shows the work, the wall clock the wait too.
double threadMilliseconds() {
    // Work that a call hands to other threads is not counted in this figure.
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    // Seconds and nanoseconds are joined into milliseconds: 1 s and 250,000,000 ns give 1000 + 250
    // = 1250.
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

// Sorts its own copy, so the caller's samples keep their order. The list must not be empty. An
// even count takes the upper of the two middle values: of 16 samples, index 8, the ninth smallest.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::shared_ptr<imaging::RgbaBitmap> thumbnail(ImageManager& images, const std::string& id) {
    ImageRequestOptions options;
    options.deliveryMode = ImageDeliveryMode::highQualityFormat;
    // The callback writes to a local by reference, and the check after the request expects it
    // filled, so the callback must have run before requestImage returns.
    options.synchronous = true;
    std::shared_ptr<imaging::RgbaBitmap> out;
    images.requestImage(id, {ImageManager::kThumbnailSide, ImageManager::kThumbnailSide}, ImageContentMode::aspectFit,
                        options, [&](ImageResult result) {
                            if (result.error) throw std::runtime_error(result.error->message);
                            out = std::move(result.image);
                        });
    if (!out) throw std::runtime_error("no thumbnail");
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // The last measurement indexes sixteen ids, so a smaller count is raised to 16. An argument
    // that is not a number reads as 0 and also gives 16.
    const int count = argc > 1 ? std::max(16, std::atoi(argv[1])) : 16;
    // The process id keeps runs at the same time in separate folders; a folder left under the same
    // id is cleared first.
    const fs::path root = fs::temp_directory_path() / ("lumasift-bench-images-" + std::to_string(::getpid()));
    fs::remove_all(root);
    std::vector<std::string> ids;
    std::size_t encodedBytes = 0;
    {
        // The editor lives only in this block, so it is gone before the library is opened below.
        auto editor = LibraryEditor::create(root / "Library");
        editor.setAuthorization(AuthorizationStatus::authorized);
        for (int i = 0; i < count; ++i) {
            // Each photo has its own seed, 100 to 115 with the default count, so the pictures
            // differ while every run asks for the same ones.
            const Bytes jpeg = engine::synth::encodeJpeg(engine::synth::makePhoto(4000, 3000, 100 + i), 92);
            encodedBytes += jpeg.size();
            NewAsset asset;
            asset.pixelWidth = 4000;
            asset.pixelHeight = 3000;
            asset.creationDate = 1000.0 + i;
            NewResource resource;
            resource.bytes = jpeg;
            resource.originalFilename = "IMG_" + std::to_string(i) + ".JPG";
            asset.resources.push_back(std::move(resource));
            ids.push_back(editor.addAsset(asset));
        }
    }
    auto library = PhotoLibrary::open(root / "Library");
    std::printf("%d generated 4000 x 3000 JPEGs, %.1f MB each on average\n", count,
                static_cast<double>(encodedBytes) / count / 1e6);

    auto images = ImageManager::make(library);
    std::vector<double> cold, warm, png, decodeOnly, coldCpu, warmCpu, pngCpu, decodeOnlyCpu;
    // The order within a turn matters: the first request for an id is the cold one and leaves the
    // rendition that the second reads. Both clocks restart before each stage, so no stage includes
    // another's time.
    for (const std::string& id : ids) {
        auto start = std::chrono::steady_clock::now();
        double cpu = threadMilliseconds();
        thumbnail(*images, id);
        cold.push_back(millisecondsSince(start));
        coldCpu.push_back(threadMilliseconds() - cpu);
        start = std::chrono::steady_clock::now();
        cpu = threadMilliseconds();
        auto bitmap = thumbnail(*images, id);
        warm.push_back(millisecondsSince(start));
        warmCpu.push_back(threadMilliseconds() - cpu);
        start = std::chrono::steady_clock::now();
        cpu = threadMilliseconds();
        // Encodes the bitmap the warm request returned, so fetching it stays out of the PNG
        // figure.
        const Bytes encoded = imaging::encodePng(*bitmap);
        png.push_back(millisecondsSince(start));
        pngCpu.push_back(threadMilliseconds() - cpu);
    }
    for (int i = 0; i < std::min(count, 8); ++i) {
        // The lookup in the library comes before the clocks start; only the file read and the
        // decode are timed.
        const PhotoLibrary::ImageSource source = library->imageSource(ids[static_cast<std::size_t>(i)]);
        auto start = std::chrono::steady_clock::now();
        const double cpu = threadMilliseconds();
        std::FILE* file = std::fopen(source.file.c_str(), "rb");
        Bytes bytes(static_cast<std::size_t>(fs::file_size(source.file)));
        // A short read counts as a failure, so a partly filled buffer never reaches the decoder.
        if (!file || std::fread(bytes.data(), 1, bytes.size(), file) != bytes.size()) throw std::runtime_error("read");
        std::fclose(file);
        imaging::decodeThumbnail(bytes, ImageManager::kThumbnailSide, 100'000'000);
        decodeOnly.push_back(millisecondsSince(start));
        decodeOnlyCpu.push_back(threadMilliseconds() - cpu);
    }
    std::printf("(wall clock, and processor time of the requesting thread)\n");
    std::printf("thumbnail cold (read, DCT-scaled decode, rendition written): %.1f ms, %.1f ms\n", median(cold),
                median(coldCpu));
    std::printf("thumbnail warm (rendition read and decoded): %.1f ms, %.1f ms\n", median(warm), median(warmCpu));
    std::printf("PNG of the thumbnail: %.1f ms, %.1f ms\n", median(png), median(pngCpu));
    std::printf("read and DCT-scaled decode of an original alone: %.1f ms, %.1f ms\n", median(decodeOnly),
                median(decodeOnlyCpu));

    // A comparison's image (2048 a side) asked for twice, as the comparison sheet opened twice asks: the
    // first decodes the original, the second reads the rendition the first left in the cache.
    {
        // Turns a callback request into a blocking call. The callback refers to locals of this
        // lambda, which stay alive because it does not return until finished is set.
        const auto comparison = [&](const std::string& id) {
            ImageRequestOptions options;
            options.deliveryMode = ImageDeliveryMode::highQualityFormat;
            std::mutex mutex;
            std::condition_variable done;
            bool finished = false;
            const auto start = std::chrono::steady_clock::now();
            images->requestImage(id, {2048, 2048}, ImageContentMode::aspectFit, options, [&](ImageResult result) {
                if (result.error || !result.image) throw std::runtime_error("no comparison image");
                // Notifying under the lock keeps the waiter from returning, and destroying the
                // condition variable, while notify_all still runs.
                std::lock_guard lock(mutex);
                finished = true;
                done.notify_all();
            });
            std::unique_lock lock(mutex);
            // The predicate covers a callback that ran before the wait began, as well as a
            // spurious wake-up.
            done.wait(lock, [&] { return finished; });
            return millisecondsSince(start);
        };
        std::vector<double> first, again;
        for (int i = 0; i < std::min(count, 8); ++i) {
            first.push_back(comparison(ids[static_cast<std::size_t>(i)]));
            again.push_back(comparison(ids[static_cast<std::size_t>(i)]));
        }
        std::printf("comparison image (2048 a side), first open: %.1f ms; opened again: %.1f ms\n", median(first),
                    median(again));
    }

    // Sixteen cold thumbnails, four at a time, as the review model asks for an opened group.
    fs::remove_all(root / "Library" / "derivatives");
    // A new manager carries over nothing the earlier one may hold in memory; with the derivatives
    // folder just removed, these requests start cold.
    auto fresh = ImageManager::make(library);
    std::atomic<std::size_t> next{0};
    // Sized before the threads start: each lane writes only the slots it claimed, so the vector
    // needs no lock.
    std::vector<double> ready(16);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> lanes;
    for (int lane = 0; lane < 4; ++lane) {
        lanes.emplace_back([&] {
            // fetch_add gives each index to one lane. After the sixteen claims each of the four
            // lanes draws one more number, 16 to 19, and stops.
            for (std::size_t i; (i = next.fetch_add(1)) < 16;) {
                imaging::encodePng(*thumbnail(*fresh, ids[i]));
                // Counted from the common start, so a later thumbnail's time includes its wait for
                // a free lane.
                ready[i] = millisecondsSince(start);
            }
        });
    }
    // Joining comes before the times are read, so every slot is written and visible here.
    for (std::thread& lane : lanes) lane.join();
    // The smallest time is the first thumbnail ready, whichever index it had; the largest is the
    // time for the whole group.
    std::printf("16 cold thumbnails as PNG, 4 at a time: first %.1f ms, all %.1f ms\n",
                *std::min_element(ready.begin(), ready.end()), *std::max_element(ready.begin(), ready.end()));
    fs::remove_all(root);
    return 0;
}
