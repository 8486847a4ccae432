#include "LumasiftStoreEngine/imaging/PerceptualHash.h"

#include <algorithm>
#include <cstring>

#include <libheif/heif.h>

#include "LumasiftStoreEngine/imaging/Decoders.h"

namespace lumasift::engine {
namespace {

bool startsWith(ByteView bytes, std::size_t at, const char* text) {
    const std::size_t length = std::strlen(text);
    return bytes.size() >= at + length && std::memcmp(bytes.data() + at, text, length) == 0;
}

}  // namespace

ImageFormat sniffImageFormat(ByteView encoded) {
    if (encoded.size() >= 3 && encoded[0] == 0xFF && encoded[1] == 0xD8 && encoded[2] == 0xFF) return ImageFormat::jpeg;
    if (startsWith(encoded, 0, "\x89PNG\r\n\x1a\n")) return ImageFormat::png;
    if (startsWith(encoded, 0, "RIFF") && startsWith(encoded, 8, "WEBP")) return ImageFormat::webp;
    if (startsWith(encoded, 4, "ftyp")) {
        const int length = static_cast<int>(std::min<std::size_t>(encoded.size(), 4096));
        if (heif_check_filetype(encoded.data(), length) == heif_filetype_yes_supported) return ImageFormat::heif;
    }
    return ImageFormat::unknown;
}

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
