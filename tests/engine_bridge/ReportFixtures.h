/*
 * Builds report objects from a few arguments, filling the remaining fields with fixed values so a
 * test states only what matters to it. Members go into groups and groups into a report; each
 * builder returns a plain value that the caller may still alter before use. A similar member
 * starts as an exact one and gains its digest and distance fields.
 */
#pragma once
// Small builders of valid reports, groups and members for the bridge tests.
#include <string>

#include "platform/core/Hex.h"
#include "StoreCore/Review/PreviewReport.h"

namespace lumasift::testing {

inline std::string hexOf(const std::string& seed) { return sha256Hex(std::string_view(seed)); }

inline PreviewMember exactMember(const std::string& asset, std::int64_t bytes = 10) {
    PreviewMember member;
    member.assetID = asset;
    member.resourceID = "r-" + asset;
    member.cachePath = "cache/" + asset + ".jpg";
    member.byteCount = bytes;
    return member;
}

inline PreviewGroup exactGroup(const std::string& digest, std::vector<PreviewMember> members) {
    PreviewGroup group;
    group.sha256 = digest;
    group.matchScope = std::string(kExactMatchScope);
    group.members = std::move(members);
    group.decision = {"low", false, "review"};
    return group;
}

inline PreviewMember similarMember(const std::string& asset, std::int64_t distance) {
    PreviewMember member = exactMember(asset);
    member.resourceSHA256 = hexOf(asset);
    member.distance = distance;
    // Maps a distance of 0 to 64 linearly onto 100 to 0 percent; a distance of 16 gives 100 * (1 -
    // 0.25) = 75.
    member.similarity = 100.0 * (1.0 - static_cast<double>(distance) / 64.0);
    member.exactCopyCount = 1;
    return member;
}

inline PreviewGroup similarGroup(const std::string& id, std::vector<PreviewMember> members,
                                 NearSettings settings = kLiveNearSettings) {
    PreviewGroup group;
    group.sha256 = id;
    group.matchScope = std::string(kSimilarMatchScope);
    group.members = std::move(members);
    group.decision = {"low", false, "review"};
    group.blockedByExact = false;
    group.nearSettings = settings;
    return group;
}

inline PreviewReport report(std::int64_t resources, std::vector<PreviewGroup> exact,
                            std::optional<std::vector<PreviewGroup>> similar = std::nullopt) {
    PreviewReport out;
    out.resourceCount = resources;
    // Assumes one resource per asset; a test that needs fewer assets overwrites this afterwards.
    out.assetCount = resources;
    out.exactResourceGroups = std::move(exact);
    out.similarGroups = std::move(similar);
    // Report-level settings are filled in only when there is a similar group. An empty list stays
    // distinct from an absent one, but neither sets them.
    if (out.similarGroups && !out.similarGroups->empty()) out.nearSettings = kLiveNearSettings;
    return out;
}

}  // namespace lumasift::testing
