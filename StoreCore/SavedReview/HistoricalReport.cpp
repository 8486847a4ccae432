// A saved review shown again after a restart: placeholders in place of library identifiers, so nothing in
// the restored report leads to an image or a cache file.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "StoreCore/SavedReview/SavedReviewResult.h"

namespace lumasift {

namespace {

constexpr std::string_view kPreviewUnverified = "Original-resource preview · Metadata or companion resources unverified";

bool anyPositive(const CountMap& counts) {
    for (const auto& [name, count] : counts)
        if (count > 0) return true;
    return false;
}

}  // namespace

PreviewMember SavedReviewMember::historicalMember(bool similar) const {
    PreviewMember member;
    char asset[32];
    std::snprintf(asset, sizeof asset, "SAVED-SLOT-%03lld", static_cast<long long>(assetSlot));
    member.assetID = asset;
    member.resourceID = "saved-resource-" + std::to_string(resourceSlot);
    member.cachePath = "no-live-resource-" + std::to_string(resourceSlot);
    member.byteCount = byteCount;
    member.missingMetadata.reserve(missingMetadata.size() + 1);
    member.missingMetadata.assign(missingMetadata.begin(), missingMetadata.end());
    member.missingMetadata.emplace_back(kSavedResultNotRevalidated);
    if (similar) {
        member.resourceSHA256 = std::string(64, '0');
        const std::int64_t d = distance.value_or(0);
        member.distance = d;
        // One decimal place, halves away from zero.
        member.similarity = std::round((1.0 - static_cast<double>(d) / 64.0) * 100.0 * 10.0) / 10.0;
    }
    return member;
}

PreviewReport SavedReviewResult::historicalReport(double now) const {
    validate(scope, now);
    PreviewReport report;
    report.schemaVersion = 1;
    report.ok = true;
    report.resourceCount = resourceCount;
    report.assetCount = assetCount;
    report.nearSkipped = nearSkipped;
    // Sized up front: a whole-library review has about 100,000 groups, and growing the lists would hold
    // both the old and the new storage at once.
    const auto similarCount = static_cast<std::size_t>(
        std::count_if(groups.begin(), groups.end(), [](const SavedReviewGroup& g) { return g.matchScope.has_value(); }));
    report.exactResourceGroups.reserve(groups.size() - similarCount);
    report.similarGroups.emplace();
    report.similarGroups->reserve(similarCount);
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const SavedReviewGroup& saved = groups[i];
        const bool similar = saved.matchScope.has_value();
        PreviewGroup group;
        group.sha256 = "SAVED-GROUP-" + std::to_string(i + 1);
        group.members.reserve(saved.members.size());
        for (const auto& member : saved.members) group.members.push_back(member.historicalMember(similar));
        group.assetDuplicatesVerified = false;
        group.decision = {"unknown", false, "keep_both"};
        if (similar) {
            group.matchScope = *saved.matchScope;
            group.nearSettings = saved.nearSettings;
            report.similarGroups->push_back(std::move(group));
        } else {
            group.matchScope = std::string(kExactMatchScope);
            report.exactResourceGroups.push_back(std::move(group));
        }
        if (!report.nearSettings && saved.nearSettings) report.nearSettings = saved.nearSettings;
    }
    report.validate();
    return report;
}

std::optional<std::string> SavedReviewResult::historicalSelectedGroupID() const {
    if (!selectedGroup) return std::nullopt;
    return "SAVED-GROUP-" + std::to_string(*selectedGroup + 1);
}

std::string ScanCoverage::snapshotNotice(const PreviewReport& report) const {
    if (const std::int64_t skippedAssets = skippedTotal(); skippedAssets > 0)
        return "Incomplete original-resource preview · " + std::to_string(skippedAssets) + " selected assets skipped";
    if (report.resourceCount == 0) return "Empty visible selection · Complete-library coverage unverified";
    if (report.nearSkipped && anyPositive(*report.nearSkipped))
        return "Similar Moment checks incomplete · Some checked originals could not be compared";
    for (const char* kind : {"rawAssets", "livePhotos", "edited"}) {
        const auto it = observedTypes.find(kind);
        if (it != observedTypes.end() && it->second > 0) return std::string(kPreviewUnverified);
    }
    if (anyPositive(unknownMetadata)) return std::string(kPreviewUnverified);
    for (const auto* list : {&report.exactResourceGroups, report.similarGroups ? &*report.similarGroups : nullptr}) {
        if (!list) continue;
        for (const auto& group : *list)
            for (const auto& member : group.members)
                if (!member.missingMetadata.empty()) return std::string(kPreviewUnverified);
    }
    return "Original-resource snapshot · Complete Photos asset duplication unverified";
}

}  // namespace lumasift
