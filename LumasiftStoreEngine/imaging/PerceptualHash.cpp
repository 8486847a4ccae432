#include "LumasiftStoreEngine/imaging/PerceptualHash.h"

#include <algorithm>
#include <cstring>

#include "LumasiftStoreEngine/imaging/Decoders.h"

namespace lumasift::engine {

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
    if (decoded.outcome == HashOutcome::ok) result.hash = dctHash(orient(decoded.grid, decoded.orientation));
    return result;
}

}  // namespace lumasift::engine
