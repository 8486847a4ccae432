#include "StoreCore/Review/GroupContentToken.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

void appendGroupDescriptionTail(std::string& text, const PreviewGroup& group, ReviewScope scope) {
    if (group.nearSettings) {
        text += ",\"nearSettings\":{\"hammingThreshold\":";
        json::appendInteger(text, group.nearSettings->hammingThreshold);
        text += ",\"windowSeconds\":";
        json::appendInteger(text, group.nearSettings->windowSeconds);
        text.push_back('}');
    }
    text += ",\"scope\":";
    json::appendQuoted(text, reviewScopeName(scope));
    text += ",\"version\":1}";
}

std::string groupContentToken(const PreviewGroup& group, ReviewScope scope) {
    const bool similar = group.matchScope == kSimilarMatchScope;
    if (!isLowerHex64(group.sha256) || (group.matchScope != kExactMatchScope && !similar) ||
        group.assetDuplicatesVerified || group.decision.can_auto_queue || group.members.size() < 2) {
        fail(DecisionBindingError::invalid);
    }

    // Keys compare byte-wise, which for UTF-8 is code-point order; equal keys keep report order. Each key
    // is made once, not once per comparison.
    std::vector<std::pair<std::string, const PreviewMember*>> ordered;
    ordered.reserve(group.members.size());
    for (const PreviewMember& member : group.members) ordered.emplace_back(member.id(), &member);
    std::stable_sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

    // The canonical text of the token's object, written directly in byte order of its keys ("content",
    // "matchScope", "members", "nearSettings", "scope", "version"; in a member "asset", "bytes", "digest",
    // "resource"), with the canonical serializer's string and integer forms.
    std::string text = "{\"content\":";
    json::appendQuoted(text, group.sha256);
    text += ",\"matchScope\":";
    json::appendQuoted(text, group.matchScope);
    text += ",\"members\":[";
    bool first = true;
    for (const auto& [key, member] : ordered) {
        if (!first) text.push_back(',');
        first = false;
        text += "{\"asset\":";
        json::appendQuoted(text, member->assetID);
        text += ",\"bytes\":";
        json::appendInteger(text, member->byteCount);
        if (similar) {
            text += ",\"digest\":";
            json::appendQuoted(text, member->resourceSHA256.value_or(std::string()));
        }
        text += ",\"resource\":";
        json::appendQuoted(text, member->resourceID);
        text.push_back('}');
    }
    text.push_back(']');
    appendGroupDescriptionTail(text, group, scope);
    return std::string(kGroupContentTokenPrefix) + sha256DigestHex(text);
}

}  // namespace lumasift
