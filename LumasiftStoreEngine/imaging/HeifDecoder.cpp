// HEIC/HEIF (and AVIF where a decoder plugin exists) through libheif. The codecs cannot decode at a
// reduced size, so the primary image is decoded in full with its transformations (rotation, mirror,
// crop) applied, then averaged. The size is checked against the budget before anything is decoded.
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

}  // namespace

Decoded decodeHeif(ByteView encoded, const HashLimits& limits) {
    initialiseOnce();
    Decoded result;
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
    std::unique_ptr<heif_decoding_options, OptionsDeleter> options(heif_decoding_options_alloc());
    options->ignore_transformations = 0;
    options->convert_hdr_to_8bit = 1;
    heif_image* rawImage = nullptr;
    error = heif_decode_image(handle.get(), &rawImage, heif_colorspace_RGB, heif_chroma_interleaved_RGB, options.get());
    if (error.code != heif_error_Ok || rawImage == nullptr) return result;
    std::unique_ptr<heif_image, ImageDeleter> image(rawImage);
    const int w = heif_image_get_width(image.get(), heif_channel_interleaved);
    const int h = heif_image_get_height(image.get(), heif_channel_interleaved);
    int stride = 0;
    const std::uint8_t* pixels = heif_image_get_plane_readonly(image.get(), heif_channel_interleaved, &stride);
    if (pixels == nullptr || w <= 0 || h <= 0 || stride < w * 3) return result;
    AreaAverager averager(w, h);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(stride) * y;
        for (int x = 0; x < w; ++x) grey[static_cast<std::size_t>(x)] = greyOf(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        averager.addRow(y, grey.data());
    }
    // The transformations are already applied: the decoded image is what a viewer shows.
    result.width = w;
    result.height = h;
    result.grid = averager.grid();
    result.orientation = 1;
    result.outcome = HashOutcome::ok;
    return result;
}

}  // namespace lumasift::engine::imaging
