#pragma once
// The session records of the decision binding: the verified copy of the saved review that the decision
// policy service caches, and the handle through which the screens address one bound group. Plain values,
// never stored in a file. The receipt itself lives with the saved review, which carries it.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "StoreCore/SavedReview/DecisionBindingReceipt.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

struct VerifiedSavedSnapshot {
    std::optional<std::filesystem::path> file;  // the saved review file verified against; none right after binding
    ReviewScope scope = ReviewScope::synthetic;
    DecisionBindingReceipt receipt;
    std::string ledgerID;  // UUID, upper-case
    std::string salt;
    std::optional<std::string> fingerprint;  // the saved review file's digest when verified
    // Carries receipt as decisionBinding; shared with the saved review store's cache where it came from
    // there, and never changed in place.
    std::shared_ptr<const SavedReviewResult> saved;
};

// Valid only for the decision session that issued it.
struct BoundDecisionGroup {
    std::string viewID;      // the report group's sha256
    std::string ownerID;     // UUID, upper-case
    std::string sessionID;   // UUID, upper-case
    std::string snapshotID;  // UUID, upper-case: the receipt's
    std::int64_t index = 0;  // position in the receipt's groupTokens
    std::string token;       // the record key at that position
    bool operator==(const BoundDecisionGroup&) const = default;
};

}  // namespace lumasift
