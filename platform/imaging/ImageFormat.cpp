/*
 * Compares signature bytes first and asks libheif only when "ftyp" stands at offset 4, so most
 * data never reaches the library.
 */
#include "platform/imaging/ImageFormat.h"

#include <algorithm>
#include <cstring>

#include <libheif/heif.h>

namespace lumasift::imaging {
namespace {

// The size test comes first, so short or empty data gives false before memcmp could read past its
// end.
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
        // libheif takes the length as an int; capping at 4096 before the cast keeps large inputs
        // from overflowing it.
        const int length = static_cast<int>(std::min<std::size_t>(encoded.size(), 4096));
        if (heif_check_filetype(encoded.data(), length) == heif_filetype_yes_supported) return ImageFormat::heif;
    }
    return ImageFormat::unknown;
}

}  // namespace lumasift::imaging
