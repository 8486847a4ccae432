#pragma once
// The decision policy service ties local decisions to verified result groups. For now it carries the
// group content token, the content-derived name of a group that the decision binding and the native
// review catalog's eligibility check share. Pure; thread-safe.
#include <string>
#include <string_view>

#include "StoreCore/Decisions/DecisionBindingError.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

class DecisionPolicyService {
public:
    static constexpr std::string_view kGroupTokenPrefix = "validated-fixture-group-v1:";

    // "validated-fixture-group-v1:" + lower-case hex SHA-256 of the group's sorted-key JSON description.
    // Throws Failure<DecisionBindingError>(invalid) for a digest that is not 64 lower-case hex, an unknown
    // match scope, a group that claims verified duplicates or automatic queueing, or fewer than two members.
    // The same group found by two scans gets the same token.
    static std::string groupToken(const PreviewGroup& group, ReviewScope scope);
};

}  // namespace lumasift
