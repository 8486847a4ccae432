#pragma once
// One decoder per container. Each reads the declared size first and refuses it over the pixel budget,
// decodes at the smallest reduced size it can that keeps both sides at least kMinimumDecodedSide, and
// returns the stored image's grey grid with the orientation the viewer would apply.
#include "LumasiftStoreEngine/imaging/GreyGrid.h"
#include "LumasiftStoreEngine/imaging/PerceptualHash.h"

namespace lumasift::engine::imaging {

// Twice the grid side: every grid cell averages at least 2 × 2 decoded pixels.
constexpr int kMinimumDecodedSide = 2 * kGridSide;

struct Decoded {
    HashOutcome outcome = HashOutcome::undecodable;
    GreyGrids grid;       // of the stored image, before orientation
    int orientation = 1;  // EXIF 1…8
    int width = 0;        // stored (declared) size
    int height = 0;
};

inline bool overBudget(std::uint64_t width, std::uint64_t height, const HashLimits& limits) {
    return width * height > limits.maximumPixels;
}

Decoded decodeJpeg(ByteView encoded, const HashLimits& limits);
Decoded decodePng(ByteView encoded, const HashLimits& limits);
Decoded decodeHeif(ByteView encoded, const HashLimits& limits);
Decoded decodeWebp(ByteView encoded, const HashLimits& limits);

}  // namespace lumasift::engine::imaging
