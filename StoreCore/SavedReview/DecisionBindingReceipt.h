#pragma once
// The receipt that binds the decision ledger to one saved review: which store issued it, which binding of
// which ledger it is, and one record key per group of the saved review. The saved review file and the
// ledger both carry it and run its check on every receipt they meet. Plain value; thread-safe.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

struct DecisionBindingReceipt {
    std::int64_t formatVersion = 1;
    ReviewScope scope = ReviewScope::synthetic;
    std::string snapshotID;  // UUID, upper-case 8-4-4-4-12
    std::string ledgerID;    // UUID, upper-case 8-4-4-4-12
    FixtureScenario fixtureScenario = FixtureScenario::matches;
    std::vector<std::string> groupTokens;  // one record key per saved group, in the saved review's order
    std::string proof;                     // 64 lower-case hexadecimal digits
    // All seven fields; the order of the group tokens counts.
    bool operator==(const DecisionBindingReceipt&) const = default;

    // Throws Failure<DecisionBindingError>(invalid) at the first broken rule: version 1, a known scope, at
    // most 1000 tokens outside photosLibrary, no repeated token, every token and the proof 64 lower-case
    // hexadecimal digits.
    void validate() const;
};

// JSON keys equal to the field names and no other members; the scope and the scenario as their names.
json::Json toJson(const DecisionBindingReceipt& value);
// Every key required; an unknown scope or scenario name, or an identifier that is not an upper-case UUID,
// throws json::JsonDecodeError naming the field. Unknown keys are ignored here (callers check key sets).
DecisionBindingReceipt decisionBindingReceiptFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift
