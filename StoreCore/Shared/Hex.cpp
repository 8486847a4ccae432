/*
 * Renders bytes, digests and keyed digests as lower-case hexadecimal.
 */
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

std::vector<std::string> authenticationCodeHexPairs(ByteView code) {
    std::vector<std::string> pairs;
    pairs.reserve(code.size());
    for (std::uint8_t byte : code) pairs.push_back(hexLower(ByteView(&byte, 1)));
    return pairs;
}

std::string sha256DigestHex(ByteView data) { return hexLower(crypto::sha256(data)); }

// The key goes first in crypto::hmacSha256 but second here; both are ByteView, so a swap would
// still compile.
std::string hmacHex(ByteView data, ByteView key) { return hexLower(crypto::hmacSha256(key, data)); }

}  // namespace lumasift
