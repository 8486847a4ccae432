#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <png.h>

#include "LumasiftStoreEngine/imaging/PerceptualHash.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"

// The HEVC encoder keeps a few small process-lifetime allocations; they are not ours.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }

using namespace lumasift;
using namespace lumasift::engine;
using namespace lumasift::engine::synth;

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator reports every malloc and free, from libpng and libjpeg too.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*)(const volatile void*, std::size_t),
                                                         void (*)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void*);
#endif

namespace {

// The largest amount of heap held at once while it watches, counted from when it started.
class PeakHeap {
public:
    static bool available() {
#if defined(__SANITIZE_ADDRESS__)
        static const bool installed = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;
        return installed;
#else
        return false;
#endif
    }
    PeakHeap() {
        current_ = 0;
        peak_ = 0;
        watching_ = true;
    }
    ~PeakHeap() { watching_ = false; }
    PeakHeap(const PeakHeap&) = delete;
    PeakHeap& operator=(const PeakHeap&) = delete;
    std::int64_t peak() const { return peak_; }

private:
#if defined(__SANITIZE_ADDRESS__)
    static void onMalloc(const volatile void*, std::size_t size) {
        if (!watching_) return;
        const std::int64_t now = current_ += static_cast<std::int64_t>(size);
        std::int64_t seen = peak_;
        while (now > seen && !peak_.compare_exchange_weak(seen, now)) {
        }
    }
    static void onFree(const volatile void* pointer) {
        if (watching_ && pointer != nullptr)
            current_ -= static_cast<std::int64_t>(__sanitizer_get_allocated_size(pointer));
    }
#endif
    static inline std::atomic<bool> watching_{false};
    static inline std::atomic<std::int64_t> current_{0};
    static inline std::atomic<std::int64_t> peak_{0};
};

std::uint64_t hashOf(const Bytes& encoded) {
    const ImageHash h = perceptualHash(encoded);
    EXPECT_EQ(h.outcome, HashOutcome::ok);
    return h.hash;
}

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(v));
    return text;
}

// A hash change is a format change: stored indexes and saved groups would no longer compare.
TEST(PerceptualHash, GoldenValues) {
    struct Case {
        const char* name;
        Bytes encoded;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"near fixture disc PNG", encodePng(makeNearFixture(0)), "8649363e59b1cec9"},
        {"near fixture checkerboard PNG", encodePng(makeNearFixture(2)), "802b2aab0aaf2aff"},
        {"photo PNG 320x240", encodePng(makePhoto(320, 240, 1)), "b4e86377ce85252a"},
        {"photo PNG 240x320", encodePng(makePhoto(240, 320, 2)), "befa47896c2d2096"},
        {"photo JPEG q90 1600x1200 (1/8 scale)", encodeJpeg(makePhoto(1600, 1200, 3), 90), "a69c525bd86b6698"},
        {"photo JPEG q90 200x150 (4/8 scale)", encodeJpeg(makePhoto(200, 150, 4), 90), "b4a5e8690dd30b6b"},
        {"photo JPEG orientation 6", encodeJpeg(makePhoto(256, 192, 5), 90, 6), "99fc27640589d8fa"},
    };
    for (const auto& c : cases) EXPECT_EQ(hex(hashOf(c.encoded)), c.expected) << c.name;
}

TEST(PerceptualHash, OneImageAgreesAcrossFormats) {
    for (std::uint32_t seed : {3u, 7u}) {
        const RgbImage photo = makePhoto(1024, 768, seed);
        const std::uint64_t reference = hashOf(encodePng(photo));
        struct Variant {
            const char* name;
            Bytes encoded;
        };
        std::vector<Variant> variants = {
            {"JPEG q90", encodeJpeg(photo, 90)},
            {"progressive JPEG q90", encodeJpeg(photo, 90, 0, true)},
            {"interlaced PNG", encodePng(photo, true)},
            {"WebP q85", encodeWebp(photo, 85)},
        };
        if (heifEncoderAvailable()) {
            variants.push_back({"HEIC q80", encodeHeic(photo, 80)});
        } else {
            std::printf("note: no HEVC encoder in libheif here; the HEIC variant is not generated\n");
        }
        for (const auto& v : variants) {
            EXPECT_LE(hammingDistance(reference, hashOf(v.encoded)), 2) << v.name << " of scene " << seed;
        }
    }
}

// An interlaced PNG is the same picture as the plain one, pixel for pixel: its hash and every view's
// must be the same, at sizes whose last columns and rows fall into different passes.
TEST(PerceptualHash, InterlacedPngHashesExactlyLikeThePlainOne) {
    const struct { int width, height; } sizes[] = {{800, 600}, {333, 251}, {97, 13}, {13, 97}, {9, 2}};
    for (const auto& size : sizes) {
        const RgbImage photo = makePhoto(size.width, size.height, 31);
        const ImageHash plain = perceptualHash(encodePng(photo));
        const ImageHash interlaced = perceptualHash(encodePng(photo, true));
        ASSERT_EQ(plain.outcome, HashOutcome::ok) << size.width << " x " << size.height;
        ASSERT_EQ(interlaced.outcome, HashOutcome::ok) << size.width << " x " << size.height;
        EXPECT_EQ(interlaced.hash, plain.hash) << size.width << " x " << size.height;
        EXPECT_EQ(interlaced.views, plain.views) << size.width << " x " << size.height;
        EXPECT_EQ(interlaced.height, size.height);
    }
}

// A HEIC's embedded thumbnail stands in for the full decode; it must hash like the full image, in
// either orientation, and like the same picture in the other formats.
TEST(PerceptualHash, HeicPreviewHashesLikeTheFullImage) {
    if (!heifEncoderAvailable()) GTEST_SKIP() << "no HEVC encoder in libheif here";
    const RgbImage upright = makePhoto(800, 600, 12);
    const std::uint64_t png = hashOf(encodePng(upright));
    const std::uint64_t jpeg = hashOf(encodeJpeg(upright, 90));
    const HashLimits fullDecode{HashLimits{}.maximumPixels, false};
    for (int orientation : {1, 6, 3}) {
        const Bytes heic = encodeHeic(storedForOrientation(upright, orientation), 80, 320, true, orientation);
        const ImageHash preview = perceptualHash(heic);
        const ImageHash full = perceptualHash(heic, fullDecode);
        ASSERT_EQ(preview.outcome, HashOutcome::ok);
        ASSERT_EQ(full.outcome, HashOutcome::ok);
        EXPECT_LE(hammingDistance(preview.hash, full.hash), 2) << orientation;
        EXPECT_LE(hammingDistance(preview.hash, png), 2) << orientation;
        EXPECT_LE(hammingDistance(preview.hash, jpeg), 2) << orientation;
        EXPECT_EQ(preview.width, 800);
        EXPECT_EQ(preview.height, 600);
    }
    // Too small a thumbnail is not used: the full decode gives the same answer as without one.
    const Bytes tiny = encodeHeic(upright, 80, 96, true);
    EXPECT_EQ(perceptualHash(tiny).hash, perceptualHash(tiny, fullDecode).hash);
    // A thumbnail of another shape (stale, or of something else) is not trusted.
    const RgbImage square = makePhoto(600, 600, 13);
    const Bytes foreign = encodeHeic(upright, 80, 320, true, 1, &square);
    EXPECT_EQ(perceptualHash(foreign).hash, perceptualHash(foreign, fullDecode).hash);
    EXPECT_GT(hammingDistance(perceptualHash(foreign).hash, hashOf(encodePng(square))), 10);
    // Cut off inside the image data, with the thumbnail intact: still undecodable.
    Bytes cut = encodeHeic(upright, 80, 320, true);
    cut.resize(cut.size() - 1000);
    EXPECT_EQ(perceptualHash(cut).outcome, HashOutcome::undecodable);
}

TEST(PerceptualHash, NearDuplicateEditsStayClose) {
    const RgbImage photo = makePhoto(1600, 1200, 11);
    const Bytes original = encodeJpeg(photo, 90);
    const std::uint64_t reference = hashOf(original);
    struct Variant {
        const char* name;
        Bytes encoded;
    };
    const std::vector<Variant> variants = {
        {"recompressed q60", encodeJpeg(photo, 60)},
        {"50% resize", encodeJpeg(resizeArea(photo, 800, 600), 85)},
        {"brighter by 10", encodeJpeg(addBrightness(photo, 10), 90)},
        {"3% crop", encodeJpeg(crop(photo, 24, 18, 1600 - 48, 1200 - 36), 90)},
        {"PNG", encodePng(photo)},
    };
    for (const auto& v : variants) EXPECT_LE(hammingDistance(reference, hashOf(v.encoded)), 6) << v.name;
}

TEST(PerceptualHash, DifferentScenesLieFarApart) {
    std::vector<std::uint64_t> hashes;
    for (std::uint32_t seed = 20; seed < 28; ++seed) hashes.push_back(hashOf(encodeJpeg(makePhoto(640, 480, seed), 90)));
    hashes.push_back(hashOf(encodePng(makeNearFixture(0))));
    hashes.push_back(hashOf(encodePng(makeNearFixture(2))));
    for (std::size_t i = 0; i < hashes.size(); ++i)
        for (std::size_t j = i + 1; j < hashes.size(); ++j)
            EXPECT_GT(hammingDistance(hashes[i], hashes[j]), 20) << i << " vs " << j;
}

TEST(PerceptualHash, NearFixtureGroupsAsTheChecksExpect) {
    const std::uint64_t disc0 = hashOf(encodePng(makeNearFixture(0)));
    const std::uint64_t disc1 = hashOf(encodePng(makeNearFixture(1)));
    const std::uint64_t disc4 = hashOf(encodePng(makeNearFixture(4)));
    const std::uint64_t board = hashOf(encodePng(makeNearFixture(2)));
    EXPECT_LE(hammingDistance(disc0, disc1), 10);
    EXPECT_LE(hammingDistance(disc0, disc4), 10);  // kept apart by time alone
    EXPECT_GT(hammingDistance(disc0, board), 10);
    EXPECT_EQ(encodePng(makeNearFixture(2)), encodePng(makeNearFixture(3)));
}

// Hand-held frames of one scene: the same place a few per cent to the side, closer or turned. Their
// canonical hashes can differ by more than the threshold; a pair of their views does not. Frames of
// the same place with other content, and another scene, stay apart.
TEST(PerceptualHash, BurstFramesMatchThroughTheirViewsAndOtherContentDoesNot) {
    constexpr std::uint32_t kScene = 9003;
    const RgbImage scene = makePhoto(640, 480, kScene);
    auto frame = [&](double panX, double panY, double zoom, double degrees) {
        return perceptualHash(encodeJpeg(cameraView(scene, 512, 384, panX, panY, zoom, degrees), 90));
    };
    const ImageHash reference = frame(0, 0, 1, 0);
    ASSERT_EQ(reference.outcome, HashOutcome::ok);
    auto distance = [&](const ImageHash& h) {
        return frameDistance(reference.hash, reference.views, h.hash, h.views, 10);
    };
    struct Variant {
        const char* name;
        ImageHash hashed;
    };
    const std::vector<Variant> burst = {
        {"pan right 8%", frame(0.08, 0, 1, 0)},
        {"pan up 6%", frame(0, -0.06, 1, 0)},
        {"zoom in 8%", frame(0, 0, 1.08, 0)},
        {"tilt 3 degrees", frame(0, 0, 1, 3)},
        {"pan left 4%, zoom in 5%", frame(-0.04, 0, 1.05, 0)},
        {"pan down 6%, tilt -1", frame(0, 0.06, 1, -1)},
    };
    for (const auto& v : burst) {
        const int d = distance(v.hashed);
        EXPECT_LE(d, 10) << v.name;
        // A distance between two of the 64-bit hashes, the same whichever frame comes first.
        std::set<int> possible{hammingDistance(reference.hash, v.hashed.hash)};
        for (std::uint64_t a : reference.views)
            for (std::uint64_t b : v.hashed.views) possible.insert(hammingDistance(a, b));
        EXPECT_EQ(possible.count(d), 1u) << v.name;
        EXPECT_EQ(frameDistance(v.hashed.hash, v.hashed.views, reference.hash, reference.views, 10), d) << v.name;
    }
    // The views are what finds the 8% pan here: its whole-frame hash alone lies outside the threshold.
    EXPECT_GT(hammingDistance(reference.hash, burst[0].hashed.hash), 10);

    const std::vector<Variant> apart = {
        {"same place, other content",
         perceptualHash(encodeJpeg(cameraView(makePhoto(640, 480, kScene, 1, 1), 512, 384, 0, 0, 1, 0), 90))},
        {"same place, other content, panned",
         perceptualHash(encodeJpeg(cameraView(makePhoto(640, 480, kScene, 1, 2), 512, 384, 0.04, 0, 1, 0), 90))},
        {"another scene", perceptualHash(encodeJpeg(makePhoto(512, 384, 9004), 90))},
    };
    for (const auto& v : apart) EXPECT_GT(distance(v.hashed), 10) << v.name;
}

// Views are parts of the frame as shown: the middle view hashes like the middle 90% cut out, and a
// photo stored turned (EXIF orientation 6) has the views of the upright one, in the same places.
TEST(PerceptualHash, ViewsArePartsOfTheDisplayedFrame) {
    const RgbImage upright = makePhoto(800, 600, 31);
    const ImageHash shown = perceptualHash(encodeJpeg(upright, 90));
    const ImageHash turned = perceptualHash(encodeJpeg(storedForOrientation(upright, 6), 90, 6));
    const ImageHash middle = perceptualHash(encodeJpeg(crop(upright, 40, 30, 720, 540), 90));
    const ImageHash corner = perceptualHash(encodeJpeg(crop(upright, 80, 0, 720, 540), 90));  // top right
    ASSERT_EQ(turned.outcome, HashOutcome::ok);
    for (std::size_t v = 0; v < shown.views.size(); ++v)
        EXPECT_LE(hammingDistance(shown.views[v], turned.views[v]), 2) << v;
    EXPECT_LE(hammingDistance(shown.views[4], middle.hash), 4);
    EXPECT_LE(hammingDistance(shown.views[2], corner.hash), 4);
    EXPECT_GT(hammingDistance(shown.views[0], corner.hash), 10);
}

// The viewer shows the stored pixels turned by the EXIF orientation; the hash follows the viewer.
TEST(PerceptualHash, ExifOrientationHashesWhatIsShown) {
    const RgbImage upright = makePhoto(320, 240, 9);
    const std::uint64_t jpegUpright = hashOf(encodeJpeg(upright, 92));
    const std::uint64_t pngUpright = hashOf(encodePng(upright));
    for (int orientation = 1; orientation <= 8; ++orientation) {
        const RgbImage stored = storedForOrientation(upright, orientation);
        const ImageHash jpeg = perceptualHash(encodeJpeg(stored, 92, orientation));
        ASSERT_EQ(jpeg.outcome, HashOutcome::ok);
        // The turned pixels are compressed afresh (the quantiser is not symmetric), hence not exact.
        EXPECT_LE(hammingDistance(jpeg.hash, jpegUpright), 2) << "JPEG orientation " << orientation;
        EXPECT_EQ(jpeg.width, 320) << orientation;
        EXPECT_EQ(jpeg.height, 240) << orientation;
        // Lossless, and the grid average commutes exactly with the eight turns: identical hashes.
        EXPECT_EQ(hashOf(encodePng(stored, false, orientation)), pngUpright) << "PNG orientation " << orientation;
        if (orientation != 1) {
            EXPECT_GT(hammingDistance(hashOf(encodeJpeg(stored, 92)), jpegUpright), 10) << "untagged " << orientation;
        }
    }
}

Bytes withPngChunkCrc(Bytes png, std::size_t chunkStart) {
    // chunkStart points at the chunk's length field; recompute the CRC over type and data.
    const std::uint32_t length = (png[chunkStart] << 24) | (png[chunkStart + 1] << 16) | (png[chunkStart + 2] << 8) |
                                 png[chunkStart + 3];
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = chunkStart + 4; i < chunkStart + 8 + length; ++i) {
        crc ^= png[i];
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    const std::size_t at = chunkStart + 8 + length;
    png[at] = static_cast<std::uint8_t>(crc >> 24);
    png[at + 1] = static_cast<std::uint8_t>(crc >> 16);
    png[at + 2] = static_cast<std::uint8_t>(crc >> 8);
    png[at + 3] = static_cast<std::uint8_t>(crc);
    return png;
}

// A small JPEG whose frame header declares side × side pixels.
Bytes jpegDeclaring(int side, bool progressive) {
    Bytes jpeg = encodeJpeg(makePhoto(64, 64, 1), 80, 0, progressive);
    for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
            jpeg[i + 5] = jpeg[i + 7] = static_cast<std::uint8_t>(side >> 8);
            jpeg[i + 6] = jpeg[i + 8] = static_cast<std::uint8_t>(side);
            return jpeg;
        }
    }
    ADD_FAILURE() << "no frame header";
    return jpeg;
}

Bytes pngDeclaring(std::uint32_t width, std::uint32_t height) {
    Bytes png = encodePng(makePhoto(64, 64, 1));
    // IHDR follows the 8-byte signature: length(4) type(4) width(4) height(4)…
    for (auto [at, value] : {std::pair<std::size_t, std::uint32_t>{16, width}, {20, height}}) {
        for (int k = 0; k < 4; ++k)
            png[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(value >> (24 - 8 * k));
    }
    return withPngChunkCrc(png, 8);
}

Bytes truncated(Bytes bytes, double fraction) {
    bytes.resize(static_cast<std::size_t>(static_cast<double>(bytes.size()) * fraction));
    return bytes;
}

Bytes damagedPngData() {
    Bytes png = encodePng(makePhoto(128, 96, 2));
    // Flip bytes inside the first IDAT's compressed data and keep its CRC valid, so only zlib sees it.
    for (std::size_t i = 8; i + 8 < png.size();) {
        const std::uint32_t length = (png[i] << 24) | (png[i + 1] << 16) | (png[i + 2] << 8) | png[i + 3];
        if (std::memcmp(&png[i + 4], "IDAT", 4) == 0) {
            for (std::size_t k = i + 8 + length / 3; k < i + 8 + length / 3 + 16; ++k) png[k] ^= 0x5A;
            return withPngChunkCrc(png, i);
        }
        i += 12 + length;
    }
    return png;
}

TEST(PerceptualHash, HostileAndDamagedInputFailsCleanly) {
    const RgbImage photo = makePhoto(256, 192, 6);
    struct Case {
        const char* name;
        Bytes encoded;
        HashOutcome expected;
    };
    std::vector<Case> cases = {
        {"text file named .jpg", Bytes(asBytes("This is not a photo.\n").begin(), asBytes("This is not a photo.\n").end()),
         HashOutcome::undecodable},
        {"empty", Bytes{}, HashOutcome::undecodable},
        {"JPEG magic only", Bytes{0xFF, 0xD8, 0xFF}, HashOutcome::undecodable},
        {"truncated JPEG", truncated(encodeJpeg(photo, 90), 0.6), HashOutcome::undecodable},
        {"truncated progressive JPEG", truncated(encodeJpeg(photo, 90, 0, true), 0.6), HashOutcome::undecodable},
        {"truncated PNG", truncated(encodePng(photo), 0.6), HashOutcome::undecodable},
        {"PNG with damaged image data", damagedPngData(), HashOutcome::undecodable},
        {"truncated WebP", truncated(encodeWebp(photo, 80), 0.6), HashOutcome::undecodable},
        {"JPEG declaring 65000x65000", jpegDeclaring(65000, false), HashOutcome::pixelBudget},
        // Under the pixel budget, but its coefficients alone would take over half a gigabyte.
        {"progressive JPEG declaring 14000x14000", jpegDeclaring(14000, true), HashOutcome::pixelBudget},
        {"PNG declaring 100000x100000", pngDeclaring(100000, 100000), HashOutcome::pixelBudget},
        // Under the pixel budget, but one row would take over a gigabyte.
        {"PNG declaring 150000000x1", pngDeclaring(150000000, 1), HashOutcome::pixelBudget},
        // Rows count at least 64 pixels wide: a narrow image this tall costs its rows, not its pixels.
        {"PNG declaring 1x3125001", pngDeclaring(1, 3'125'001), HashOutcome::pixelBudget},
        {"PNG declaring 1x3125000 (its data ends early)", pngDeclaring(1, 3'125'000), HashOutcome::undecodable},
    };
    if (heifEncoderAvailable())
        cases.push_back({"truncated HEIC", truncated(encodeHeic(photo, 70), 0.6), HashOutcome::undecodable});
    for (const auto& c : cases) EXPECT_EQ(perceptualHash(c.encoded).outcome, c.expected) << c.name;
}

TEST(PerceptualHash, PixelBudgetIsCheckedBeforeDecodingInEveryFormat) {
    const RgbImage photo = makePhoto(256, 192, 6);
    std::vector<std::pair<const char*, Bytes>> files = {
        {"JPEG", encodeJpeg(photo, 90)}, {"PNG", encodePng(photo)}, {"WebP", encodeWebp(photo, 80)}};
    if (heifEncoderAvailable()) files.emplace_back("HEIC", encodeHeic(photo, 70));
    for (const auto& [name, encoded] : files) {
        EXPECT_EQ(perceptualHash(encoded, HashLimits{256 * 192 - 1}).outcome, HashOutcome::pixelBudget) << name;
        const ImageHash exact = perceptualHash(encoded, HashLimits{256 * 192});
        EXPECT_EQ(exact.outcome, HashOutcome::ok) << name;
        EXPECT_EQ(exact.width, 256) << name;
        EXPECT_EQ(exact.height, 192) << name;
    }
}

TEST(PerceptualHash, DecoderMemoryIsCapped) {
    const RgbImage photo = makePhoto(1600, 1200, 8);
    HashLimits tight;
    tight.maximumDecoderBytes = 2u << 20;
    // A progressive JPEG keeps every coefficient (about 6 MB here); a baseline one streams.
    EXPECT_EQ(perceptualHash(encodeJpeg(photo, 90, 0, true), tight).outcome, HashOutcome::pixelBudget);
    EXPECT_EQ(perceptualHash(encodeJpeg(photo, 90), tight).outcome, HashOutcome::ok);
    EXPECT_EQ(perceptualHash(encodePng(photo), tight).outcome, HashOutcome::ok);
    // An interlaced PNG too large to reassemble is read from its last pass (every odd row).
    const ImageHash oddRows = perceptualHash(encodePng(photo, true), tight);
    ASSERT_EQ(oddRows.outcome, HashOutcome::ok);
    EXPECT_LE(hammingDistance(oddRows.hash, hashOf(encodePng(photo))), 2);
    EXPECT_EQ(oddRows.height, 1200);
    if (heifEncoderAvailable()) {
        const Bytes heic = encodeHeic(photo, 70, 0, true);
        EXPECT_EQ(perceptualHash(heic, tight).outcome, HashOutcome::pixelBudget);
        EXPECT_EQ(perceptualHash(heic).outcome, HashOutcome::ok);
    }
}

// A progressive JPEG's scans each decode every block of their components again; a file of many
// scans that change nothing is small but asks for that work many times over.
TEST(PerceptualHash, DecodeWorkOfAJpegIsCappedAcrossItsScans) {
    const RgbImage photo = makePhoto(512, 512, 14);
    // 512 × 512 grey: 64 × 64 = 4096 blocks in every scan.
    const Bytes manyScans = encodeGreyJpegWithScans(photo, 40);  // 41 scans: 167,936 blocks
    const Bytes fewScans = encodeGreyJpegWithScans(photo, 5);    // 6 scans: 24,576 blocks
    struct Case {
        const char* name;
        const Bytes& encoded;
        std::uint64_t maximumBlocks;
        HashOutcome expected;
    } cases[] = {
        {"41 scans within a budget of exactly their blocks", manyScans, 41 * 4096, HashOutcome::ok},
        {"41 scans with one block less", manyScans, 41 * 4096 - 1, HashOutcome::pixelBudget},
        {"41 scans within a budget of 20 scans", manyScans, 20 * 4096, HashOutcome::pixelBudget},
        {"6 scans within a budget of 20 scans", fewScans, 20 * 4096, HashOutcome::ok},
        {"6 scans within a budget of exactly their blocks", fewScans, 6 * 4096, HashOutcome::ok},
        {"6 scans with one block less", fewScans, 6 * 4096 - 1, HashOutcome::pixelBudget},
    };
    for (const Case& c : cases) {
        HashLimits limits;
        limits.maximumDecodeBlocks = c.maximumBlocks;
        const ImageHash hashed = perceptualHash(c.encoded, limits);
        EXPECT_EQ(hashed.outcome, c.expected) << c.name;
        EXPECT_EQ(hashed.width, 512) << c.name;
    }
}

// Everything a decoder allocates, its own tables and rows and the codec's, stays within the memory
// budget, or the image is refused before it is decoded.
TEST(PerceptualHash, DecoderHeapStaysWithinTheMemoryBudget) {
    if (!PeakHeap::available()) GTEST_SKIP() << "heap accounting needs the sanitizer build";
    const RgbImage photo = makePhoto(800, 600, 8);
    struct Case {
        const char* name;
        Bytes encoded;
        std::uint64_t budget;
        HashOutcome expected;
    };
    const std::vector<Case> cases = {
        // One pixel wide and 200,000 rows tall: tables per row would take megabytes.
        {"PNG 1 x 200,000 grey", encodeFlatPng(1, 200'000, 8, PNG_COLOR_TYPE_GRAY), 1u << 20, HashOutcome::ok},
        // libpng's two rows of 8 bytes a pixel, this decoder's RGBA row, grey row and column table:
        // about 3.3 MB.
        {"PNG 100,000 x 20 16-bit RGBA, 3 MB", encodeFlatPng(100'000, 20, 16, PNG_COLOR_TYPE_RGBA), 3'000'000,
         HashOutcome::pixelBudget},
        {"PNG 100,000 x 20 16-bit RGBA, 4 MiB", encodeFlatPng(100'000, 20, 16, PNG_COLOR_TYPE_RGBA), 4u << 20,
         HashOutcome::ok},
        {"PNG 100,000 x 20 palette", encodeFlatPng(100'000, 20, 8, PNG_COLOR_TYPE_PALETTE), 4u << 20, HashOutcome::ok},
        {"interlaced PNG 1000 x 1000 reassembled", encodeFlatPng(1000, 1000, 8, PNG_COLOR_TYPE_RGB, true), 4u << 20,
         HashOutcome::ok},
        {"interlaced PNG 1000 x 1000 from its last pass", encodeFlatPng(1000, 1000, 8, PNG_COLOR_TYPE_RGB, true), 3u << 20,
         HashOutcome::ok},
        // Forty zTXt chunks of 256 KiB each, a few kilobytes in the file.
        {"PNG with 10 MiB of compressed text", encodeFlatPng(64, 64, 8, PNG_COLOR_TYPE_RGB, false, 40, 256u << 10),
         2u << 20, HashOutcome::ok},
        {"progressive JPEG 800 x 600", encodeJpeg(photo, 90, 0, true), 4u << 20, HashOutcome::ok},
        {"baseline JPEG 800 x 600", encodeJpeg(photo, 90), 1u << 20, HashOutcome::ok},
    };
    for (const auto& c : cases) {
        HashLimits limits;
        limits.maximumDecoderBytes = c.budget;
        HashOutcome outcome;
        std::int64_t peak;
        {
            PeakHeap heap;
            outcome = perceptualHash(c.encoded, limits).outcome;
            peak = heap.peak();
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
        EXPECT_LE(peak, static_cast<std::int64_t>(c.budget)) << c.name;
    }
}

TEST(PerceptualHash, ConcurrentCallsGiveTheSerialResults) {
    std::vector<Bytes> files;
    for (std::uint32_t seed = 40; seed < 44; ++seed) {
        const RgbImage photo = makePhoto(400, 300, seed);
        files.push_back(encodeJpeg(photo, 85, static_cast<int>(seed % 8) + 1));
        files.push_back(encodePng(photo));
        files.push_back(encodeWebp(photo, 80));
    }
    files.push_back(truncated(files[0], 0.5));
    std::vector<ImageHash> serial;
    for (const auto& f : files) serial.push_back(perceptualHash(f));
    std::vector<std::vector<ImageHash>> parallel(4, std::vector<ImageHash>(files.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < parallel.size(); ++t) {
        threads.emplace_back([&, t] {
            for (std::size_t k = 0; k < files.size(); ++k) {
                const std::size_t i = (k + t * 3) % files.size();
                parallel[t][i] = perceptualHash(files[i]);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& results : parallel) {
        for (std::size_t i = 0; i < files.size(); ++i) {
            EXPECT_EQ(results[i].outcome, serial[i].outcome) << i;
            EXPECT_EQ(results[i].hash, serial[i].hash) << i;
        }
    }
}

}  // namespace
