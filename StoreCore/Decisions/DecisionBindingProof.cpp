/*
 * Builds the text a binding receipt vouches for and reduces it to a keyed digest. The receipt's
 * fields and the saved review go through one sink in a fixed order, and the HMAC takes the chunks
 * as they come, so where chunks are cut does not change the digest.
 */
#include "StoreCore/Decisions/DecisionBindingProof.h"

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
    // The saved review writes to the same sink itself, so the gathered text has to go out first to
    // keep the bytes in order.
    flush();

    saved.writeCanonicalSnapshot(sink);

    chunk = ",\"snapshotID\":";
    json::appendQuoted(chunk, receipt.snapshotID);
    chunk += '}';
    flush();
}

std::string streamedHmacHex(ByteView key, const ProofPayloadWriter& writer) {
    crypto::StreamingHmacSha256 mac(key);
    writer([&](ByteView chunk) { mac.update(chunk); });
    return hexLower(mac.finish());
}

}  // namespace lumasift
