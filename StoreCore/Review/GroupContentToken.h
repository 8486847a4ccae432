#pragma once
// The group content token: the identity string of a result group outside the native library scopes. It
// names the group's kind, content digest and members (and for similar groups each member's digest and the
// near settings), so the same group found by two scans gets the same token and any change of its members
// gives another.
#include <string>
#include <string_view>

#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

inline constexpr std::string_view kGroupContentTokenPrefix = "validated-fixture-group-v1:";

// "validated-fixture-group-v1:" + lower-case hex SHA-256 of the group's sorted-key JSON description.
// Throws Failure<DecisionBindingError>(invalid) for a digest that is not 64 lower-case hex, an unknown
// match scope, a group that claims verified duplicates or automatic queueing, or fewer than two members.
std::string groupContentToken(const PreviewGroup& group, ReviewScope scope);

// The end of a group's canonical description, shared by the content token and the native group identity:
// the near settings when the group has them, the scope and the version, and the closing brace.
void appendGroupDescriptionTail(std::string& text, const PreviewGroup& group, ReviewScope scope);

}  // namespace lumasift
