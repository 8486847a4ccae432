/*
 * Draws RGB pictures from seeds or fixed formulas, derives altered views of them, and encodes
 * pictures to JPEG, PNG, WebP and HEIC in memory. Pictures travel as RgbImage values with three
 * packed bytes a pixel, and the functions that alter one return a new picture. JPEG and PNG each
 * have one shared routine that makes the library calls in order, while the public encoders pass in
 * callbacks for settings and rows. The HEIC path first asks whether an encoder exists, which also
 * initialises libheif. Errors detected here end the process instead of being returned.
 */
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/encode.h>

namespace lumasift::engine::synth {
namespace {

// SplitMix64: fully specified, so a seed gives the same picture everywhere.
struct Random {
    std::uint64_t state;
    explicit Random(std::uint64_t seed) : state(seed * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) {}
    std::uint64_t next() {
        std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Keeps the top 53 bits, as many as a double holds exactly, and divides by 2^53, so the result
    // is at least 0 and below 1.
    double unit() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }
    double range(double lo, double hi) { return lo + (hi - lo) * unit(); }
};

// Rounds first, then limits: -3.2 becomes 0, 127.5 becomes 128 and 300 becomes 255. Converting
// straight to a byte would wrap instead.
std::uint8_t clamp8(double v) { return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l)); }

// Does not return, so callers can go on without an error path or cleanup after it.
[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "image synth: %s\n", what);
    std::abort();
}

// The centre is given as fractions of the picture's width and height. The radii are fractions of
// the height in both directions, so a shape keeps its proportions whatever the aspect ratio.
// Angles are in radians, and the stripe frequency is in radians per picture height.
struct Shape {
    int kind;  // 0 ellipse, 1 rectangle, 2 ring
    double cx, cy, rx, ry, angle;
    double colour[3];
    double stripeFrequency, stripeAngle, stripeAmplitude;
};

}  // namespace

// The seed fixes the horizon, band colours and light waves. A nonzero contentSeed restarts the
// generator for the shapes alone, giving other objects on the same background; noiseSeed changes
// only the noise. Each draw advances the generator, so adding, removing or reordering one changes
// what is drawn after it and hence the picture for a given seed.
RgbImage makePhoto(int width, int height, std::uint32_t seed, std::uint32_t noiseSeed, std::uint32_t contentSeed) {
    RgbImage image{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    Random random(seed);
    const double horizon = random.range(0.3, 0.7);
    double sky[2][3], ground[2][3];
    for (auto& c : sky)
        for (double& v : c) v = random.range(40, 230);
    for (auto& c : ground)
        for (double& v : c) v = random.range(20, 200);
    struct Wave {
        double fx, fy, phase, amplitude;
    } waves[4];
    // A braced list is evaluated left to right, so the four draws reach the same fields with any
    // compiler; function arguments would not promise that.
    for (auto& w : waves) w = {random.range(-6, 6), random.range(-6, 6), random.range(0, 6.28), random.range(4, 14)};
    if (contentSeed != 0) random = Random(0xC0FFEEull * contentSeed + seed);
    // Gives 10 to 17 shapes.
    const int shapeCount = 10 + static_cast<int>(random.next() % 8);
    std::vector<Shape> shapes(static_cast<std::size_t>(shapeCount));
    for (auto& s : shapes) {
        s.kind = static_cast<int>(random.next() % 3);
        s.cx = random.range(0.0, 1.0);
        s.cy = random.range(0.0, 1.0);
        s.rx = random.range(0.03, 0.25);
        s.ry = s.rx * random.range(0.5, 1.8);
        s.angle = random.range(0, 3.14159);
        for (double& v : s.colour) v = random.range(0, 255);
        s.stripeFrequency = random.range(20, 160);
        s.stripeAngle = random.range(0, 3.14159);
        s.stripeAmplitude = random.range(0, 30);
    }
    const double aspect = static_cast<double>(width) / height;
    // One row in floating point: gradient, light and stripes may pass 0 or 255 here, and are
    // rounded and limited only once the noise is added.
    std::vector<double> row(static_cast<std::size_t>(width) * 3);
    Random noise(0xA5A5ull * noiseSeed + seed);
    for (int y = 0; y < height; ++y) {
        const double v = (y + 0.5) / height;
        for (int x = 0; x < width; ++x) {
            const double u = (x + 0.5) / width;
            double* p = &row[static_cast<std::size_t>(x) * 3];
            const bool above = v < horizon;
            // Runs from 0 to 1 down each band: with the horizon at 0.5, v = 0.75 gives t = 0.5,
            // halfway between the two ground colours. The horizon stays between 0.3 and 0.7, so
            // neither divisor reaches zero.
            const double t = above ? v / horizon : (v - horizon) / (1 - horizon);
            const auto& pair = above ? sky : ground;
            double light = 0;
            for (const auto& w : waves) light += w.amplitude * std::sin(6.2832 * (w.fx * u + w.fy * v) + w.phase);
            for (int c = 0; c < 3; ++c) p[c] = pair[0][c] * (1 - t) + pair[1][c] * t + light;
        }
        for (const auto& s : shapes) {
            const double dy = (v - s.cy);
            // The farthest point of a shape is a rectangle's corner, at most 1.415 times the
            // larger radius from the centre, so a margin of 1.5 cuts nothing off at any angle.
            if (std::fabs(dy) > std::max(s.rx, s.ry) * 1.5) continue;
            // The same margin across the row, divided by the aspect because the radii are in
            // picture heights while columns are fractions of the width. x1 is exclusive, and its +
            // 1 makes up for the truncation.
            const int x0 = std::max(0, static_cast<int>((s.cx - 1.5 * std::max(s.rx, s.ry) / aspect) * width));
            const int x1 = std::min(width, static_cast<int>((s.cx + 1.5 * std::max(s.rx, s.ry) / aspect) * width) + 1);
            const double ca = std::cos(s.angle), sa = std::sin(s.angle);
            for (int x = x0; x < x1; ++x) {
                const double dx = ((x + 0.5) / width - s.cx) * aspect;
                // Turns the offset into the shape's own axes and divides by the radii, so the edge
                // lies at 1 for the tests below.
                const double lx = (dx * ca + dy * sa) / s.rx;
                const double ly = (-dx * sa + dy * ca) / s.ry;
                bool inside = false;
                if (s.kind == 0) inside = lx * lx + ly * ly <= 1;
                else if (s.kind == 1) inside = std::fabs(lx) <= 1 && std::fabs(ly) <= 1;
                else {
                    const double r = lx * lx + ly * ly;
                    // r is a squared distance, so the hole reaches to about 0.67 of the radius,
                    // the square root of 0.45.
                    inside = r <= 1 && r >= 0.45;
                }
                if (!inside) continue;
                const double stripe = s.stripeAmplitude * std::sin(s.stripeFrequency * (dx * std::cos(s.stripeAngle) +
                                                                                        dy * std::sin(s.stripeAngle)));
                // Full colour at the centre; on a rectangle it runs from 1.5 times the colour at
                // corner (-1, -1) to 0.5 at (1, 1).
                const double shade = 1.0 - 0.25 * (lx + ly);
                double* p = &row[static_cast<std::size_t>(x) * 3];
                // Replaces what was there instead of blending, so later shapes cover earlier ones.
                for (int c = 0; c < 3; ++c) p[c] = s.colour[c] * shade + stripe;
            }
        }
        std::uint8_t* out = image.at(0, y);
        for (int i = 0; i < width * 3; ++i) {
            // Roughly Gaussian sensor noise from the sum of three uniforms.
            const double n = (noise.unit() + noise.unit() + noise.unit() - 1.5) * 9.0;
            out[i] = clamp8(row[static_cast<std::size_t>(i)] + n);
        }
    }
    return image;
}

// Small fixed pictures without randomness. Indices 2 and 3 give the same checkerboard; the others
// give a light disc and corner block on a dark ground. Index 1 moves the disc two pixels and
// changes one channel of each colour, index 4 changes only those channels, by less, and any other
// index gives the base picture.
RgbImage makeNearFixture(int index) {
    RgbImage image{128, 96, std::vector<std::uint8_t>(128 * 96 * 3)};
    // Colours are fractions of full scale: 0.12 * 255 = 30.6 is stored as 31.
    auto put = [&](int x, int y, const double(&c)[3]) {
        std::uint8_t* p = image.at(x, y);
        for (int i = 0; i < 3; ++i) p[i] = clamp8(c[i] * 255.0);
    };
    const double c1[3] = {0.12, 0.21, 0.31}, c2[3] = {0.78, 0.57, 0.25};
    if (index == 2 || index == 3) {
        // Cells are 12 by 10 pixels; the one at the top left has an even sum and takes c2.
        for (int y = 0; y < 96; ++y)
            for (int x = 0; x < 128; ++x) put(x, y, ((x / 12 + y / 10) % 2 == 1) ? c1 : c2);
        return image;
    }
    double light[3] = {0.78, 0.57, 0.25}, dark[3] = {0.12, 0.21, 0.31};
    int cx = 48;
    if (index == 1) {
        cx = 50;
        light[0] = 0.82;
        dark[1] = 0.25;
    }
    if (index == 4) {
        light[0] = 0.80;
        dark[1] = 0.23;
    }
    for (int y = 0; y < 96; ++y) {
        for (int x = 0; x < 128; ++x) {
            // Compared in whole numbers, so no rounding affects the edge: 26 pixels from the
            // centre along an axis is inside (676), 27 is outside (729).
            const bool disc = (x - cx) * (x - cx) + (y - 43) * (y - 43) <= 699;
            const bool corner = x >= 84 && y >= 66;
            put(x, y, disc || corner ? light : dark);
        }
    }
    return image;
}

// Each output pixel is the mean of the source area it covers, with partly covered pixels weighted
// by their share. From 3 columns to 2, sx is 1.5: the first output column takes all of column 0
// and half of column 1. Enlarging works too, as the covered area is then smaller than one pixel.
// The target sides must not be zero.
RgbImage resizeArea(const RgbImage& image, int width, int height) {
    RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    const double sx = static_cast<double>(image.width) / width;
    const double sy = static_cast<double>(image.height) / height;
    std::vector<double> acc(static_cast<std::size_t>(width) * 3);
    for (int y = 0; y < height; ++y) {
        std::fill(acc.begin(), acc.end(), 0.0);
        const double y0 = y * sy, y1 = (y + 1) * sy;
        // The upper limit is capped because y1 of the last row may round to just above the image
        // height, and ceil would then reach one row too far.
        for (int iy = static_cast<int>(y0); iy < std::min(image.height, static_cast<int>(std::ceil(y1))); ++iy) {
            const double wy = std::min<double>(iy + 1, y1) - std::max<double>(iy, y0);
            for (int x = 0; x < width; ++x) {
                const double x0 = x * sx, x1 = (x + 1) * sx;
                for (int ix = static_cast<int>(x0); ix < std::min(image.width, static_cast<int>(std::ceil(x1))); ++ix) {
                    const double w = wy * (std::min<double>(ix + 1, x1) - std::max<double>(ix, x0));
                    const std::uint8_t* p = image.at(ix, iy);
                    for (int c = 0; c < 3; ++c) acc[static_cast<std::size_t>(x) * 3 + c] += w * p[c];
                }
            }
        }
        // sx * sy is the covered area and so the sum of the weights; dividing by it turns the sum
        // into a mean.
        for (int i = 0; i < width * 3; ++i)
            out.rgb[static_cast<std::size_t>(y) * width * 3 + i] = clamp8(acc[static_cast<std::size_t>(i)] / (sx * sy));
    }
    return out;
}

// The caller must keep the rectangle inside the image. Rows are copied one by one because the
// source rows are longer than the cut whenever it is narrower than the image.
RgbImage crop(const RgbImage& image, int left, int top, int width, int height) {
    RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    for (int y = 0; y < height; ++y)
        std::memcpy(out.at(0, y), image.at(left, top + y), static_cast<std::size_t>(width) * 3);
    return out;
}

// Clipping loses detail, so the opposite delta need not restore the picture: 250 + 20 is stored as
// 255, and 255 - 20 gives 235.
RgbImage addBrightness(const RgbImage& image, int delta) {
    RgbImage out = image;
    for (auto& v : out.rgb) v = clamp8(v + delta);
    return out;
}

// Goes through the output pixels and looks up where each falls in the scene, so rotation and zoom
// leave no holes. Pans are fractions of the output size and move the view's centre. At zoom 1
// neighbouring output pixels are one scene pixel apart, at zoom 2 half a pixel. Zoom must not be
// zero, and the scene needs at least two pixels on each side.
RgbImage cameraView(const RgbImage& scene, int width, int height, double panX, double panY, double zoom, double degrees) {
    RgbImage out{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
    const double angle = degrees * std::acos(-1.0) / 180.0;
    const double c = std::cos(angle) / zoom, s = std::sin(angle) / zoom;
    const double cx = scene.width / 2.0 + panX * width, cy = scene.height / 2.0 + panY * height;
    for (int y = 0; y < height; ++y) {
        const double dy = y + 0.5 - height / 2.0;
        for (int x = 0; x < width; ++x) {
            const double dx = x + 0.5 - width / 2.0;
            // The 0.5 turns a position measured to pixel centres into an index. The upper bound
            // leaves room for the neighbour at ix + 1: in a scene 100 wide, sx stops at 98.999, so
            // ix is 98 and the neighbour 99. Positions outside the scene repeat its border.
            const double sx = std::clamp(cx + dx * c - dy * s - 0.5, 0.0, scene.width - 1.001);
            const double sy = std::clamp(cy + dx * s + dy * c - 0.5, 0.0, scene.height - 1.001);
            const int ix = static_cast<int>(sx), iy = static_cast<int>(sy);
            const double fx = sx - ix, fy = sy - iy;
            const std::uint8_t* p00 = scene.at(ix, iy);
            const std::uint8_t* p10 = scene.at(ix + 1, iy);
            const std::uint8_t* p01 = scene.at(ix, iy + 1);
            const std::uint8_t* p11 = scene.at(ix + 1, iy + 1);
            std::uint8_t* o = out.at(x, y);
            for (int k = 0; k < 3; ++k) {
                // Blends the four neighbours, first across each of the two rows, then between
                // them.
                o[k] = clamp8((p00[k] * (1 - fx) + p10[k] * fx) * (1 - fy) + (p01[k] * (1 - fx) + p11[k] * fx) * fy);
            }
        }
    }
    return out;
}

// Builds the pixels a file must hold so that a viewer applying the EXIF orientation sees the
// upright picture; it is the inverse of what the viewer does. Values outside 2 to 8 copy the
// picture unchanged.
RgbImage storedForOrientation(const RgbImage& upright, int orientation) {
    // Orientations 5 to 8 exchange the axes, so the stored width is the upright height.
    const bool swap = orientation >= 5 && orientation <= 8;
    const int ws = swap ? upright.height : upright.width;
    const int hs = swap ? upright.width : upright.height;
    RgbImage stored{ws, hs, std::vector<std::uint8_t>(upright.rgb.size())};
    for (int y = 0; y < upright.height; ++y) {
        for (int x = 0; x < upright.width; ++x) {
            int sx = x, sy = y;
            switch (orientation) {
                case 2: sx = ws - 1 - x; break;
                case 3:
                    sx = ws - 1 - x;
                    sy = hs - 1 - y;
                    break;
                case 4: sy = hs - 1 - y; break;
                case 5:
                    sx = y;
                    sy = x;
                    break;
                case 6:
                    // The viewer turns this one a quarter clockwise. For an upright picture of 3
                    // by 2, stored as 2 by 3, the top left pixel goes to (0, 2), the bottom left.
                    sx = y;
                    sy = hs - 1 - x;
                    break;
                case 7:
                    sx = ws - 1 - y;
                    sy = hs - 1 - x;
                    break;
                case 8:
                    sx = ws - 1 - y;
                    sy = x;
                    break;
                default: break;
            }
            std::memcpy(stored.at(sx, sy), upright.at(x, y), 3);
        }
    }
    return stored;
}

// The offset to IFD0 counts from the first 'M', not from the Exif prefix, so the block stays valid
// when a caller removes those six bytes. A SHORT fills the first two bytes of the four-byte value
// field, hence the zeros after o.
Bytes exifOrientationBlock(int orientation) {
    const auto o = static_cast<std::uint8_t>(orientation);
    return Bytes{'E',  'x',  'i', 'f', 0, 0, 'M', 'M', 0, 42, 0, 0, 0, 8,  // big-endian TIFF, IFD0 at 8
                 0,    1,                                                  // one entry
                 0x01, 0x12, 0,   3,   0, 0, 0,   1,   0, o,  0, 0,        // orientation, SHORT, 1, value
                 0,    0,    0,   0};                                      // no next IFD
}

namespace {

// One image through libjpeg: configure sets everything after the defaults, rowAt gives each row.
Bytes compressJpeg(const RgbImage& image, int components, J_COLOR_SPACE space, int quality,
                   const std::function<void(jpeg_compress_struct&)>& configure,
                   const std::function<JSAMPROW(int)>& rowAt) {
    jpeg_compress_struct cinfo{};
    jpeg_error_mgr error{};
    // libjpeg's standard handler prints the message and exits the process on a fatal error, so no
    // error return is needed below.
    cinfo.err = jpeg_std_error(&error);
    jpeg_create_compress(&cinfo);
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
    // Given a null buffer, libjpeg allocates one with malloc and replaces it as the output grows;
    // it belongs to this function and is freed below.
    jpeg_mem_dest(&cinfo, &buffer, &size);
    cinfo.image_width = static_cast<JDIMENSION>(image.width);
    cinfo.image_height = static_cast<JDIMENSION>(image.height);
    cinfo.input_components = components;
    cinfo.in_color_space = space;
    // Needs the input colour space set beforehand, and overwrites the other settings, so quality
    // and configure must come after it.
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, quality, TRUE);
    // configure must also call jpeg_start_compress, as nothing here does. That lets it change
    // settings before the start and write markers after it, ahead of the first row.
    configure(cinfo);
    while (cinfo.next_scanline < cinfo.image_height) {
        JSAMPROW row = rowAt(static_cast<int>(cinfo.next_scanline));
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    // Buffer and size are final only after jpeg_finish_compress has flushed the last bytes.
    Bytes out(buffer, buffer + size);
    jpeg_destroy_compress(&cinfo);
    std::free(buffer);
    return out;
}

}  // namespace

// An exifOrientation of 0 leaves the EXIF block out. The value is only recorded: the pixels are
// written as given.
Bytes encodeJpeg(const RgbImage& image, int quality, int exifOrientation, bool progressive) {
    const Bytes exif = exifOrientation != 0 ? exifOrientationBlock(exifOrientation) : Bytes{};
    return compressJpeg(
        image, 3, JCS_RGB, quality,
        [&](jpeg_compress_struct& cinfo) {
            if (progressive) jpeg_simple_progression(&cinfo);
            jpeg_start_compress(&cinfo, TRUE);
            if (!exif.empty()) jpeg_write_marker(&cinfo, JPEG_APP0 + 1, exif.data(), static_cast<unsigned>(exif.size()));
        },
        [&](int y) { return const_cast<JSAMPROW>(image.at(0, y)); });
}

// Writes a progressive file with acScans + 1 scans: one for the DC coefficient and the rest
// sharing the 63 AC coefficients. Each AC scan needs at least one coefficient, hence the limit of
// 63.
Bytes encodeGreyJpegWithScans(const RgbImage& image, int acScans) {
    if (acScans < 1 || acScans > 63) fail("jpeg scans");
    std::vector<jpeg_scan_info> scans(static_cast<std::size_t>(acScans) + 1);
    scans[0] = {1, {0, 0, 0, 0}, 0, 0, 0, 0};
    // Every AC scan takes one coefficient, except that the last takes all that remain: with
    // acScans 3 the bands are 1 to 1, 2 to 2 and 3 to 63.
    for (int i = 1; i <= acScans; ++i)
        scans[static_cast<std::size_t>(i)] = {1, {0, 0, 0, 0}, i, i == acScans ? 63 : i, 0, 0};
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(image.width));
    return compressJpeg(
        image, 1, JCS_GRAYSCALE, 90,
        [&](jpeg_compress_struct& cinfo) {
            // libjpeg keeps this pointer, so the scans vector must outlive the whole compression.
            // Set any earlier, it would be cleared by jpeg_set_defaults.
            cinfo.scan_info = scans.data();
            cinfo.num_scans = acScans + 1;
            jpeg_start_compress(&cinfo, TRUE);
        },
        [&](int y) {
            const std::uint8_t* rgb = image.at(0, y);
            for (int x = 0; x < image.width; ++x) {
                const std::uint8_t* p = rgb + 3 * x;
                // Fixed-point luma: the weights add up to 65536, so white stays 255, and 32768
                // rounds to nearest.
                grey[static_cast<std::size_t>(x)] =
                    static_cast<std::uint8_t>((19595u * p[0] + 38470u * p[1] + 7471u * p[2] + 32768u) >> 16);
            }
            return grey.data();
        });
}

namespace {
void pngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* out = static_cast<Bytes*>(png_get_io_ptr(png));
    out->insert(out->end(), data, data + length);
}
// Memory needs no flushing, but with a null here libpng would fall back to its own flush, which
// takes the io pointer for a FILE.
void pngFlush(png_structp) {}

// One image through libpng: configure adds chunks before the header is written, rowAt gives each row
// of each pass.
Bytes compressPng(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, bool interlaced, int level,
                  const std::function<void(png_structp, png_infop)>& configure,
                  const std::function<png_const_bytep(std::uint32_t)>& rowAt) {
    Bytes out;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    if (png == nullptr || info == nullptr) fail("png");
    // With no handlers given, libpng's default error handler jumps back here. fail then ends the
    // process, so nothing below is used in a half-written state.
    if (setjmp(png_jmpbuf(png)) != 0) fail("png write");
    png_set_write_fn(png, &out, pngWrite, pngFlush);
    png_set_compression_level(png, level);
    // Lifts libpng's default cap on each side, so very wide or tall images can be written.
    png_set_user_limits(png, 0x7fffffff, 0x7fffffff);
    png_set_IHDR(png, info, width, height, bitDepth, colorType, interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // Runs after the header fields are set, since libpng checks a palette against the colour type
    // and bit depth.
    configure(png, info);
    png_write_info(png, info);
    // Returns 7 for an interlaced image and 1 otherwise. libpng picks each pass's pixels out of
    // full rows, so rowAt is asked for the same y once a pass and must give the same row each
    // time.
    const int passes = png_set_interlace_handling(png);
    for (int pass = 0; pass < passes; ++pass)
        for (std::uint32_t y = 0; y < height; ++y) png_write_row(png, rowAt(y));
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return out;
}

}  // namespace

Bytes encodePng(const RgbImage& image, bool interlaced, int exifOrientation) {
    Bytes exif;
    if (exifOrientation != 0) {
        exif = exifOrientationBlock(exifOrientation);
        exif.erase(exif.begin(), exif.begin() + 6);  // the chunk holds the TIFF structure alone
    }
    return compressPng(
        static_cast<std::uint32_t>(image.width), static_cast<std::uint32_t>(image.height), 8, PNG_COLOR_TYPE_RGB,
        interlaced, 3,
        [&](png_structp png, png_infop info) {
            if (!exif.empty()) png_set_eXIf_1(png, info, static_cast<png_uint_32>(exif.size()), exif.data());
        },
        [&](std::uint32_t y) { return image.at(0, static_cast<int>(y)); });
}

// One row buffer serves the whole image, so the pixel memory needed here does not grow with the
// height. Together with the text chunks, this makes small files that unpack to much more.
Bytes encodeFlatPng(std::uint32_t width, std::uint32_t height, int bitDepth, int colorType, bool interlaced,
                    int textChunks, std::size_t textBytes) {
    const std::string text(textBytes, 'a');
    std::vector<std::string> keys;
    std::vector<png_text> chunks(static_cast<std::size_t>(textChunks));
    for (int i = 0; i < textChunks; ++i) keys.push_back("Comment " + std::to_string(i));
    // Key pointers are taken only after the keys vector has stopped growing: push_back may move
    // the strings, and a short string's characters can lie inside the object itself.
    for (int i = 0; i < textChunks; ++i) {
        png_text& chunk = chunks[static_cast<std::size_t>(i)];
        chunk.compression = PNG_TEXT_COMPRESSION_zTXt;
        chunk.key = keys[static_cast<std::size_t>(i)].data();
        // All chunks share the one text, which must live until compressPng returns.
        chunk.text = const_cast<char*>(text.data());
        chunk.text_length = text.size();
    }
    // Palette index 0 for palette images; 0x5A in every byte of every other kind.
    std::size_t channels = 1;
    if (colorType == PNG_COLOR_TYPE_GRAY_ALPHA) channels = 2;
    if (colorType == PNG_COLOR_TYPE_RGB) channels = 3;
    if (colorType == PNG_COLOR_TYPE_RGB_ALPHA) channels = 4;
    // Rounds up to whole bytes: 10 one-bit pixels need (10 + 7) / 8 = 2 bytes. At 16 bits a sample
    // reads 0x5A5A.
    const Bytes row((width * channels * static_cast<std::size_t>(bitDepth) + 7) / 8,
                    colorType == PNG_COLOR_TYPE_PALETTE ? 0 : 0x5A);
    return compressPng(
        width, height, bitDepth, colorType, interlaced, 9,
        [&](png_structp png, png_infop info) {
            // Without filtering, all rows reach zlib as the same bytes, which compress well.
            png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
            // A single entry is enough, as palette rows hold only index 0; its grey matches the
            // 8-bit images.
            png_color palette[1] = {{0x5A, 0x5A, 0x5A}};
            if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_PLTE(png, info, palette, 1);
            if (textChunks > 0) png_set_text(png, info, chunks.data(), textChunks);
        },
        [&](std::uint32_t) { return row.data(); });
}

// Lossy encoding. libwebp allocates the output and reports failure as size 0; the buffer has to go
// back through WebPFree.
Bytes encodeWebp(const RgbImage& image, float quality) {
    std::uint8_t* output = nullptr;
    const std::size_t size = WebPEncodeRGB(image.rgb.data(), image.width, image.height, image.width * 3, quality, &output);
    if (size == 0) fail("webp");
    Bytes out(output, output + size);
    WebPFree(output);
    return out;
}

bool heifEncoderAvailable() {
    // A static local is initialised once, even with several threads calling, so heif_init runs a
    // single time from here.
    static const bool available = [] {
        heif_init(nullptr);
        return heif_have_encoder_for_format(heif_compression_HEVC) != 0;
    }();
    return available;
}

namespace {
heif_error heifWrite(heif_context*, const void* data, size_t size, void* userdata) {
    auto* out = static_cast<Bytes*>(userdata);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    out->insert(out->end(), bytes, bytes + size);
    return heif_error{heif_error_Ok, heif_suberror_Unspecified, "ok"};
}
}  // namespace

namespace {
// The caller owns the returned picture and must release it.
heif_image* heifPicture(const RgbImage& image) {
    heif_image* picture = nullptr;
    if (heif_image_create(image.width, image.height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &picture).code !=
        heif_error_Ok)
        fail("image");
    heif_image_add_plane(picture, heif_channel_interleaved, image.width, image.height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(picture, heif_channel_interleaved, &stride);
    for (int y = 0; y < image.height; ++y)
        std::memcpy(plane + static_cast<std::ptrdiff_t>(y) * stride, image.at(0, y),
                    static_cast<std::size_t>(image.width) * 3);
    return picture;
}
}  // namespace

// A thumbnailSide of 0 or less leaves the thumbnail out. With thumbnailOf set, the thumbnail is
// made from that picture instead, so it can differ from the main image.
Bytes encodeHeic(const RgbImage& image, int quality, int thumbnailSide, bool fast, int orientation,
                 const RgbImage* thumbnailOf) {
    // Must come before the other libheif calls, as it also initialises the library on first use.
    if (!heifEncoderAvailable()) fail("no HEVC encoder");
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok)
        fail("encoder");
    heif_encoder_set_lossy_quality(encoder, quality);
    if (fast) heif_encoder_set_parameter_string(encoder, "preset", "ultrafast");
    heif_image* picture = heifPicture(image);
    heif_encoding_options* options = heif_encoding_options_alloc();
    // libheif numbers orientations as EXIF does, 1 to 8, so the value converts directly.
    options->image_orientation = static_cast<heif_orientation>(orientation);
    heif_image_handle* handle = nullptr;
    if (heif_context_encode_image(context, picture, encoder, options, &handle).code != heif_error_Ok) fail("encode");
    if (thumbnailSide > 0) {
        heif_image_handle* thumbnail = nullptr;
        heif_image* source = thumbnailOf != nullptr ? heifPicture(*thumbnailOf) : picture;
        if (heif_context_encode_thumbnail(context, source, handle, encoder, options, thumbnailSide, &thumbnail).code !=
            heif_error_Ok)
            fail("thumbnail");
        // libheif reports success with a null handle when the source is already smaller than the
        // thumbnail box.
        if (thumbnail != nullptr) heif_image_handle_release(thumbnail);
        // Only a separately made source is released here; picture itself is released at the end.
        if (source != picture) heif_image_release(source);
    }
    Bytes out;
    heif_writer writer{1, heifWrite};
    // Passes &out through to heifWrite, which appends the file's bytes to it.
    if (heif_context_write(context, &writer, &out).code != heif_error_Ok) fail("write");
    heif_encoding_options_free(options);
    heif_image_handle_release(handle);
    heif_image_release(picture);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return out;
}

}  // namespace lumasift::engine::synth
