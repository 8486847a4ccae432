#include "StoreCore/Decisions/DecisionBindingProof.h"

#include <array>
#include <stdexcept>

#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

namespace lumasift {

void writeBindingProofPayload(const SavedReviewResult& saved, const DecisionBindingReceipt& receipt,
                              const ByteSink& sink) {
    // Gathered into chunks: one token per group would otherwise cost a sink call each, or one string of
    // them all.
    std::string chunk = "{\"groupTokens\":[";
    const auto flush = [&] {
        sink(asBytes(chunk));
        chunk.clear();
    };
    for (std::size_t i = 0; i < receipt.groupTokens.size(); ++i) {
        if (i > 0) chunk += ',';
        json::appendQuoted(chunk, receipt.groupTokens[i]);
        if (chunk.size() >= 16'384) flush();
    }
    chunk += "],\"ledgerID\":";
    json::appendQuoted(chunk, receipt.ledgerID);
    chunk += ",\"scenario\":";
    json::appendQuoted(chunk, fixtureScenarioName(receipt.fixtureScenario));
    chunk += ",\"scope\":";
    json::appendQuoted(chunk, reviewScopeName(receipt.scope));
    chunk += ",\"snapshot\":";
    flush();

    saved.writeCanonicalSnapshot(sink);

    chunk = ",\"snapshotID\":";
    json::appendQuoted(chunk, receipt.snapshotID);
    chunk += '}';
    flush();
}

std::string streamedHmacHex(ByteView key, const ProofPayloadWriter& writer) {
    // HMAC(K, m) = H((K ^ opad) || H((K ^ ipad) || m)) with K zero-padded to SHA-256's 64-byte block.
    constexpr std::size_t kBlock = 64;
    if (key.size() > kBlock) throw std::invalid_argument("hmac key longer than a block");
    std::array<std::uint8_t, kBlock> inner{}, outer{};
    for (std::size_t i = 0; i < kBlock; ++i) {
        const std::uint8_t k = i < key.size() ? key[i] : 0;
        inner[i] = k ^ 0x36;
        outer[i] = k ^ 0x5c;
    }
    crypto::Sha256 innerHash;
    innerHash.update(ByteView(inner));
    writer([&](ByteView chunk) { innerHash.update(chunk); });
    const crypto::Digest innerDigest = innerHash.finish();
    crypto::Sha256 outerHash;
    outerHash.update(ByteView(outer));
    outerHash.update(ByteView(innerDigest));
    return hexLower(outerHash.finish());
}

}  // namespace lumasift
