// PNG through libpng, streamed row by row into the area averager: no whole-image buffer for
// non-interlaced files. Errors leave through longjmp to the frame that set it.
#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <memory>
#include <vector>

#include <png.h>

#include "LumasiftStoreEngine/imaging/Decoders.h"
#include "platform/imaging/ExifOrientation.h"

namespace lumasift::engine::imaging {
namespace {

// Ancillary chunks (text, ICC, EXIF) may allocate at most this much each, compressed or not.
constexpr png_alloc_size_t kChunkLimit = 8u << 20;
// An interlaced image is reassembled in memory up to this size (counted as the colour image, though it
// is kept as grey); a larger one is read from its last pass alone, which holds every odd row at full
// width.
constexpr std::uint64_t kInterlacedBufferLimit = 64u << 20;
constexpr png_uint_32 kNarrowestRowCost = 64;
// libpng's and zlib's own state and the decoder's, whatever the image's size.
constexpr std::uint64_t kFixedBytes = 256u << 10;

struct Reader {
    ByteView encoded;
    std::size_t offset = 0;
};

void onRead(png_structp png, png_bytep out, png_size_t length) {
    auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
    if (length > reader->encoded.size() - reader->offset) png_error(png, "truncated");
    std::memcpy(out, reader->encoded.data() + reader->offset, length);
    reader->offset += length;
}

[[noreturn]] void onError(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void onWarning(png_structp, png_const_charp) {}

struct PngJob {
    Reader reader;
    HashLimits limits;
    png_structp png = nullptr;
    png_infop info = nullptr;
    Decoded result;
    std::vector<std::uint8_t> image;  // one row, or the whole interlaced image
    std::vector<std::uint8_t> grey;
    std::vector<std::uint8_t> interlacedGrey;  // the whole image, grey, when an interlaced one is reassembled
    std::unique_ptr<AreaAverager> averager;
};

void toGrey(const std::uint8_t* row, int width, int channels, std::uint8_t* grey) {
    if (channels <= 2) {
        for (int x = 0; x < width; ++x) grey[x] = row[x * channels];
        return;
    }
    if (channels == 3) {
        for (int x = 0; x < width; ++x) grey[x] = greyOf(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        return;
    }
    for (int x = 0; x < width; ++x) grey[x] = greyOf(row[4 * x], row[4 * x + 1], row[4 * x + 2]);
}

// No object with a destructor may live in this frame: longjmp lands here from libpng.
bool runPngJob(PngJob* job) {
    job->png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, onError, onWarning);
    if (job->png == nullptr) return false;
    job->info = png_create_info_struct(job->png);
    if (job->info == nullptr) {
        png_destroy_read_struct(&job->png, nullptr, nullptr);
        return false;
    }
    if (setjmp(png_jmpbuf(job->png)) != 0) {
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return false;
    }
    png_set_read_fn(job->png, &job->reader, onRead);
    png_set_chunk_malloc_max(job->png, kChunkLimit);
    png_set_chunk_cache_max(job->png, 1000);
    // Of the ancillary chunks only eXIf is read. libpng would keep every text chunk and palette
    // suggestion, decompressed, up to the chunk limit each: a few kilobytes of zTXt unpack to
    // gigabytes over a thousand chunks.
    static const png_byte kSkipped[] = "tEXt\0zTXt\0iTXt\0iCCP\0sPLT";
    png_set_keep_unknown_chunks(job->png, PNG_HANDLE_CHUNK_NEVER, kSkipped, 5);
    png_set_user_limits(job->png, 0x7fffffff, 0x7fffffff);  // the pixel budget below decides
    png_read_info(job->png, job->info);

    const png_uint_32 width = png_get_image_width(job->png, job->info);
    const png_uint_32 height = png_get_image_height(job->png, job->info);
    job->result.width = static_cast<int>(width);
    job->result.height = static_cast<int>(height);
    // A row costs libpng and the averager about as much as 64 pixels: counted narrower, a one pixel
    // wide image as tall as the pixel budget would take half a minute within it.
    if (overBudget(std::max<png_uint_32>(width, kNarrowestRowCost), height, job->limits)) {
        job->result.outcome = HashOutcome::pixelBudget;
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return true;
    }
    png_bytep exif = nullptr;
    png_uint_32 exifLength = 0;
    if (png_get_eXIf_1(job->png, job->info, &exifLength, &exif) != 0 && exif != nullptr) {
        job->result.orientation = lumasift::imaging::exifOrientation(ByteView(exif, exifLength));
    }

    // To 8-bit samples; transparency is ignored (the colour values are hashed).
    const int colorType = png_get_color_type(job->png, job->info);
    const std::uint64_t outputRowBytes =
        std::uint64_t{width} * (colorType == PNG_COLOR_TYPE_PALETTE ? 3u : png_get_channels(job->png, job->info));
    // Everything held while streaming that grows with the image: libpng's current and previous row
    // (at most 8 bytes a pixel before the transformations), this decoder's row, its grey row and the
    // averager's table, and the kept EXIF block.
    const std::uint64_t streamingBytes = kFixedBytes + exifLength + 2 * (std::uint64_t{width} * 8 + 64) + outputRowBytes +
                                         width + AreaAverager::footprint(width);
    if (streamingBytes > job->limits.maximumDecoderBytes) {
        job->result.outcome = HashOutcome::pixelBudget;
        png_destroy_read_struct(&job->png, &job->info, nullptr);
        return true;
    }
    if (colorType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(job->png);
    if (colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(job->png, job->info) < 8) {
        png_set_expand_gray_1_2_4_to_8(job->png);
    }
    png_set_scale_16(job->png);
    const bool interlaced = png_get_interlace_type(job->png, job->info) != PNG_INTERLACE_NONE;
    int passes = 1;
    if (interlaced) {
        // The reassembled image takes the place of the one row. A single-row image has no last pass
        // to read; the streaming check above bounds it.
        const std::uint64_t imageBytes = outputRowBytes * height;
        if ((imageBytes <= kInterlacedBufferLimit &&
             streamingBytes - outputRowBytes + imageBytes <= job->limits.maximumDecoderBytes) ||
            height < 2) {
            passes = 7;  // each pass's pixels put in place as grey, below
        } else {
            passes = 0;  // read the seven passes raw; only the last is used
        }
    }
    png_read_update_info(job->png, job->info);
    const int channels = png_get_channels(job->png, job->info);
    const std::size_t rowBytes = png_get_rowbytes(job->png, job->info);
    job->grey.resize(width);

    if (!interlaced) {
        job->image.resize(rowBytes);
        job->averager = std::make_unique<AreaAverager>(static_cast<int>(width), static_cast<int>(height));
        for (png_uint_32 y = 0; y < height; ++y) {
            png_read_row(job->png, job->image.data(), nullptr);
            toGrey(job->image.data(), static_cast<int>(width), channels, job->grey.data());
            job->averager->addRow(static_cast<int>(y), job->grey.data());
        }
    } else {
        // The passes are read as stored. Reassembled, each pixel goes as grey to its place in a grey
        // image: the same grey values as the reassembled colour image would give, from a third of its
        // memory and without libpng merging every pass into every full row. Otherwise only the last
        // pass's rows (every odd row, at full width) are averaged.
        const bool whole = passes > 0;
        job->image.resize(rowBytes);
        std::vector<std::uint8_t>& greyImage = job->interlacedGrey;
        if (whole) greyImage.resize(std::size_t(width) * height);
        const png_uint_32 averagedRows = whole ? height : height / 2;
        job->averager = std::make_unique<AreaAverager>(static_cast<int>(width), static_cast<int>(averagedRows));
        for (int pass = 0; pass < 7; ++pass) {
            const png_uint_32 rows = PNG_PASS_ROWS(height, pass);
            const png_uint_32 cols = PNG_PASS_COLS(width, pass);
            if (cols == 0) continue;
            for (png_uint_32 y = 0; y < rows; ++y) {
                png_read_row(job->png, job->image.data(), nullptr);
                if (whole) {
                    toGrey(job->image.data(), static_cast<int>(cols), channels, job->grey.data());
                    std::uint8_t* target = greyImage.data() + std::size_t(PNG_ROW_FROM_PASS_ROW(y, pass)) * width;
                    const png_uint_32 step = png_uint_32(1) << PNG_PASS_COL_SHIFT(pass);
                    png_uint_32 x = PNG_PASS_START_COL(pass);
                    for (png_uint_32 i = 0; i < cols; ++i, x += step) target[x] = job->grey[i];
                } else if (pass == 6) {
                    toGrey(job->image.data(), static_cast<int>(width), channels, job->grey.data());
                    job->averager->addRow(static_cast<int>(y), job->grey.data());
                }
            }
        }
        if (whole) {
            for (png_uint_32 y = 0; y < height; ++y)
                job->averager->addRow(static_cast<int>(y), greyImage.data() + std::size_t(y) * width);
        }
    }
    png_destroy_read_struct(&job->png, &job->info, nullptr);
    job->result.grid = job->averager->grids();
    job->result.outcome = HashOutcome::ok;
    return true;
}

}  // namespace

Decoded decodePng(ByteView encoded, const HashLimits& limits) {
    auto job = std::make_unique<PngJob>();
    job->reader.encoded = encoded;
    job->limits = limits;
    if (!runPngJob(job.get())) return Decoded{};
    return job->result;
}

}  // namespace lumasift::engine::imaging
