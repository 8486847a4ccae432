// HEIC/HEIF (and AVIF where a decoder plugin exists) through libheif. The codecs cannot decode at a
// reduced size, so the reduced image is the embedded thumbnail when it is fit to stand in for the
// photo; otherwise the primary image is decoded in full. Either way libheif applies the image's
// transformations (rotation, mirror, crop). The size is checked against the budget before anything
// is decoded.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include <libheif/heif.h>

#include "LumasiftStoreEngine/imaging/Decoders.h"

namespace lumasift::engine::imaging {
namespace {

struct ContextDeleter {
    void operator()(heif_context* c) const { heif_context_free(c); }
};
struct HandleDeleter {
    void operator()(heif_image_handle* h) const { heif_image_handle_release(h); }
};
struct ImageDeleter {
    void operator()(heif_image* i) const { heif_image_release(i); }
};
struct OptionsDeleter {
    void operator()(heif_decoding_options* o) const { heif_decoding_options_free(o); }
};

void initialiseOnce() {
    // Loads the codec plugins once per process; libheif counts the calls.
    static const bool ready = [] {
        heif_init(nullptr);
        return true;
    }();
    (void)ready;
}

// Every top-level box (ftyp, meta, mdat, …) must end inside the file. The thumbnail path never reads
// the primary image's data, so a cut-off file would otherwise pass on an intact thumbnail.
bool boxesComplete(ByteView bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 8) return false;
        std::uint64_t size = (std::uint64_t{bytes[at]} << 24) | (std::uint64_t{bytes[at + 1]} << 16) |
                             (std::uint64_t{bytes[at + 2]} << 8) | std::uint64_t{bytes[at + 3]};
        if (size == 0) return true;  // extends to the end of the file
        if (size == 1) {
            if (bytes.size() - at < 16) return false;
            size = 0;
            for (int i = 0; i < 8; ++i) size = (size << 8) | bytes[at + 8 + static_cast<std::size_t>(i)];
            if (size < 16) return false;
        } else if (size < 8) {
            return false;
        }
        if (size > bytes.size() - at) return false;
        at += static_cast<std::size_t>(size);
    }
    return true;
}

// The thumbnail stands in only when it shows the same picture at a usable size: a short side of at
// least twice the decoded minimum, and the primary image's aspect ratio within a pixel or 1%.
constexpr int kMinimumPreviewSide = 2 * kMinimumDecodedSide;

bool fitsAsPreview(int width, int height, int previewWidth, int previewHeight) {
    if (std::min(previewWidth, previewHeight) < kMinimumPreviewSide) return false;
    const double expectedWidth = static_cast<double>(previewHeight) * width / height;
    return std::abs(previewWidth - expectedWidth) <= 1.0 + 0.01 * previewWidth;
}

// A decode holds the decoded planes (1.5 bytes a pixel in 4:2:0), the RGB image (3), and the grey
// row and averager's table of its width.
bool overMemoryBudget(std::uint64_t width, std::uint64_t height, const HashLimits& limits) {
    return width * height * 9 / 2 + width + AreaAverager::footprint(width) > limits.maximumDecoderBytes;
}

std::unique_ptr<heif_image, ImageDeleter> decodeRgb(heif_image_handle* handle) {
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    heif_image* image = nullptr;
    const heif_error error =
        heif_decode_image(handle, &image, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
    if (error.code != heif_error_Ok) {
        if (image != nullptr) heif_image_release(image);
        return nullptr;
    }
    return std::unique_ptr<heif_image, ImageDeleter>(image);
}

bool averageRgb(const heif_image* image, GreyGrids* grid) {
    const int w = heif_image_get_width(image, heif_channel_interleaved);
    const int h = heif_image_get_height(image, heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image, heif_channel_interleaved, &stride);
    if (pixels == nullptr || w <= 0 || h <= 0 || stride < w * 3) return false;
    AreaAverager averager(w, h);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(stride) * y;
        for (int x = 0; x < w; ++x) grey[static_cast<std::size_t>(x)] = greyOf(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        averager.addRow(y, grey.data());
    }
    *grid = averager.grids();
    return true;
}

// The largest fitting thumbnail's grid, decoded; false when there is none or it does not decode.
bool previewGrid(heif_image_handle* primary, int width, int height, const HashLimits& limits, GreyGrids* grid) {
    heif_item_id ids[8];
    const int count = heif_image_handle_get_list_of_thumbnail_IDs(primary, ids, 8);
    std::unique_ptr<heif_image_handle, HandleDeleter> best;
    long bestArea = 0;
    for (int i = 0; i < count; ++i) {
        heif_image_handle* raw = nullptr;
        if (heif_image_handle_get_thumbnail(primary, ids[i], &raw).code != heif_error_Ok) continue;
        std::unique_ptr<heif_image_handle, HandleDeleter> thumbnail(raw);
        const int tw = heif_image_handle_get_width(raw);
        const int th = heif_image_handle_get_height(raw);
        if (tw <= 0 || th <= 0 || overBudget(static_cast<std::uint64_t>(tw), static_cast<std::uint64_t>(th), limits) ||
            overMemoryBudget(static_cast<std::uint64_t>(tw), static_cast<std::uint64_t>(th), limits)) {
            continue;
        }
        if (!fitsAsPreview(width, height, tw, th)) continue;
        if (static_cast<long>(tw) * th > bestArea) {
            bestArea = static_cast<long>(tw) * th;
            best = std::move(thumbnail);
        }
    }
    if (!best) return false;
    auto image = decodeRgb(best.get());
    if (!image) return false;
    // Check again on what was decoded: the transformations of the thumbnail must match too.
    const int dw = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int dh = heif_image_get_height(image.get(), heif_channel_interleaved);
    if (!fitsAsPreview(width, height, dw, dh)) return false;
    return averageRgb(image.get(), grid);
}

}  // namespace

Decoded decodeHeif(ByteView encoded, const HashLimits& limits) {
    initialiseOnce();
    Decoded result;
    if (!boxesComplete(encoded)) return result;
    std::unique_ptr<heif_context, ContextDeleter> context(heif_context_alloc());
    if (!context) return result;
    // A side longer than this cannot fit the budget anyway; libheif refuses it while parsing.
    const std::uint64_t side = std::min<std::uint64_t>(limits.maximumPixels, 1u << 30);
    heif_context_set_maximum_image_size_limit(context.get(), static_cast<int>(side));
    // The engine already decodes one file per core.
    heif_context_set_max_decoding_threads(context.get(), 1);
    heif_error error = heif_context_read_from_memory_without_copy(context.get(), encoded.data(), encoded.size(), nullptr);
    if (error.code != heif_error_Ok) {
        if (error.code == heif_error_Memory_allocation_error || error.subcode == heif_suberror_Security_limit_exceeded) {
            result.outcome = HashOutcome::pixelBudget;
        }
        return result;
    }
    heif_image_handle* rawHandle = nullptr;
    if (heif_context_get_primary_image_handle(context.get(), &rawHandle).code != heif_error_Ok) return result;
    std::unique_ptr<heif_image_handle, HandleDeleter> handle(rawHandle);
    const int width = heif_image_handle_get_width(handle.get());
    const int height = heif_image_handle_get_height(handle.get());
    if (width <= 0 || height <= 0) return result;
    result.width = width;
    result.height = height;
    if (overBudget(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits)) {
        result.outcome = HashOutcome::pixelBudget;
        return result;
    }
    if (limits.allowEmbeddedPreview && previewGrid(handle.get(), width, height, limits, &result.grid)) {
        result.outcome = HashOutcome::ok;
        return result;
    }
    if (overMemoryBudget(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits)) {
        result.outcome = HashOutcome::pixelBudget;
        return result;
    }
    auto image = decodeRgb(handle.get());
    if (!image || !averageRgb(image.get(), &result.grid)) return result;
    result.width = heif_image_get_width(image.get(), heif_channel_interleaved);
    result.height = heif_image_get_height(image.get(), heif_channel_interleaved);
    // The transformations are already applied: the decoded image is what a viewer shows.
    result.orientation = 1;
    result.outcome = HashOutcome::ok;
    return result;
}

}  // namespace lumasift::engine::imaging
