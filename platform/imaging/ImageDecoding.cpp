/*
 * Reads the size of JPEG, PNG, WebP and HEIF images, decodes them to reduced RGBA bitmaps, and
 * encodes bitmaps as JPEG or PNG. A decode sniffs the format, checks the pixel budget against the
 * header, feeds rows to a box filter that holds one target row of sums, and turns the small result
 * upright last. libjpeg and the low-level libpng calls report errors by longjmp, so their state
 * sits in structures outside the frame that calls setjmp. Those frames return an outcome, and the
 * exception is thrown only after they have been left.
 */
#include "platform/imaging/ImageDecoding.h"

#include <algorithm>
#include <climits>
#include <csetjmp>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h first: jerror.h's list depends on the library's configuration.
#include <cstdio>
#include <jpeglib.h>

#include <jerror.h>
#include <libheif/heif.h>
#include <png.h>
#include <webp/decode.h>
#include <zlib.h>

#include "platform/imaging/ExifOrientation.h"
#include "platform/imaging/JpegErrors.h"

namespace lumasift {
template <>
const char* failureName<imaging::ImageDecodeError>(imaging::ImageDecodeError code) {
    // With no default label a compiler can warn when a new code lacks a name. The return after the
    // switch serves values outside the enumerators.
    switch (code) {
        case imaging::ImageDecodeError::invalidImage: return "invalidImage";
        case imaging::ImageDecodeError::budgetExceeded: return "budgetExceeded";
    }
    return "failure";
}
}  // namespace lumasift

namespace lumasift::imaging {
namespace {

// Working memory one decode may take beyond its reduced output (libjpeg's buffers, an interlaced PNG
// reassembled whole).
constexpr std::uint64_t kDecoderBytes = 256ull << 20;
// A progressive JPEG may declare thousands of tiny scans to burn time; real encoders use about ten.
constexpr int kMaximumScans = 500;
// Rows between two looks at the stop token.
constexpr std::int64_t kRowsPerStopCheck = 32;

// noreturn lets a switch case or a failed check end in this call without a return or break after
// it, as raise() does.
[[noreturn]] void invalid(const char* detail) { fail(ImageDecodeError::invalidImage, detail); }
[[noreturn]] void overBudget(const char* detail) { fail(ImageDecodeError::budgetExceeded, detail); }

// Throws unless width × height fits the budget. With a budget of 12,000,000 and height 3000 the
// quotient is 4000, so width 4000 passes and 4001 does not. The test for sides below 1 must come
// first, since height is the divisor.
void checkBudget(std::int64_t width, std::int64_t height, std::int64_t maximumSourcePixels) {
    if (width < 1 || height < 1) invalid("no pixels");
    // A division, so that no stated size can overflow the check.
    if (width > maximumSourcePixels / height) overBudget("the image is over the pixel budget");
}

// Box-filters RGBA rows of a width × height image into a target of at most that size, row by row: each
// target pixel is the mean of the source pixels that map onto it. Holds one row of sums.
class BoxReducer {
public:
    // The target may not be larger than the source on either side: addRow() would then skip target
    // rows and columns, and they would keep their zero fill.
    BoxReducer(std::int64_t width, std::int64_t height, FittedSize target)
        : width_(width),
          height_(height),
          target_(target),
          sums_(static_cast<std::size_t>(target.width) * 4),
          counts_(static_cast<std::size_t>(target.width)) {
        out_.width = target.width;
        out_.height = target.height;
        out_.bytesPerRow = target.width * 4;
        out_.pixels.assign(static_cast<std::size_t>(out_.bytesPerRow * out_.height), 0);
    }

    // Rows arrive in order, y from 0 to height − 1.
    void addRow(std::int64_t y, const std::uint8_t* rgba) {
        // Integer scaling assigns source rows to target rows without gaps: from 6 rows to 4, rows
        // 0 to 5 go to 0, 0, 1, 2, 2 and 3.
        const std::int64_t row = y * target_.height / height_;
        // A change of target row is the sign that the previous one is complete, which is why rows
        // must arrive in order. On the first call nothing is pending and flush() returns at once.
        if (row != currentRow_) flush();
        currentRow_ = row;
        for (std::int64_t x = 0; x < width_; ++x) {
            const auto column = static_cast<std::size_t>(x * target_.width / width_);
            for (std::size_t c = 0; c < 4; ++c) sums_[column * 4 + c] += rgba[x * 4 + static_cast<std::int64_t>(c)];
            // Counts source pixels, not columns: a box 3 wide and 2 high ends at 6, the divisor
            // its sums need.
            ++counts_[column];
        }
    }

    // Must follow the last addRow(), because the last target row is still in the sums until this
    // flush. The bitmap is moved out, so a reducer yields one result.
    RgbaBitmap finish() {
        flush();
        return std::move(out_);
    }

private:
    void flush() {
        // -1 means that no row is pending.
        if (currentRow_ < 0) return;
        std::uint8_t* row = out_.pixels.data() + currentRow_ * out_.bytesPerRow;
        for (std::size_t column = 0; column < counts_.size(); ++column) {
            // Keeps the division defined for a column that received no pixel.
            const std::uint64_t count = std::max<std::uint64_t>(1, counts_[column]);
            for (std::size_t c = 0; c < 4; ++c) {
                // Adding half the count rounds to nearest: a sum of 511 over 4 pixels gives (511 +
                // 2) / 4 = 128, where plain division would give 127.
                row[column * 4 + c] = static_cast<std::uint8_t>((sums_[column * 4 + c] + count / 2) / count);
            }
        }
        // The sums and counts belong to one target row and must be zero before the next one
        // starts.
        std::fill(sums_.begin(), sums_.end(), 0);
        std::fill(counts_.begin(), counts_.end(), 0);
        currentRow_ = -1;
    }

    std::int64_t width_;
    std::int64_t height_;
    FittedSize target_;
    std::vector<std::uint64_t> sums_;
    std::vector<std::uint64_t> counts_;
    std::int64_t currentRow_ = -1;
    RgbaBitmap out_;
};

// The stored bitmap as displayed under an EXIF orientation.
RgbaBitmap oriented(RgbaBitmap stored, int orientation) {
    // 1 means upright already, and a value outside 1 to 8 is treated the same way.
    if (orientation < 2 || orientation > 8) return stored;
    const std::int64_t w = stored.width;
    const std::int64_t h = stored.height;
    RgbaBitmap out;
    // Cases 5 to 8 below take sx from y and sy from x, so the output has to be h wide and w high
    // for the source position to stay inside the stored bitmap.
    out.width = swapsSides(orientation) ? h : w;
    out.height = swapsSides(orientation) ? w : h;
    out.bytesPerRow = out.width * 4;
    out.pixels.resize(static_cast<std::size_t>(out.bytesPerRow * out.height));
    for (std::int64_t y = 0; y < out.height; ++y) {
        for (std::int64_t x = 0; x < out.width; ++x) {
            // The mapping runs from the output back to the source, so each output pixel is written
            // exactly once.
            std::int64_t sx = x, sy = y;
            switch (orientation) {
                case 2: sx = w - 1 - x; break;
                case 3:
                    sx = w - 1 - x;
                    sy = h - 1 - y;
                    break;
                case 4: sy = h - 1 - y; break;
                // A transposition: rows become columns with no mirroring.
                case 5:
                    sx = y;
                    sy = x;
                    break;
                // A quarter turn clockwise. With a stored 3 × 2 bitmap, output (0, 0) reads stored
                // (0, 1), the bottom left, and output (1, 0) reads stored (0, 0).
                case 6:
                    sx = y;
                    sy = h - 1 - x;
                    break;
                case 7:
                    sx = w - 1 - y;
                    sy = h - 1 - x;
                    break;
                // A quarter turn counterclockwise: with w = 3, output (0, 0) reads stored (2, 0),
                // the top right.
                case 8:
                    sx = w - 1 - y;
                    sy = x;
                    break;
                default: break;
            }
            std::memcpy(out.pixels.data() + y * out.bytesPerRow + x * 4, stored.at(sx, sy), 4);
        }
    }
    return out;
}

// ---- JPEG (the libjpeg API of libjpeg-turbo) ------------------------------------------------------

void onJpegProgress(j_common_ptr cinfo) {
    // The callback type serves compression too, and the cast below is valid only for a
    // decompressor.
    if (!cinfo->is_decompressor) return;
    // Scan 501 is the first one refused. The jump lands in the setjmp branch of runJpeg(), which
    // destroys the decoder and records the outcome.
    if (reinterpret_cast<j_decompress_ptr>(cinfo)->input_scan_number > kMaximumScans) {
        std::longjmp(jpegErrorsOf(cinfo).jump, 1);
    }
}

// Everything runJpeg() works on, kept outside its frame. Buffers and the reducer have destructors
// that a longjmp would skip if they were locals there, and fields changed after setjmp stay
// readable in the error branch. The caller fills in the inputs, runs the job, passes outcome to
// raise() and only then uses properties or reducer.
struct JpegJob {
    ByteView encoded;
    std::int64_t maximumPixelSize = 0;  // 0: the header only
    std::int64_t maximumSourcePixels = 0;
    std::stop_token stop;
    jpeg_decompress_struct cinfo{};
    JpegErrors errors{};
    jpeg_progress_mgr progress{};
    // True while cinfo holds a libjpeg object that endJpeg() has to destroy.
    bool created = false;
    ImageProperties properties;
    // One scanline as libjpeg delivers it. rgba below is filled only for CMYK pictures, whose rows
    // need converting first.
    std::vector<std::uint8_t> row;
    std::vector<std::uint8_t> rgba;
    std::unique_ptr<BoxReducer> reducer;
    enum class Outcome { ok, invalid, budget, cancelled } outcome = Outcome::ok;
};

// Works only after jpeg_save_markers() was called for APP1 ahead of the header read; otherwise the
// marker list has no such entry.
int jpegOrientation(const jpeg_decompress_struct& cinfo) {
    for (jpeg_saved_marker_ptr m = cinfo.marker_list; m != nullptr; m = m->next) {
        // APP1 also carries other data such as XMP, so the first letters are tested. The first
        // segment that passes decides, even when it yields the default of 1.
        if (m->marker == JPEG_APP0 + 1 && m->data_length >= 6 && m->data[0] == 'E' && m->data[1] == 'x') {
            return exifOrientation(ByteView(m->data, m->data_length));
        }
    }
    return 1;
}

// The common exit of runJpeg(), for success and failure alike. Clearing created keeps a second
// call from destroying the object twice.
void endJpeg(JpegJob* job, JpegJob::Outcome outcome) {
    if (job->created) jpeg_destroy_decompress(&job->cinfo);
    job->created = false;
    job->outcome = outcome;
}

// No object with a destructor may live in this frame: longjmp lands here from libjpeg.
void runJpeg(JpegJob* job) {
    jpeg_decompress_struct* cinfo = &job->cinfo;
    // The error handler must be in place before the decoder is created, because creation can
    // already report an error through it.
    cinfo->err = useJpegErrors(job->errors);
    // Returns 0 when armed here and non-zero when a libjpeg error or the scan limit jumps back.
    if (setjmp(job->errors.jump) != 0) {
        // Over its memory limit libjpeg asks for backing store, which this build never has.
        return endJpeg(
            job, job->errors.failure == JERR_NO_BACKING_STORE ? JpegJob::Outcome::budget : JpegJob::Outcome::invalid);
    }
    jpeg_create_decompress(cinfo);
    job->created = true;
    // Set after creation, which clears the structure apart from its error handler and client
    // pointer.
    job->progress.progress_monitor = onJpegProgress;
    cinfo->progress = &job->progress;
    cinfo->mem->max_memory_to_use = static_cast<long>(kDecoderBytes);
    // libjpeg reads straight from these bytes, so the encoded data must stay alive until the
    // decoder is destroyed.
    jpeg_mem_src(cinfo, job->encoded.data(), static_cast<unsigned long>(job->encoded.size()));
    // Has to precede the header read. A marker's length field has 16 bits, so 0xFFFF keeps any
    // APP1 segment whole.
    jpeg_save_markers(cinfo, JPEG_APP0 + 1, 0xFFFF);
    if (jpeg_read_header(cinfo, TRUE) != JPEG_HEADER_OK) return endJpeg(job, JpegJob::Outcome::invalid);
    // The size as stored, before any turn that the orientation asks for.
    job->properties.pixelWidth = cinfo->image_width;
    job->properties.pixelHeight = cinfo->image_height;
    job->properties.orientation = jpegOrientation(*cinfo);
    // A header-only job stops before the budget test, so the size of an image too large to decode
    // can still be read.
    if (job->maximumPixelSize == 0) return endJpeg(job, JpegJob::Outcome::ok);
    const std::int64_t width = cinfo->image_width;
    const std::int64_t height = cinfo->image_height;
    if (width < 1 || height < 1) return endJpeg(job, JpegJob::Outcome::invalid);
    // The same division as in checkBudget(), but as an outcome: a throw from here would skip
    // endJpeg() and leave the decoder allocated.
    if (width > job->maximumSourcePixels / height) return endJpeg(job, JpegJob::Outcome::budget);

    const FittedSize target = fittedSize(width, height, job->maximumPixelSize);
    // libjpeg can turn YCCK into CMYK but neither of them into RGB, so these pictures are
    // converted by hand in the scanline loop.
    const bool cmyk = cinfo->jpeg_color_space == JCS_CMYK || cinfo->jpeg_color_space == JCS_YCCK;
    cinfo->out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    cinfo->scale_denom = 8;
    cinfo->scale_num = 8;
    // libjpeg shrinks by n/8 while decoding, which is cheaper than decoding in full. For 4000 ×
    // 3000 and a target of 640 × 480, n = 1 gives 500 × 375, which is too small, and n = 2 gives
    // 1000 × 750. The box filter does the rest, and since it cannot enlarge, the scaled picture
    // must cover the target.
    for (unsigned n = 1; n <= 8; ++n) {
        // libjpeg rounds scaled sides up; the smallest scale that still covers the target.
        if ((width * n + 7) / 8 >= target.width && (height * n + 7) / 8 >= target.height) {
            cinfo->scale_num = n;
            break;
        }
    }
    jpeg_start_decompress(cinfo);
    // The scaled size is settled by jpeg_start_decompress(), so the buffers and the reducer take
    // their sizes from the output fields and not from the header.
    const std::int64_t outWidth = cinfo->output_width;
    const std::int64_t outHeight = cinfo->output_height;
    job->row.resize(static_cast<std::size_t>(outWidth * cinfo->output_components));
    job->rgba.resize(static_cast<std::size_t>(outWidth * 4));
    job->reducer = std::make_unique<BoxReducer>(outWidth, outHeight, target);
    // Adobe writes CMYK inverted (0 = full ink); a plain CMYK file is not.
    const bool inverted = cinfo->saw_Adobe_marker;
    while (cinfo->output_scanline < cinfo->output_height) {
        // Read before the call below, which advances output_scanline.
        const std::int64_t y = cinfo->output_scanline;
        if (y % kRowsPerStopCheck == 0 && job->stop.stop_requested()) return endJpeg(job, JpegJob::Outcome::cancelled);
        JSAMPROW rows[1] = {job->row.data()};
        if (jpeg_read_scanlines(cinfo, rows, 1) != 1) return endJpeg(job, JpegJob::Outcome::invalid);
        if (cmyk) {
            for (std::int64_t x = 0; x < outWidth; ++x) {
                const std::uint8_t* p = &job->row[static_cast<std::size_t>(x * 4)];
                std::uint32_t c = p[0], m = p[1], ye = p[2], k = p[3];
                // After this step 255 means no ink in either kind of file, which the product below
                // depends on.
                if (!inverted) {
                    c = 255 - c;
                    m = 255 - m;
                    ye = 255 - ye;
                    k = 255 - k;
                }
                std::uint8_t* out = &job->rgba[static_cast<std::size_t>(x * 4)];
                // Each channel is its colour dimmed by black: c = 200 with k = 128 gives 200 × 128
                // / 255 = 100, and k = 0 gives black whatever the colour.
                out[0] = static_cast<std::uint8_t>(c * k / 255);
                out[1] = static_cast<std::uint8_t>(m * k / 255);
                out[2] = static_cast<std::uint8_t>(ye * k / 255);
                out[3] = 255;
            }
            job->reducer->addRow(y, job->rgba.data());
        } else {
            job->reducer->addRow(y, job->row.data());
        }
    }
    // The trailer after the last scanline is not needed.
    endJpeg(job, JpegJob::Outcome::ok);
}

// Turns the outcome of a finished job into an exception. It runs after the setjmp frame has
// returned and the library object is destroyed, so throwing skips no cleanup. PNG jobs share the
// outcome type and pass through here too.
void raise(JpegJob::Outcome outcome) {
    switch (outcome) {
        case JpegJob::Outcome::ok: return;
        case JpegJob::Outcome::invalid: invalid("unreadable JPEG");
        case JpegJob::Outcome::budget: overBudget("the JPEG needs too much memory or is too large");
        case JpegJob::Outcome::cancelled: throw CancellationError();
    }
}

// ---- PNG (libpng) ---------------------------------------------------------------------------------

struct PngReader {
    ByteView data;
    std::size_t offset = 0;
};

void onPngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<PngReader*>(png_get_io_ptr(png));
    // offset never passes the end, because it advances only after this test, so the subtraction
    // cannot wrap. png_error() does not return, so the copy is not reached when bytes are lacking.
    if (reader->data.size() - reader->offset < length) png_error(png, "truncated");
    std::memcpy(out, reader->data.data() + reader->offset, length);
    reader->offset += length;
}

// libpng requires that an error handler does not return. The jump goes to the setjmp of whichever
// frame is active, runPng() or writeRgbPng().
[[noreturn]] void onPngError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onPngWarning(png_structp, png_const_charp) {}

// Serves runPng() as JpegJob serves runJpeg(), with the same order of use: fill in, run, raise(),
// then read the results.
struct PngJob {
    ByteView encoded;
    std::int64_t maximumPixelSize = 0;  // 0: the header only
    std::int64_t maximumSourcePixels = 0;
    std::stop_token stop;
    // libpng keeps a pointer to this, so it lives as long as the job.
    PngReader reader;
    png_structp png = nullptr;
    png_infop info = nullptr;
    ImageProperties properties;
    std::vector<std::uint8_t> image;  // one row, or the whole image when interlaced
    std::unique_ptr<BoxReducer> reducer;
    JpegJob::Outcome outcome = JpegJob::Outcome::ok;
};

// Destroys what exists so far, which may be the read structure without its info. Clearing both
// pointers makes a further call harmless.
void endPng(PngJob* job, JpegJob::Outcome outcome) {
    if (job->png) png_destroy_read_struct(&job->png, job->info ? &job->info : nullptr, nullptr);
    job->png = nullptr;
    job->info = nullptr;
    job->outcome = outcome;
}

// No object with a destructor may live in this frame: longjmp lands here from libpng.
void runPng(PngJob* job) {
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    if (!job->png) return endPng(job, JpegJob::Outcome::invalid);
    job->info = png_create_info_struct(job->png);
    if (!job->info) return endPng(job, JpegJob::Outcome::invalid);
    // The two creation calls above report failure by returning null. From here on an error jumps
    // instead, so the target has to be set before anything is read.
    if (setjmp(png_jmpbuf(job->png)) != 0) return endPng(job, JpegJob::Outcome::invalid);
    job->reader.data = job->encoded;
    png_set_read_fn(job->png, &job->reader, onPngRead);
    // Limits what a single chunk may allocate to 8 × 1,048,576 = 8,388,608 bytes. The next line
    // limits how many ancillary chunks are kept.
    png_set_chunk_malloc_max(job->png, 8u << 20);
    png_set_chunk_cache_max(job->png, 1000);
    // Of the ancillary chunks only eXIf is wanted; text chunks would be kept decompressed.
    static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT";
    // Each name in the list takes five bytes, four letters and a zero; the last zero is the
    // literal's own terminator. The count of 5 must match the names, and the call must come before
    // png_read_info().
    png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
    png_set_user_limits(job->png, 0x7fffffff, 0x7fffffff);  // the pixel budget decides
    png_read_info(job->png, job->info);
    const std::int64_t width = png_get_image_width(job->png, job->info);
    const std::int64_t height = png_get_image_height(job->png, job->info);
    job->properties.pixelWidth = width;
    job->properties.pixelHeight = height;
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    // The EXIF bytes belong to the info structure, so they are parsed now, before endPng() frees
    // them.
    if (png_get_eXIf_1(job->png, job->info, &exifLength, &exif) != 0 && exif != nullptr) {
        job->properties.orientation = exifOrientation(ByteView(exif, exifLength));
    }
    if (job->maximumPixelSize == 0) return endPng(job, JpegJob::Outcome::ok);
    if (width < 1 || height < 1) return endPng(job, JpegJob::Outcome::invalid);
    if (width > job->maximumSourcePixels / height) return endPng(job, JpegJob::Outcome::budget);

    // These transformations bring any stored form to 8-bit RGBA: palettes, low bit depths and
    // transparency are expanded, 16-bit samples scaled down, grey spread over three channels, and
    // an opaque alpha added where there is none. The four bytes per pixel assumed below depend on
    // the whole set.
    png_set_expand(job->png);
    png_set_scale_16(job->png);
    png_set_gray_to_rgb(job->png);
    png_set_add_alpha(job->png, 0xFF, PNG_FILLER_AFTER);
    // Gives 7 for an interlaced image and 1 otherwise. It must be called before
    // png_read_update_info(), which fixes the row layout from the settings made so far.
    const int passes = png_set_interlace_handling(job->png);
    png_read_update_info(job->png, job->info);
    const std::uint64_t rowBytes = static_cast<std::uint64_t>(width) * 4;
    // An interlaced 8192 × 8192 image needs 268,435,456 bytes, exactly the limit, and passes; one
    // more row would be refused. The same image without interlacing needs a buffer of 32,768
    // bytes.
    const std::uint64_t imageBytes = passes > 1 ? rowBytes * static_cast<std::uint64_t>(height) : rowBytes;
    // An interlaced image is reassembled whole before it can be reduced.
    if (imageBytes > kDecoderBytes) return endPng(job, JpegJob::Outcome::budget);
    job->image.resize(static_cast<std::size_t>(imageBytes));
    job->reducer = std::make_unique<BoxReducer>(width, height, fittedSize(width, height, job->maximumPixelSize));
    for (int pass = 0; pass < passes; ++pass) {
        for (std::int64_t y = 0; y < height; ++y) {
            if (y % kRowsPerStopCheck == 0 && job->stop.stop_requested()) return endPng(job, JpegJob::Outcome::cancelled);
            // Each pass fills in only its own pixels of a row, so an interlaced image must get the
            // same memory for row y in each pass. Without interlacing one buffer is reused for
            // each row.
            std::uint8_t* row = job->image.data() + (passes > 1 ? static_cast<std::uint64_t>(y) * rowBytes : 0);
            png_read_row(job->png, row, nullptr);
            if (passes == 1) job->reducer->addRow(y, row);
        }
    }
    // Interlaced rows are complete only after the last pass, so the reducer sees them here and not
    // in the loop above.
    if (passes > 1) {
        for (std::int64_t y = 0; y < height; ++y) {
            job->reducer->addRow(y, job->image.data() + static_cast<std::uint64_t>(y) * rowBytes);
        }
    }
    endPng(job, JpegJob::Outcome::ok);
}

// ---- WebP and HEIF --------------------------------------------------------------------------------

ImageProperties webpProperties(ByteView encoded, WebPBitstreamFeatures* features) {
    // Also fills the caller's features, which decodeWebp() needs as the input part of its decoder
    // configuration.
    if (WebPGetFeatures(encoded.data(), encoded.size(), features) != VP8_STATUS_OK) invalid("unreadable WebP");
    if (features->has_animation) invalid("an animated WebP");
    return ImageProperties{ImageFormat::webp, features->width, features->height, 1};
}

RgbaBitmap decodeWebp(ByteView encoded, std::int64_t maximumPixelSize, std::int64_t maximumSourcePixels) {
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) invalid("WebP decoder");
    const ImageProperties properties = webpProperties(encoded, &config.input);
    checkBudget(properties.pixelWidth, properties.pixelHeight, maximumSourcePixels);
    const FittedSize target = fittedSize(properties.pixelWidth, properties.pixelHeight, maximumPixelSize);
    // libwebp does the scaling itself while it decodes. The scaling options stay off when the
    // picture already fits.
    if (target.width != properties.pixelWidth || target.height != properties.pixelHeight) {
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>(target.width);
        config.options.scaled_height = static_cast<int>(target.height);
    }
    config.output.colorspace = MODE_RGBA;
    if (WebPDecode(encoded.data(), encoded.size(), &config) != VP8_STATUS_OK) {
        // The output buffer is a plain C structure with no destructor, so it is freed by hand
        // before invalid() throws.
        WebPFreeDecBuffer(&config.output);
        invalid("unreadable WebP");
    }
    // The decoded picture already has the target size, so each box holds one pixel and the values
    // pass unchanged. What the reducer does here is pack rows of any stride into the result's own
    // layout.
    BoxReducer reducer(config.output.width, config.output.height, target);
    for (std::int64_t y = 0; y < config.output.height; ++y) {
        reducer.addRow(y, config.output.u.RGBA.rgba + static_cast<std::ptrdiff_t>(config.output.u.RGBA.stride) * y);
    }
    WebPFreeDecBuffer(&config.output);
    return reducer.finish();
}

// Owns the libheif objects of one read, so that a throw at any point releases them. The handle
// goes before the context it came from.
struct HeifContext {
    heif_context* context = heif_context_alloc();
    heif_image_handle* handle = nullptr;
    heif_image* image = nullptr;
    ~HeifContext() {
        if (image) heif_image_release(image);
        if (handle) heif_image_handle_release(handle);
        if (context) heif_context_free(context);
    }
};

// libheif applies the image's own transformations (rotation, mirror, crop) to the size and pixels.
ImageProperties heifProperties(ByteView encoded, HeifContext& heif) {
    // The order matters: a failed allocation is caught before the context is used, and the handle
    // is requested only after a successful read. libheif does not copy the bytes, so encoded must
    // outlive the context.
    if (!heif.context ||
        heif_context_read_from_memory_without_copy(heif.context, encoded.data(), encoded.size(), nullptr).code !=
            heif_error_Ok ||
        heif_context_get_primary_image_handle(heif.context, &heif.handle).code != heif_error_Ok) {
        invalid("unreadable HEIF");
    }
    // Orientation is 1 because the turn is already in the size and pixels; any other value would
    // make a caller turn the picture twice.
    return ImageProperties{ImageFormat::heif, heif_image_handle_get_width(heif.handle),
                           heif_image_handle_get_height(heif.handle), 1};
}

// Decodes a HEIF image handle (the primary image or a thumbnail) and reduces it to fit maximumPixelSize.
RgbaBitmap decodeHeifHandle(heif_image_handle* handle, std::int64_t maximumPixelSize) {
    heif_image* image = nullptr;
    if (heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGBA, nullptr).code !=
        heif_error_Ok) {
        if (image) heif_image_release(image);
        invalid("unreadable HEIF");
    }
    // From here on the image is released on each way out, including a throw from invalid() or from
    // the reducer's allocations.
    std::unique_ptr<heif_image, void (*)(const heif_image*)> owned(image, heif_image_release);
    int stride = 0;
    const std::uint8_t* plane = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    // The size comes from the decoded image and not from the handle, since the rows read below are
    // the image's.
    const std::int64_t width = heif_image_get_width(image, heif_channel_interleaved);
    const std::int64_t height = heif_image_get_height(image, heif_channel_interleaved);
    if (!plane || width < 1 || height < 1) invalid("unreadable HEIF");
    BoxReducer reducer(width, height, fittedSize(width, height, maximumPixelSize));
    // The stride may be larger than width × 4. It is widened before the multiplication so that the
    // offset of a late row does not overflow an int.
    for (std::int64_t y = 0; y < height; ++y) reducer.addRow(y, plane + static_cast<std::ptrdiff_t>(stride) * y);
    return reducer.finish();
}

// The largest embedded thumbnail whose shape is the picture's (a thumbnail of another crop or turn would
// show something else) and whose longer side is at least minimumPixelSize; null when there is none.
heif_image_handle* largestHeifThumbnail(heif_image_handle* primary, std::int64_t minimumPixelSize) {
    const std::int64_t width = heif_image_handle_get_width(primary);
    const std::int64_t height = heif_image_handle_get_height(primary);
    const int count = heif_image_handle_get_number_of_thumbnails(primary);
    // The result, when not null, belongs to the caller, who must release it.
    if (count < 1 || width < 1 || height < 1) return nullptr;
    std::vector<heif_item_id> ids(static_cast<std::size_t>(count));
    heif_image_handle_get_list_of_thumbnail_IDs(primary, ids.data(), count);
    heif_image_handle* best = nullptr;
    std::int64_t bestSide = 0;
    for (heif_item_id id : ids) {
        heif_image_handle* thumbnail = nullptr;
        // A thumbnail that cannot be opened is passed over, so the others still get their chance.
        if (heif_image_handle_get_thumbnail(primary, id, &thumbnail).code != heif_error_Ok || !thumbnail) continue;
        const std::int64_t w = heif_image_handle_get_width(thumbnail);
        const std::int64_t h = heif_image_handle_get_height(thumbnail);
        const std::int64_t side = std::max(w, h);
        // Same shape within a pixel of the thumbnail's own scale.
        const bool sameShape = w > 0 && h > 0 && std::llabs(w * height - h * width) <= std::max(width, height);
        // Shapes are compared by cross products, without division. For a 4000 × 3000 picture, a
        // 320 × 241 thumbnail differs by 964,000 - 960,000 = 4000 and just passes, while 320 × 213
        // differs by 108,000 and does not. The handle held before is released when a larger one
        // replaces it, and on equal sides the earlier one stays.
        if (sameShape && side >= minimumPixelSize && side > bestSide) {
            if (best) heif_image_handle_release(best);
            best = thumbnail;
            bestSide = side;
        } else {
            heif_image_handle_release(thumbnail);
        }
    }
    return best;
}

RgbaBitmap decodeHeif(ByteView encoded, std::int64_t maximumPixelSize, std::int64_t maximumSourcePixels) {
    HeifContext heif;
    const ImageProperties properties = heifProperties(encoded, heif);
    // The budget applies to the primary picture's size, even when a thumbnail ends up being
    // decoded.
    checkBudget(properties.pixelWidth, properties.pixelHeight, maximumSourcePixels);
    // A thumbnail that covers the size asked for spares decoding the whole picture.
    const FittedSize target = fittedSize(properties.pixelWidth, properties.pixelHeight, maximumPixelSize);
    // The minimum is the fitted side and not the size asked for. For a 4000 × 3000 picture at 512,
    // a 320-pixel thumbnail is refused and a 640-pixel one is taken and reduced. A 300-pixel
    // picture asked for at 512 needs a thumbnail of only 300.
    if (heif_image_handle* thumbnail = largestHeifThumbnail(heif.handle, std::max(target.width, target.height))) {
        // Declared after heif, so the thumbnail is released before the context.
        std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> owned(thumbnail, heif_image_handle_release);
        return decodeHeifHandle(thumbnail, maximumPixelSize);
    }
    return decodeHeifHandle(heif.handle, maximumPixelSize);
}

}  // namespace

// Scales the longer side to maximumPixelSize and the other in proportion, and never enlarges. 4000
// × 3000 at 500 gives (3000 × 500 + 2000) / 4000 = 375 for the shorter side. For 4000 × 3 the same
// formula gives 0, so the lower bound of 1 keeps the result from vanishing.
FittedSize fittedSize(std::int64_t width, std::int64_t height, std::int64_t maximumPixelSize) {
    const std::int64_t longer = std::max(width, height);
    if (longer <= maximumPixelSize) return {width, height};
    auto scaled = [&](std::int64_t side) {
        return std::max<std::int64_t>(1, (side * maximumPixelSize + longer / 2) / longer);
    };
    return {scaled(width), scaled(height)};
}

ImageProperties readImageProperties(ByteView encoded) {
    ImageProperties properties;
    switch (sniffImageFormat(encoded)) {
        case ImageFormat::jpeg: {
            auto job = std::make_unique<JpegJob>();
            // maximumPixelSize stays 0, which makes the run stop after the header. The PNG case
            // below works the same way.
            job->encoded = encoded;
            runJpeg(job.get());
            raise(job->outcome);
            properties = job->properties;
            // The run fills in size and orientation but not the format, which is known here from
            // the sniffing.
            properties.format = ImageFormat::jpeg;
            break;
        }
        case ImageFormat::png: {
            auto job = std::make_unique<PngJob>();
            job->encoded = encoded;
            runPng(job.get());
            raise(job->outcome);
            properties = job->properties;
            properties.format = ImageFormat::png;
            break;
        }
        case ImageFormat::webp: {
            WebPBitstreamFeatures features;
            properties = webpProperties(encoded, &features);
            break;
        }
        case ImageFormat::heif: {
            HeifContext heif;
            properties = heifProperties(encoded, heif);
            break;
        }
        case ImageFormat::unknown: invalid("not an image");
    }
    // Needed because header-only runs return before their own test for empty sides.
    if (properties.pixelWidth < 1 || properties.pixelHeight < 1) invalid("no pixels");
    return properties;
}

RgbaBitmap decodeThumbnail(ByteView encoded, std::int64_t maximumPixelSize, std::int64_t maximumSourcePixels,
                           std::stop_token stop) {
    if (stop.stop_requested()) throw CancellationError();
    // A size of 0 has to be refused here: the jobs read it as header only and would succeed
    // without creating the reducer that is used below.
    if (maximumPixelSize < 1 || maximumSourcePixels < 1) overBudget("no pixels allowed");
    RgbaBitmap stored;
    int orientation = 1;
    switch (sniffImageFormat(encoded)) {
        case ImageFormat::jpeg: {
            auto job = std::make_unique<JpegJob>();
            job->encoded = encoded;
            job->maximumPixelSize = maximumPixelSize;
            job->maximumSourcePixels = maximumSourcePixels;
            job->stop = stop;
            runJpeg(job.get());
            raise(job->outcome);
            orientation = job->properties.orientation;
            // The reducer is sure to exist only once raise() has let the outcome pass.
            stored = job->reducer->finish();
            break;
        }
        case ImageFormat::png: {
            auto job = std::make_unique<PngJob>();
            job->encoded = encoded;
            job->maximumPixelSize = maximumPixelSize;
            job->maximumSourcePixels = maximumSourcePixels;
            job->stop = stop;
            runPng(job.get());
            raise(job->outcome);
            // Kept apart from the bitmap, whose rows are still in stored order at this point.
            orientation = job->properties.orientation;
            stored = job->reducer->finish();
            break;
        }
        // orientation stays 1 for WebP and HEIF, so oriented() returns their bitmap unchanged.
        case ImageFormat::webp: stored = decodeWebp(encoded, maximumPixelSize, maximumSourcePixels); break;
        case ImageFormat::heif: stored = decodeHeif(encoded, maximumPixelSize, maximumSourcePixels); break;
        case ImageFormat::unknown: invalid("not an image");
    }
    // The WebP and HEIF decoders are not given the stop token, so a request made while they run
    // takes effect here.
    if (stop.stop_requested()) throw CancellationError();
    // Turning the reduced bitmap moves far fewer pixels than turning the source would. The size
    // limit still holds, as it applies to the longer side and a turn only swaps the two.
    return oriented(std::move(stored), orientation);
}

std::optional<RgbaBitmap> decodeEmbeddedThumbnail(ByteView encoded, std::int64_t maximumPixelSize,
                                                  std::int64_t minimumPixelSize) {
    // Other formats give no value rather than an error.
    if (maximumPixelSize < 1 || sniffImageFormat(encoded) != ImageFormat::heif) return std::nullopt;
    HeifContext heif;
    // Called to open the primary handle; the size it returns is not needed. Unreadable data throws
    // here, so an empty result means that no thumbnail fits.
    heifProperties(encoded, heif);
    heif_image_handle* thumbnail = largestHeifThumbnail(heif.handle, minimumPixelSize);
    if (!thumbnail) return std::nullopt;
    std::unique_ptr<heif_image_handle, void (*)(const heif_image_handle*)> owned(thumbnail, heif_image_handle_release);
    return decodeHeifHandle(thumbnail, maximumPixelSize);
}

namespace {

// Holds a bare pointer, so that the frame of writeRgbPng() has nothing to destroy when libpng
// jumps.
struct PngSink {
    Bytes* out;
};

void onPngWrite(png_structp png, png_bytep data, png_size_t length) {
    auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
    sink->out->insert(sink->out->end(), data, data + length);
}
// Does nothing, as the bytes are already in memory, but it has to be given: libpng would otherwise
// use its own flush, which takes the sink for a FILE.
void onPngFlush(png_structp) {}

// Only plain values live in this frame: an error longjmps back to its setjmp.
bool writeRgbPng(const RgbPixels& pixels, int level, PngSink* sink) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, onPngError, onPngWarning);
    if (png == nullptr) return false;
    png_infop info = png_create_info_struct(png);
    if (info == nullptr) {
        png_destroy_write_struct(&png, nullptr);
        return false;
    }
    // png and info get their values before this point and are not changed until they are
    // destroyed, so they are still defined after a jump.
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_write_struct(&png, &info);
        return false;
    }
    png_set_write_fn(png, sink, onPngWrite, onPngFlush);
    // The compression settings are stated instead of being left to defaults, so that a changed
    // default in libpng does not change the bytes. The level is the one setting that callers vary:
    // 0 stores and 9 compresses hardest.
    png_set_compression_level(png, level);
    png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
    png_set_compression_window_bits(png, 15);
    png_set_compression_mem_level(png, 8);
    png_set_compression_method(png, 8);
    // Each row then starts with filter byte 0 and carries its samples unchanged.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
    png_set_IHDR(png, info, static_cast<png_uint_32>(pixels.width), static_cast<png_uint_32>(pixels.height), 8,
                 PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
    png_write_info(png, info);
    // Rows are taken as packed, with no padding. Nothing here tests the length of samples, so
    // callers must supply width × 3 × height bytes.
    const std::size_t stride = static_cast<std::size_t>(pixels.width) * 3;
    for (std::int64_t y = 0; y < pixels.height; ++y) {
        // libpng takes non-const rows but only reads them when writing.
        png_write_row(png, const_cast<png_bytep>(pixels.samples.data() + static_cast<std::size_t>(y) * stride));
    }
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    return true;
}

}  // namespace

namespace {

// Rows may be padded, but the buffer must cover the full stride of each row, the last included.
// The encoders index pixels without further tests.
bool hasPixels(const RgbaBitmap& bitmap) {
    return bitmap.width >= 1 && bitmap.height >= 1 && bitmap.bytesPerRow >= bitmap.width * 4 &&
           static_cast<std::int64_t>(bitmap.pixels.size()) >= bitmap.bytesPerRow * bitmap.height;
}

struct JpegSink {
    Bytes out;
    JpegErrors errors{};
    jpeg_compress_struct cinfo{};
    bool created = false;
    // libjpeg allocates this buffer and updates both fields through their addresses. encodeJpeg()
    // frees it, after success and failure alike.
    unsigned char* buffer = nullptr;
    unsigned long size = 0;
};

// No object with a destructor may live in this frame: longjmp lands here from libjpeg.
bool runJpegEncode(JpegSink* sink, const RgbaBitmap* bitmap, int quality) {
    jpeg_compress_struct* cinfo = &sink->cinfo;
    cinfo->err = useJpegErrors(sink->errors);
    // On failure the compressor is destroyed here, but the buffer is left for the caller to free.
    if (setjmp(sink->errors.jump) != 0) {
        if (sink->created) jpeg_destroy_compress(cinfo);
        sink->created = false;
        return false;
    }
    jpeg_create_compress(cinfo);
    sink->created = true;
    jpeg_mem_dest(cinfo, &sink->buffer, &sink->size);
    cinfo->image_width = static_cast<JDIMENSION>(bitmap->width);
    cinfo->image_height = static_cast<JDIMENSION>(bitmap->height);
    cinfo->input_components = 4;
    // Lets libjpeg-turbo take the bitmap's rows as they are. The fourth byte is ignored, so
    // transparency does not reach the JPEG.
    cinfo->in_color_space = JCS_EXT_RGBA;
    // Comes after the input colour space, from which the defaults are derived, and before the
    // quality, which replaces the default quantisation tables.
    jpeg_set_defaults(cinfo);
    jpeg_set_quality(cinfo, quality, TRUE);
    jpeg_start_compress(cinfo, TRUE);
    // jpeg_write_scanlines() advances next_scanline, which is what ends the loop.
    while (cinfo->next_scanline < cinfo->image_height) {
        // libjpeg takes non-const rows but only reads them.
        JSAMPROW row[1] = {
            const_cast<JSAMPROW>(bitmap->pixels.data() + static_cast<std::size_t>(cinfo->next_scanline) *
                                                             static_cast<std::size_t>(bitmap->bytesPerRow))};
        jpeg_write_scanlines(cinfo, row, 1);
    }
    // Writes out the last bytes and sets the final size, so buffer and size are read only after
    // this has succeeded.
    jpeg_finish_compress(cinfo);
    jpeg_destroy_compress(cinfo);
    sink->created = false;
    return true;
}

}  // namespace

Bytes encodeJpeg(const RgbaBitmap& bitmap, int quality) {
    // 65500 is libjpeg's own limit for a side.
    if (!hasPixels(bitmap) || quality < 1 || quality > 100 || bitmap.width > 65500 || bitmap.height > 65500) {
        invalid("no pixels to encode");
    }
    auto sink = std::make_unique<JpegSink>();
    const bool ok = runJpegEncode(sink.get(), &bitmap, quality);
    Bytes out;
    // Copied before the buffer is freed, and freed before the throw below, so neither way out
    // leaks it.
    if (ok && sink->buffer) out.assign(sink->buffer, sink->buffer + sink->size);
    std::free(sink->buffer);
    if (!ok) invalid("JPEG encoding");
    return out;
}

Bytes encodePng(const RgbaBitmap& bitmap) {
    if (!hasPixels(bitmap)) invalid("no pixels to encode");
    // An opaque picture (every photo) goes as RGB, stored without compression: a thumbnail's PNG is made
    // for each presentation and read back once by the screen in the same process, where its few hundred
    // kilobytes cost less than deflating and inflating them (several milliseconds each way).
    bool opaque = bitmap.width <= 0x7fffffff / 3;
    // A single alpha value below 255 sends the picture to the RGBA branch, and the loop condition
    // then ends the outer loop as well. A bitmap too wide for an RGB row of 31-bit length skips
    // the scan and goes there too.
    for (std::int64_t y = 0; y < bitmap.height && opaque; ++y) {
        const std::uint8_t* row = bitmap.pixels.data() + y * bitmap.bytesPerRow;
        for (std::int64_t x = 0; x < bitmap.width; ++x) {
            if (row[x * 4 + 3] != 255) {
                opaque = false;
                break;
            }
        }
    }
    if (opaque) {
        // The RGB rows are packed without padding, as writeRgbPng() expects, whatever the stride
        // of the bitmap.
        RgbPixels rgb{bitmap.width, bitmap.height, Bytes(static_cast<std::size_t>(bitmap.width * bitmap.height * 3))};
        std::uint8_t* out = rgb.samples.data();
        for (std::int64_t y = 0; y < bitmap.height; ++y) {
            const std::uint8_t* row = bitmap.pixels.data() + y * bitmap.bytesPerRow;
            for (std::int64_t x = 0; x < bitmap.width; ++x, out += 3) std::memcpy(out, row + x * 4, 3);
        }
        // For 512 × 384 the reserve comes to 589,824 + 384 + 72 + 4096 = 594,376 bytes, to spare
        // onPngWrite() from regrowing the buffer chunk by chunk.
        Bytes encoded;
        // The samples, a filter byte per row, and the headers, zlib's block headers and chunk trailers.
        encoded.reserve(rgb.samples.size() + static_cast<std::size_t>(bitmap.height) + rgb.samples.size() / 8192 + 4096);
        PngSink sink{&encoded};
        if (!writeRgbPng(rgb, 0, &sink)) invalid("PNG encoding");
        return encoded;
    }
    // The simplified libpng interface reports errors by its return value, so this branch needs no
    // setjmp.
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    // Asks libpng to prefer speed over a smaller file.
    image.flags = PNG_IMAGE_FLAG_FAST;
    image.width = static_cast<png_uint_32>(bitmap.width);
    image.height = static_cast<png_uint_32>(bitmap.height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t size = 0;
    const auto stride = static_cast<png_int_32>(bitmap.bytesPerRow);
    // With no memory given, this call only works out the size. The second call writes into a
    // buffer of that size.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, bitmap.pixels.data(), stride, nullptr)) {
        png_image_free(&image);
        invalid("PNG encoding");
    }
    Bytes out(size);
    if (!png_image_write_to_memory(&image, out.data(), &size, 0, bitmap.pixels.data(), stride, nullptr)) {
        png_image_free(&image);
        invalid("PNG encoding");
    }
    // The second call sets size to the bytes really written, so the buffer is cut to it.
    out.resize(size);
    return out;
}

Bytes encodeReproduciblePng(const RgbPixels& pixels) {
    // The sample count must match exactly, since writeRgbPng() walks the buffer by width and
    // height alone. The width limit keeps a row of width × 3 bytes within 31 bits, and with both
    // sides limited the 64-bit product cannot overflow.
    if (pixels.width < 1 || pixels.height < 1 || pixels.width > 0x7fffffff / 3 || pixels.height > 0x7fffffff ||
        static_cast<std::uint64_t>(pixels.samples.size()) !=
            static_cast<std::uint64_t>(pixels.width) * 3 * static_cast<std::uint64_t>(pixels.height)) {
        invalid("no RGB pixels to encode");
    }
    Bytes out;
    PngSink sink{&out};
    // The file holds no time or text, so equal pixels give equal bytes as long as zlib compresses
    // them the same way.
    if (!writeRgbPng(pixels, 9, &sink)) invalid("PNG encoding");
    return out;
}

}  // namespace lumasift::imaging
