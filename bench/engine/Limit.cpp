// The limit: what any engine has to do at least, done as plainly as possible on all cores. Each file
// is read once, hashed with SHA-256 and decoded at the smallest size its codec offers: JPEG at 1/8
// through libjpeg-turbo's DCT scaling, straight to grey; PNG and HEIC in full (neither codec can do
// less), HEIC in its native chroma without colour conversion. Decoded pixels are dropped.
#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <jpeglib.h>
#include <libheif/heif.h>
#include <png.h>

#include "bench/engine/Bench.h"
#include "LumasiftStoreEngine/imaging/PerceptualHash.h"
#include "platform/core/Crypto.h"

namespace lumasift::bench {
namespace {

// Decodes an image at the least cost its codec allows and measures how fast a worker pool can
// read, digest and decode the whole selection. The JPEG and PNG decoders leave a failed decode by
// a long jump back to their own setjmp, clean up there and return false; the HEIC decoder checks
// returned codes instead. limitDecode picks the decoder from the bytes and is also what the
// per-format timing calls. limit adds up bytes and failures in atomics shared by the workers.
struct JpegError {
    // Must stay the first member: jpegFail casts the pointer libjpeg holds to this struct back to
    // the whole JpegError.
    jpeg_error_mgr pub;
    std::jmp_buf jump;
};
// libjpeg does not expect error_exit to return, so this jumps back into decodeJpegEighth.
[[noreturn]] void jpegFail(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegError*>(c->err)->jump, 1); }

bool decodeJpegEighth(ByteView bytes, std::vector<std::uint8_t>* row) {
    jpeg_decompress_struct cinfo{};
    JpegError error{};
    cinfo.err = jpeg_std_error(&error.pub);
    error.pub.error_exit = jpegFail;
    // Returns 0 when first called and 1 when jpegFail jumps here. It has to be set before the
    // first libjpeg call that can fail.
    if (setjmp(error.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return false;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&cinfo, TRUE);
    // Set after the header, which fills in defaults, and before the start, which fixes the output
    // size: 4000 x 3000 comes out as 500 x 375.
    cinfo.scale_num = 1;
    cinfo.scale_denom = 8;
    cinfo.out_color_space = JCS_GRAYSCALE;
    jpeg_start_decompress(&cinfo);
    // Grey has one component, so a 500-pixel row takes 500 bytes. Each scanline overwrites the one
    // before.
    row->resize(static_cast<std::size_t>(cinfo.output_width) * static_cast<std::size_t>(cinfo.output_components));
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW rows[1] = {row->data()};
        jpeg_read_scanlines(&cinfo, rows, 1);
    }
    jpeg_destroy_decompress(&cinfo);
    return true;
}

struct PngSource {
    ByteView bytes;
    std::size_t offset;
};
void pngRead(png_structp png, png_bytep out, png_size_t length) {
    auto* source = static_cast<PngSource*>(png_get_io_ptr(png));
    // The offset never passes the size, so the subtraction cannot wrap. With 100 bytes and offset
    // 96, a request for 8 exceeds the 4 left, and png_error jumps to the setjmp in decodePngFull.
    if (length > source->bytes.size() - source->offset) png_error(png, "truncated");
    std::memcpy(out, source->bytes.data() + source->offset, length);
    source->offset += length;
}

bool decodePngFull(ByteView bytes, std::vector<std::uint8_t>* row) {
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    PngSource source{bytes, 0};
    if (setjmp(png_jmpbuf(png)) != 0) {
        png_destroy_read_struct(&png, &info, nullptr);
        return false;
    }
    png_set_read_fn(png, &source, pngRead);
    png_read_info(png, info);
    // Gives 7 passes for an interlaced file and 1 otherwise; it must be called before the info
    // update below, after which the row size is read.
    const int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    const png_uint_32 height = png_get_image_height(png, info);
    const std::size_t rowBytes = png_get_rowbytes(png, info);
    const bool interlaced = passes > 1;
    // Interlaced rows must be kept whole between passes.
    row->resize(interlaced ? rowBytes * height : rowBytes);
    // Each pass goes over all rows and adds its pixels to what earlier passes left. Without
    // interlacing every row lands at offset 0.
    for (int pass = 0; pass < passes; ++pass)
        for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, row->data() + (interlaced ? rowBytes * y : 0), nullptr);
    png_destroy_read_struct(&png, &info, nullptr);
    return true;
}

bool decodeHeifNative(ByteView bytes) {
    heif_context* context = heif_context_alloc();
    heif_context_set_max_decoding_threads(context, 1);
    bool ok = false;
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok) {
        heif_image_handle* handle = nullptr;
        if (heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
            heif_image* image = nullptr;
            // Undefined colour space and chroma ask libheif to keep the image's own, which spares
            // a conversion.
            if (heif_decode_image(handle, &image, heif_colorspace_undefined, heif_chroma_undefined, nullptr).code ==
                heif_error_Ok) {
                ok = true;
                heif_image_release(image);
            }
            heif_image_handle_release(handle);
        }
    }
    heif_context_free(context);
    return ok;
}

}  // namespace

bool limitDecode(ByteView bytes) {
    // One buffer per thread, reused from file to file, so it seldom has to grow and workers need
    // no lock.
    thread_local std::vector<std::uint8_t> row;
    switch (engine::sniffImageFormat(bytes)) {
        case engine::ImageFormat::jpeg: return decodeJpegEighth(bytes, &row);
        case engine::ImageFormat::png: return decodePngFull(bytes, &row);
        case engine::ImageFormat::heif: return decodeHeifNative(bytes);
        default: return false;
    }
}

int limit(const Options& options) {
    heif_init(nullptr);
    const auto truth = selectedFiles(options);
    const unsigned threads = threadCount(options);
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<int> failures{0};
    const auto start = std::chrono::steady_clock::now();
    parallelFor(truth.size(), threads, [&](std::size_t i) {
        const FileBytes file = readFileOnce(options.directory + "/photos/" + truth[i].name);
        bytesRead += file.size;
        // The volatile store keeps the digest in use, so the hashing is not optimised away as dead
        // work.
        volatile auto digest = crypto::sha256(file.view())[0];
        (void)digest;
        if (!limitDecode(file.view())) ++failures;
    });
    const double seconds = secondsSince(start);
    std::printf(
        "limit: %zu photos, %.1f MB in %.2f s on %u threads: %.1f photos/s, %.1f MB/s; peak RSS %.0f MiB; %d failed\n",
        truth.size(), bytesRead / 1e6, seconds, threads, truth.size() / seconds, bytesRead / 1e6 / seconds,
        peakRssKiB() / 1024.0, failures.load());
    const Json figures = {{"photos", truth.size()},
                          {"megabytes", bytesRead / 1e6},
                          {"seconds", seconds},
                          {"photosPerSecond", truth.size() / seconds},
                          {"megabytesPerSecond", bytesRead / 1e6 / seconds},
                          {"peakRssMiB", peakRssKiB() / 1024.0},
                          {"threads", threads}};
    if (!options.output.empty()) writeFile(options.output, asBytes(figures.dump()));
    // One failed photo is enough for a non-zero exit status, but the figures are written first.
    return failures == 0 ? 0 : 1;
}

}  // namespace lumasift::bench
