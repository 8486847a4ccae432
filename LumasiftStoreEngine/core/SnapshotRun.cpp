/*
 * Carries one snapshot request through parsing, file analysis, grouping and report building in a
 * single call. The vectors of resources, analysis results and grouping records run in parallel,
 * and the groups refer to members by index into them, so none of them may be reordered or filtered
 * along the way. Strings and digests are swapped for small integer ids before grouping and looked
 * up again by index when the report is written.
 */
#include "LumasiftStoreEngine/core/SnapshotRun.h"

#include <map>
#include <set>
#include <unordered_map>

#include "LumasiftStoreEngine/core/EngineError.h"
#include "LumasiftStoreEngine/core/Grouping.h"
#include "LumasiftStoreEngine/core/ReportJson.h"
#include "platform/core/Hex.h"
#include "platform/core/ReportKeys.h"

namespace lumasift::engine {

Json runSnapshot(const Json& request, int cacheRootFd, const AnalysisOptions& baseOptions) {
    if (!request.is_object()) fail(EngineError::invalidRequest, "request: must be an object");
    // The schema is checked before the other fields, so a request of another version gets
    // unsupportedSchema and not a complaint about some field.
    requireSchemaVersion(request);
    const Json& list = requireField(request, "resources", "");
    if (!list.is_array()) fail(EngineError::invalidRequest, "resources: must be a list");
    const std::optional<NearSettings> near = parseNearSettings(request, "nearSettings");

    std::vector<ResourceRequest> resources;
    resources.reserve(list.size());
    // The set holds views into the strings of resources. It is filled only after that vector is
    // complete, and the vector must not change while the set is in use, or the views would dangle.
    std::set<std::pair<std::string_view, std::string_view>> names;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const std::string where = "resources[" + std::to_string(i) + "]";
        resources.push_back(parseResource(list[i], where, false));
        resources.back().position = std::int64_t(i);
    }
    for (std::size_t i = 0; i < resources.size(); ++i) {
        // Members are addressed by assetID and resourceID together; a repeat would be ambiguous.
        if (!names.emplace(resources[i].assetID, resources[i].resourceID).second) {
            fail(EngineError::invalidRequest,
                 "resources[" + std::to_string(i) + "]: repeats the assetID and resourceID of an earlier resource");
        }
    }

    AnalysisOptions options = baseOptions;
    // The request alone decides whether near matching runs; whatever baseOptions held for it is
    // overwritten.
    options.nearEnabled = near.has_value();
    std::vector<ResourceAnalysis> analysis = analyzeResources(cacheRootFd, resources, options, "resources");

    std::map<crypto::Digest, std::uint32_t> digestIds;
    std::unordered_map<std::string, std::uint32_t> assetIds;
    std::vector<GroupingRecord> records(resources.size());
    std::int64_t timeUnknown = 0, undecodable = 0;
    for (std::size_t i = 0; i < resources.size(); ++i) {
        GroupingRecord& r = records[i];
        r.position = resources[i].position;
        // The map's size before insertion is the next free id, and emplace keeps the existing
        // entry on a repeat. Digests A, B, A therefore get 0, 1, 0, and equal ids mean equal
        // digests. The asset ids work the same way, which also makes assetIds.size() the count of
        // distinct assets in the report.
        r.digestId = digestIds.emplace(resources[i].sha256, std::uint32_t(digestIds.size())).first->second;
        r.assetId = assetIds.emplace(resources[i].assetID, std::uint32_t(assetIds.size())).first->second;
        r.comparable = analysis[i].status == NearStatus::comparable;
        // An unknown time becomes 0, which is also a real instant, so this field alone cannot tell
        // the two apart; the analysis status is what counts unknown times below.
        r.captureTime = resources[i].captureTime.value_or(0);
        r.hash = analysis[i].hash;
        r.views = analysis[i].views;
        if (analysis[i].status == NearStatus::captureTimeUnknown) ++timeUnknown;
        if (analysis[i].status == NearStatus::undecodable) ++undecodable;
    }
    GroupingResult groups = groupRecords(records, near);

    auto facts = [&](std::uint32_t index, std::optional<int> distance) {
        const ResourceRequest& r = resources[index];
        return MemberFacts{r.assetID, r.resourceID, r.cachePath,          r.byteCount,
                           r.missing, r.sha256,     groups.copies[index], distance};
    };
    Json exact = Json::array();
    for (const auto& group : groups.exact) {
        // An exact group takes its members' shared digest as its id, read from the first member,
        // so a group must not be empty.
        Json value = groupHeaderJson(hexLower(resources[group.front()].sha256), false, false, near);
        Json members = Json::array();
        for (std::uint32_t index : group) members.push_back(memberJson(facts(index, std::nullopt)));
        value[reportkey::kMembers] = std::move(members);
        exact.push_back(std::move(value));
    }
    Json similar = Json::array();
    for (const auto& group : groups.similar) {
        std::vector<MemberFacts> memberFacts;
        bool blocked = false;
        for (const SimilarMember& m : group) {
            memberFacts.push_back(facts(m.record, m.distance));
            // One member with further exact copies is enough to mark the whole similar group.
            blocked = blocked || groups.copies[m.record] > 1;
        }
        Json value = groupHeaderJson(similarGroupId(memberFacts), true, blocked, near);
        Json members = Json::array();
        for (const auto& m : memberFacts) members.push_back(memberJson(m));
        value[reportkey::kMembers] = std::move(members);
        similar.push_back(std::move(value));
    }

    Json report = {
        {reportkey::kSchemaVersion, 1},
        {reportkey::kOk, true},
        {reportkey::kResourceCount, std::int64_t(resources.size())},
        {reportkey::kAssetCount, std::int64_t(assetIds.size())},
        {reportkey::kExactResourceGroups, std::move(exact)},
        {reportkey::kSimilarGroups, std::move(similar)},
        {reportkey::kPhotosMutationPerformed, false},
        {reportkey::kStoreKitInvoked, false},
        {reportkey::kNetworkRequests, false},
    };
    // Without near settings the report has neither key. With them, the skip counts appear only
    // when above zero, and the object holding them is left out when it would be empty.
    if (near) {
        report[reportkey::kNearSettings] = nearSettingsJson(*near);
        Json skipped = Json::object();
        if (timeUnknown > 0) skipped["capture_time_unknown"] = timeUnknown;
        if (undecodable > 0) skipped["image_decode_or_pixel_budget"] = undecodable;
        if (!skipped.empty()) report[reportkey::kNearSkipped] = std::move(skipped);
    }
    return report;
}

}  // namespace lumasift::engine
