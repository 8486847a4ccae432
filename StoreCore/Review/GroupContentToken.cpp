#include "StoreCore/Review/GroupContentToken.h"

#include <algorithm>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Decisions/DecisionBindingError.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

std::string groupContentToken(const PreviewGroup& group, ReviewScope scope) {
    const bool similar = group.matchScope == kSimilarMatchScope;
    if (!isLowerHex64(group.sha256) || (group.matchScope != kExactMatchScope && !similar) ||
        group.assetDuplicatesVerified || group.decision.can_auto_queue || group.members.size() < 2) {
        fail(DecisionBindingError::invalid);
    }

    // Keys compare byte-wise, which for UTF-8 is code-point order; equal keys keep report order.
    std::vector<const PreviewMember*> ordered;
    ordered.reserve(group.members.size());
    for (const PreviewMember& member : group.members) ordered.push_back(&member);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const PreviewMember* a, const PreviewMember* b) { return a->id() < b->id(); });

    json::Json members = json::Json::array();
    for (const PreviewMember* member : ordered) {
        json::Json object = {{"asset", member->assetID}, {"resource", member->resourceID}, {"bytes", member->byteCount}};
        if (similar) object["digest"] = member->resourceSHA256.value_or(std::string());
        members.push_back(std::move(object));
    }
    json::Json root = {{"version", 1},
                       {"scope", std::string(reviewScopeName(scope))},
                       {"matchScope", group.matchScope},
                       {"content", group.sha256},
                       {"members", std::move(members)}};
    if (group.nearSettings) {
        root["nearSettings"] = {{"windowSeconds", group.nearSettings->windowSeconds},
                                {"hammingThreshold", group.nearSettings->hammingThreshold}};
    }
    return std::string(kGroupContentTokenPrefix) + sha256DigestHex(json::canonical(root));
}

}  // namespace lumasift
