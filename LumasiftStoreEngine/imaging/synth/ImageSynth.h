#pragma once
// Deterministic generated photos and their encodings, for tests and benchmarks: no binary fixtures
// are kept in the repository. Encoders abort on failure; they are not for outside input.
#include <cstdint>
#include <vector>

#include "platform/core/Bytes.h"

namespace lumasift::engine::synth {

struct RgbImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> rgb;  // row-major, 3 bytes a pixel

    std::uint8_t* at(int x, int y) { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<std::size_t>(y) * width + x) * 3]; }
};

// A scene with a lit background, overlapping shapes with texture, fine detail and sensor noise. The
// scene is drawn in relative coordinates, so one seed gives the same picture at any size; noiseSeed
// varies only the per-pixel noise. The golden hash test hashes these pictures: a change here shows
// there as a hash change.
// contentSeed, when not 0, draws other shapes over the same background and light: the same place
// with different content, a hard negative for near-duplicate matching.
RgbImage makePhoto(int width, int height, std::uint32_t seed, std::uint32_t noiseSeed = 1, std::uint32_t contentSeed = 0);

// The synthetic near-fixture pictures: index 0…4 (2 and 3 identical checkerboards), 128 × 96.
RgbImage makeNearFixture(int index);

// Edits.
RgbImage resizeArea(const RgbImage& image, int width, int height);  // box filter
RgbImage crop(const RgbImage& image, int left, int top, int width, int height);
RgbImage addBrightness(const RgbImage& image, int delta);
// A camera's view of a larger scene, as a hand-held burst frame sees it: a width × height frame whose
// centre lies at the scene's centre moved by (panX, panY) frame widths and heights, showing 1 / zoom
// of the frame that zoom 1 shows, turned by `degrees`; zoom 1 shows width × height scene pixels.
// Bilinear sampling; the view must stay inside the scene.
RgbImage cameraView(const RgbImage& scene, int width, int height, double panX, double panY, double zoom, double degrees);
// The stored image that a viewer applying EXIF orientation 1…8 shows as `upright`.
RgbImage storedForOrientation(const RgbImage& upright, int orientation);

// Encoders. exifOrientation 0 writes no EXIF.
Bytes encodeJpeg(const RgbImage& image, int quality, int exifOrientation = 0, bool progressive = false);
Bytes encodePng(const RgbImage& image, bool interlaced = false, int exifOrientation = 0);
// The image's grey (its luma) as a progressive JPEG of 1 + acScans scans: the DC scan, then one scan
// for each of the AC coefficients 1 … acScans − 1 and one for the rest (acScans 1…63).
Bytes encodeGreyJpegWithScans(const RgbImage& image, int acScans);
// A PNG of one colour (every sample 0x5A…) in any libpng colour type and bit depth, with
// textChunks zTXt chunks of textBytes bytes each before the image data. Rows are written one at a
// time, so very wide or very tall images cost only their encoding time.
Bytes encodeFlatPng(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, bool interlaced = false,
                    int textChunks = 0, std::size_t textBytes = 0);
Bytes encodeWebp(const RgbImage& image, float quality);
bool heifEncoderAvailable();
// thumbnailSide 0: no embedded thumbnail. fast trades compression for encoding speed. orientation
// 1…8 stores the image with the rotation and mirror properties that a viewer applies (like EXIF).
// thumbnailOf: the picture the thumbnail shows, when it is not `image` (a stale or foreign thumbnail).
Bytes encodeHeic(const RgbImage& image, int quality, int thumbnailSide = 0, bool fast = false, int orientation = 1,
                 const RgbImage* thumbnailOf = nullptr);

// The TIFF payload of an EXIF block holding only the orientation tag, "Exif\0\0" included.
Bytes exifOrientationBlock(int orientation);

}  // namespace lumasift::engine::synth
