/*
 * Converts bytes to padded Base64 text and back, with both directions driven by one alphabet
 * string. The decoding table is computed from that string at compile time, so the two cannot drift
 * apart. The encoder works in groups of three bytes and pads the tail; the decoder accepts only
 * text the encoder could have produced.
 */
#include "StoreCore/Shared/Base64.h"

#include <array>

namespace lumasift {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Entries outside the alphabet stay -1, and that includes '=', so padding anywhere but the end is
// refused as a bad digit. With 256 entries, any unsigned char is a valid index.
constexpr std::array<int, 256> decodingTable() {
    std::array<int, 256> table{};
    for (int& entry : table) entry = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(kAlphabet[i])] = i;
    return table;
}

constexpr std::array<int, 256> kDecoding = decodingTable();

}  // namespace

std::string base64Encoded(ByteView data) {
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
        const unsigned value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        out += kAlphabet[(value >> 18) & 63];
        out += kAlphabet[(value >> 12) & 63];
        out += kAlphabet[(value >> 6) & 63];
        out += kAlphabet[value & 63];
    }
    // One or two bytes may remain. The single byte 0x4D becomes 0x4D0000, whose top sextets 19 and
    // 16 give "TQ==".
    const std::size_t rest = data.size() - i;
    if (rest > 0) {
        const unsigned value = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        out += kAlphabet[(value >> 18) & 63];
        out += kAlphabet[(value >> 12) & 63];
        out += rest == 2 ? kAlphabet[(value >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<Bytes> base64Decoded(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t padding = 0;
    // A non-empty text has at least four characters here, so looking two back stays in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        unsigned value = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            int digit;
            if (last && j >= 4 - padding) {
                if (c != '=') return std::nullopt;
                digit = 0;
            } else {
                digit = kDecoding[static_cast<unsigned char>(c)];
                if (digit < 0) return std::nullopt;
            }
            value = (value << 6) | static_cast<unsigned>(digit);
        }
        out.push_back(static_cast<std::uint8_t>(value >> 16));
        if (last && padding == 2) {
            // Leftover bits must be zero, or several texts would decode to one value: "TQ==" gives
            // 0x4D0000 and passes, "TR==" gives 0x4D1000 and is refused.
            if ((value & 0xFFFF) != 0) return std::nullopt;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(value >> 8));
        if (last && padding == 1) {
            if ((value & 0xFF) != 0) return std::nullopt;
            break;
        }
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

}  // namespace lumasift
