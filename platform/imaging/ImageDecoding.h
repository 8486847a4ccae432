#pragma once
// Bounded image decoding for what the screens show: the stored size and EXIF orientation read from an
// image's header, a reduced RGBA decode whose longer side is at most a given size with the orientation
// applied to the pixels, and PNG encoding. Images are never decoded at full size where the codec can
// scale (JPEG: N/8 DCT scaling; WebP: its downscaler); PNG is streamed row by row; HEIF uses its embedded
// thumbnail when that covers the size asked for, and is otherwise decoded whole (its codecs cannot
// scale), after the pixel budget was checked from its header. Small derivatives are written as JPEG.
//
// Thread-safe and stateless. Errors: Failure<ImageDecodeError>; CancellationError when the stop token
// is set before, during or right after the decode.
#include <cstdint>
#include <optional>
#include <stop_token>

#include "platform/core/Bytes.h"
#include "platform/core/Failure.h"
#include "platform/imaging/ImageFormat.h"

namespace lumasift::imaging {

enum class ImageDecodeError {
    invalidImage,    // not an image this program reads, or damaged
    budgetExceeded,  // the stored size is over the pixel budget, or the decoder would need too much memory
};

// Rows of bytesPerRow bytes, 8-bit RGBA (alpha 255 for opaque images), height rows.
struct RgbaBitmap {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t bytesPerRow = 0;
    Bytes pixels;
    bool operator==(const RgbaBitmap&) const = default;

    // The pixel at (x, y): 4 bytes.
    const std::uint8_t* at(std::int64_t x, std::int64_t y) const { return pixels.data() + y * bytesPerRow + x * 4; }
};

struct ImageProperties {
    ImageFormat format = ImageFormat::unknown;
    std::int64_t pixelWidth = 0;  // as stored, before the orientation (HEIF: with its transformations)
    std::int64_t pixelHeight = 0;
    int orientation = 1;  // EXIF 1…8 (JPEG APP1, PNG eXIf); 1 when absent or unreadable, and for HEIF and WebP
};

// Reads the header only. invalidImage when the data is no readable image or states a side below 1.
ImageProperties readImageProperties(ByteView encoded);

// Whether the orientation turns the picture a quarter turn (5…8), so width and height trade places.
inline bool swapsSides(int orientation) { return orientation >= 5 && orientation <= 8; }

// The image reduced to fit maximumPixelSize on its longer side (never enlarged; aspect ratio kept,
// each side at least 1), as displayed: the EXIF orientation applied. budgetExceeded, before anything is
// decoded, when the stored width × height is over maximumSourcePixels.
RgbaBitmap decodeThumbnail(ByteView encoded, std::int64_t maximumPixelSize, std::int64_t maximumSourcePixels,
                           std::stop_token stop = {});

// The size of an image of width × height reduced to fit maximumPixelSize on its longer side.
struct FittedSize {
    std::int64_t width;
    std::int64_t height;
};
FittedSize fittedSize(std::int64_t width, std::int64_t height, std::int64_t maximumPixelSize);

// The HEIF image's largest embedded thumbnail reduced to fit maximumPixelSize, as displayed; none when the
// data is no HEIF, has no thumbnail of the picture's shape, or its largest is under minimumPixelSize on
// its longer side. invalidImage for damaged HEIF data.
std::optional<RgbaBitmap> decodeEmbeddedThumbnail(ByteView encoded, std::int64_t maximumPixelSize,
                                                  std::int64_t minimumPixelSize = 1);

// The bitmap as a PNG (8-bit RGBA; an opaque one as RGB, stored without compression), made for speed.
// invalidImage for a bitmap without pixels.
Bytes encodePng(const RgbaBitmap& bitmap);

// The bitmap as a baseline JPEG of the given quality (1...100, 4:2:0 chroma), alpha dropped. invalidImage
// for a bitmap without pixels or a quality out of range.
Bytes encodeJpeg(const RgbaBitmap& bitmap, int quality);

// Tightly packed 8-bit RGB rows (width × 3 bytes each, no padding), top row first.
struct RgbPixels {
    std::int64_t width = 0;
    std::int64_t height = 0;
    Bytes samples;
    bool operator==(const RgbPixels&) const = default;
};

// The pixels as a PNG whose bytes depend on nothing but the pixels and the libpng and zlib builds: 8-bit
// RGB, not interlaced, every row filtered with "none", zlib level 9 with the default strategy, window and
// memory level, and no ancillary chunk (no text, time, gamma or colour profile). Digests of these bytes
// stay the same from process to process. invalidImage for sides below 1 or a sample count that does not
// match them.
Bytes encodeReproduciblePng(const RgbPixels& pixels);

}  // namespace lumasift::imaging

namespace lumasift {
template <>
const char* failureName<imaging::ImageDecodeError>(imaging::ImageDecodeError code);
}
