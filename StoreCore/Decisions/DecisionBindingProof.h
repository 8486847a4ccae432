#pragma once
// The proof of a decision binding receipt: an HMAC-SHA256, keyed by the ledger's salt, over a payload that
// embeds the whole saved review. The payload is streamed into the keyed digest and never held whole, so a
// saved review of the whole library needs memory for one group at a time. Pure; thread-safe.
#include <functional>
#include <string>

#include "platform/core/Bytes.h"
#include "StoreCore/SavedReview/DecisionBindingReceipt.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/Shared/AtomicFileWriter.h"

namespace lumasift {

// Writes {"groupTokens":[...],"ledgerID":"...","scenario":"...","scope":"...","snapshot":<canonical saved
// review without selectedGroup, decisionBinding and integrity>,"snapshotID":"..."} into sink, chunk by
// chunk. The receipt's proof is not part of it. The first sink failure stops the writer and passes on.
void writeBindingProofPayload(const SavedReviewResult& saved, const DecisionBindingReceipt& receipt, const ByteSink& sink);

// A payload writer for TrialLedger::proof: feeds the payload's bytes to the sink it is given.
using ProofPayloadWriter = std::function<void(const ByteSink& sink)>;

// HMAC-SHA256 of everything writer feeds, keyed by key, as 64 lower-case hex digits.
std::string streamedHmacHex(ByteView key, const ProofPayloadWriter& writer);

}  // namespace lumasift
