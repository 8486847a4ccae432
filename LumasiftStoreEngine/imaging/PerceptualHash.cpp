#include "LumasiftStoreEngine/imaging/PerceptualHash.h"

#include <algorithm>
#include <cstring>

#include "LumasiftStoreEngine/imaging/Decoders.h"

namespace lumasift::engine {
namespace {

constexpr double kViewStep = 0.05;
constexpr double kViewSide = 1 - (kViewSteps - 1) * kViewStep;

// Per axis, for a move of m steps (−2…2), the offsets a and b (in steps) of the two compatible views:
// a − b = m, and for one step one of them is the middle view. Swapping the frames swaps the pair (a
// move of −m), so the distance is symmetric.
struct AxisPair {
    int a, b;
};
constexpr std::array<AxisPair, 2 * kViewSteps - 1> kAxisPairs = {{{0, 2}, {1, 2}, {1, 1}, {2, 1}, {2, 0}}};

}  // namespace

ImageHash perceptualHash(ByteView encoded, const HashLimits& limits) {
    using namespace imaging;
    Decoded decoded;
    switch (sniffImageFormat(encoded)) {
        case ImageFormat::jpeg: decoded = decodeJpeg(encoded, limits); break;
        case ImageFormat::png: decoded = decodePng(encoded, limits); break;
        case ImageFormat::heif: decoded = decodeHeif(encoded, limits); break;
        case ImageFormat::webp: decoded = decodeWebp(encoded, limits); break;
        case ImageFormat::unknown: break;
    }
    ImageHash result;
    result.outcome = decoded.outcome;
    if (decoded.outcome == HashOutcome::undecodable) return result;
    const bool swap = swapsAxes(decoded.orientation);
    result.width = swap ? decoded.height : decoded.width;
    result.height = swap ? decoded.width : decoded.height;
    if (decoded.outcome != HashOutcome::ok) return result;
    result.hash = dctHash(orient(decoded.grid.grid, decoded.orientation));
    const FineGrid shown = orient(decoded.grid.fine, decoded.orientation);
    for (int y = 0; y < kViewSteps; ++y) {
        for (int x = 0; x < kViewSteps; ++x) {
            result.views[static_cast<std::size_t>(y * kViewSteps + x)] =
                dctHash(viewGrid(shown, x * kViewStep, y * kViewStep, kViewSide, kViewSide));
        }
    }
    return result;
}

int frameDistance(std::uint64_t hashA, const ViewHashes& viewsA, std::uint64_t hashB, const ViewHashes& viewsB,
                  int threshold) {
    int best = hammingDistance(hashA, hashB);
    if (best <= threshold || best > kViewConsultedWithin) return best;
    for (const AxisPair& row : kAxisPairs) {
        for (const AxisPair& column : kAxisPairs) {
            const int distance = hammingDistance(viewsA[static_cast<std::size_t>(row.a * kViewSteps + column.a)],
                                                 viewsB[static_cast<std::size_t>(row.b * kViewSteps + column.b)]);
            best = std::min(best, distance);
        }
    }
    return best;
}

}  // namespace lumasift::engine
