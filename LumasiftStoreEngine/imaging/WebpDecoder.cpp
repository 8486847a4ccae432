// WebP through libwebp, with the decoder's own downscaler when the image is large.
#include <algorithm>
#include <vector>

#include <webp/decode.h>

#include "LumasiftStoreEngine/imaging/Decoders.h"

namespace lumasift::engine::imaging {

// Reads the header first and settles size, scale and memory from it, so pixels are decoded only
// once both budgets have passed. The returns before the size is stored leave the result as
// constructed; the budget returns also carry the full, unscaled width and height.
Decoded decodeWebp(ByteView encoded, const HashLimits& limits) {
    Decoded result;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config)) return result;
    if (WebPGetFeatures(encoded.data(), encoded.size(), &config.input) != VP8_STATUS_OK) return result;
    const int width = config.input.width;
    const int height = config.input.height;
    if (width <= 0 || height <= 0 || config.input.has_animation) return result;
    result.width = width;
    result.height = height;
    if (overBudget(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), limits)) {
        result.outcome = HashOutcome::pixelBudget;
        return result;
    }
    // Scale by the largest whole factor that keeps both sides at least twice the minimum.
    const int factor = std::max(1, std::min(width, height) / (2 * kMinimumDecodedSide));
    // Rounded up, so a side the factor does not divide keeps its remainder: 1001 at factor 4 gives
    // 251, not 250.
    const std::uint64_t outputWidth = static_cast<std::uint64_t>((width + factor - 1) / factor);
    const std::uint64_t outputHeight = static_cast<std::uint64_t>((height + factor - 1) / factor);
    // The RGB output, the grey row and the averager's table; lossless WebP also decodes into a whole
    // ARGB image before scaling.
    std::uint64_t bytes = outputWidth * outputHeight * 3 + outputWidth + AreaAverager::footprint(outputWidth);
    // In libwebp's features, format 2 is lossless; that image costs 4 bytes a pixel at full size,
    // whatever the factor.
    if (config.input.format == 2) bytes += static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * 4;
    if (bytes > limits.maximumDecoderBytes) {
        result.outcome = HashOutcome::pixelBudget;
        return result;
    }
    if (factor > 1) {
        config.options.use_scaling = 1;
        config.options.scaled_width = static_cast<int>(outputWidth);
        config.options.scaled_height = static_cast<int>(outputHeight);
    }
    config.output.colorspace = MODE_RGB;
    if (WebPDecode(encoded.data(), encoded.size(), &config) != VP8_STATUS_OK) {
        WebPFreeDecBuffer(&config.output);
        return result;
    }
    const int w = config.output.width;
    const int h = config.output.height;
    const std::uint8_t* pixels = config.output.u.RGBA.rgba;
    const int stride = config.output.u.RGBA.stride;
    // Sized from the decoder's output, not the header, since scaling may have shrunk the picture.
    AreaAverager averager(w, h);
    std::vector<std::uint8_t> grey(static_cast<std::size_t>(w));
    for (int y = 0; y < h; ++y) {
        // Rows are stride bytes apart, which need not equal 3 * w. The offset is widened before
        // multiplying so that a large picture does not overflow int.
        const std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(stride) * y;
        for (int x = 0; x < w; ++x) grey[static_cast<std::size_t>(x)] = greyOf(row[3 * x], row[3 * x + 1], row[3 * x + 2]);
        averager.addRow(y, grey.data());
    }
    // The pixels pointer dies here; the grids come from what the averager has accumulated.
    WebPFreeDecBuffer(&config.output);
    result.grid = averager.grids();
    result.outcome = HashOutcome::ok;
    return result;
}

}  // namespace lumasift::engine::imaging
