/*
 * Finds the orientation tag in a TIFF block by walking the entries of its first directory.
 * Malformed input gives 1. The two integer readers do no bounds checks, so an offset has to be
 * tested before it is handed to them.
 */
#include "platform/imaging/ExifOrientation.h"

#include <cstdint>
#include <cstring>

namespace lumasift::imaging {

int exifOrientation(ByteView payload) {
    static constexpr std::uint8_t kExifHeader[] = {'E', 'x', 'i', 'f', 0, 0};
    if (payload.size() >= sizeof kExifHeader && std::memcmp(payload.data(), kExifHeader, sizeof kExifHeader) == 0) {
        payload = payload.subspan(sizeof kExifHeader);
    }
    if (payload.size() < 8) return 1;
    bool little;
    if (payload[0] == 'I' && payload[1] == 'I') little = true;
    else if (payload[0] == 'M' && payload[1] == 'M') little = false;
    else return 1;
    const std::size_t size = payload.size();
    auto u16 = [&](std::size_t at) -> std::uint32_t {
        return little ? (payload[at] | (payload[at + 1] << 8)) : ((payload[at] << 8) | payload[at + 1]);
    };
    auto u32 = [&](std::size_t at) -> std::uint32_t {
        return little ? (std::uint32_t{payload[at]} | (std::uint32_t{payload[at + 1]} << 8) |
                         (std::uint32_t{payload[at + 2]} << 16) | (std::uint32_t{payload[at + 3]} << 24))
                      : ((std::uint32_t{payload[at]} << 24) | (std::uint32_t{payload[at + 1]} << 16) |
                         (std::uint32_t{payload[at + 2]} << 8) | std::uint32_t{payload[at + 3]});
    };
    if (u16(2) != 42) return 1;
    const std::uint32_t ifd = u32(4);
    // size is at least 8 here, so the subtraction cannot wrap. The test leaves two bytes for the
    // entry count.
    if (ifd > size - 2) return 1;
    const std::uint32_t count = u16(ifd);
    for (std::uint32_t i = 0; i < count; ++i) {
        // Entries take 12 bytes each after the 2-byte count: with ifd 8, entry 1 starts at 8 + 2 +
        // 12 = 22 and needs a payload of 34 bytes.
        const std::size_t entry = std::size_t{ifd} + 2 + std::size_t{i} * 12;
        // count comes from the payload itself, so each entry is tested against the real size.
        if (entry + 12 > size) return 1;
        if (u16(entry) != 0x0112) continue;
        // SHORT, count 1: the value sits in the first two bytes of the value field.
        if (u16(entry + 2) != 3 || u32(entry + 4) != 1) return 1;
        const std::uint32_t value = u16(entry + 8);
        return value >= 1 && value <= 8 ? static_cast<int>(value) : 1;
    }
    return 1;
}

}  // namespace lumasift::imaging
