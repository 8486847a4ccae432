/*
 * Turns report text into a PreviewReport, checks it, answers questions about its groups and writes
 * it back as JSON. Text goes through decodePreviewReport and the FromJson functions, which judge
 * only shape and type; validate then judges the values, and fromJsonData runs both in that order.
 * Groups share one flat index, exact ones first and similar ones after, which header resolves for
 * the accessors. When a member source is set the held groups have no members, so code that needs
 * members goes through madeGroup or the source itself.
 */
#include "StoreCore/Review/PreviewReport.h"

#include <algorithm>
#include <cmath>
#include <set>
#include <unordered_set>

#include "platform/concurrency/Compute.h"
#include "platform/core/Hex.h"
#include "platform/core/ReportKeys.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

using json::Json;
using json::OrderedJson;

// Throws and never returns, so lines after a check may rely on what it tested, such as
// dereferencing an optional found present.
[[noreturn]] void reject() { fail(ReviewFailure::engineRejected); }

// Absence passes here; a field that must be present needs its own test, as in checkSimilarGroup.
bool finiteOrAbsent(const std::optional<double>& value) { return !value || std::isfinite(*value); }

// The members of an exact group may share an asset, but not all of them.
void checkMissingMetadataRule(const PreviewGroup& group);

// Needs the members filled in: a bare header from a report with a member source would fail the
// size test.
void checkExactGroup(const PreviewGroup& group) {
    if (group.matchScope != kExactMatchScope || group.assetDuplicatesVerified || group.decision.can_auto_queue) reject();
    if (group.members.size() < 2) reject();
    // Counts distinct assets. Members on assets A, A, B give two and pass; A, A gives one and is
    // refused, since both resources belong to the same asset. The views point into the group's own
    // strings, which outlive this set.
    std::unordered_set<std::string_view> assets;
    for (const auto& member : group.members) assets.insert(member.assetID);
    if (assets.size() < 2) reject();
    for (const auto& member : group.members) {
        if (member.byteCount < 1) reject();
    }
    checkMissingMetadataRule(group);
}

// The rule runs one way. One member with missing metadata forces risk "unknown" and action
// "keep_both" on the whole group, but a group with nothing missing may carry those values too.
void checkMissingMetadataRule(const PreviewGroup& group) {
    bool missing = std::any_of(group.members.begin(), group.members.end(),
                               [](const PreviewMember& m) { return !m.missingMetadata.empty(); });
    if (missing && (group.decision.risk != "unknown" || group.decision.recommended_action != "keep_both")) reject();
}

// Stricter than the exact check: each member must have its own asset, a digest, a distance and a
// similarity, and the distance and similarity must agree with each other.
void checkSimilarGroup(const PreviewGroup& group, const NearSettings& reportSettings) {
    if (group.matchScope != kSimilarMatchScope || group.assetDuplicatesVerified || group.decision.can_auto_queue) reject();
    // The group must have been made with the same settings as the report. This also proves the
    // optional present before the threshold is read from it below.
    if (!group.nearSettings || !(*group.nearSettings == reportSettings)) reject();
    if (group.members.size() < 2) reject();
    std::unordered_set<std::string_view> assets;
    for (const auto& member : group.members) {
        // A failed insert means the asset is already in the group; unlike in an exact group, one
        // repeat is enough to refuse.
        if (!assets.insert(member.assetID).second) reject();
    }
    const std::int64_t threshold = group.nearSettings->hammingThreshold;
    for (const auto& member : group.members) {
        if (member.byteCount < 1) reject();
        if (!member.resourceSHA256 || !isLowerHex64(*member.resourceSHA256)) reject();
        // Both ends are allowed: 0 and the threshold itself pass, and an absent distance fails.
        if (!member.distance || *member.distance < 0 || *member.distance > threshold) reject();
        // The finite test must come before the tolerance test. Comparisons with NaN are false, so
        // a NaN similarity would slip past the fabs line.
        if (!member.similarity || !std::isfinite(*member.similarity)) reject();
        // Similarity is the percentage of 64 that the distance leaves. Distance 5 gives 100 * (1 -
        // 5/64) = 92.1875. A report may round to one decimal, which is off by at most 0.05: 92.2
        // is 0.0125 away and passes, 92.1 is 0.0875 away and is refused.
        double expected = 100.0 * (1.0 - static_cast<double>(*member.distance) / 64.0);
        if (std::fabs(*member.similarity - expected) > 0.051) reject();
        if (!finiteOrAbsent(member.qualityScore)) reject();
    }
    checkMissingMetadataRule(group);
}

// Decodes one list of groups in order. The index is added to the path, so an error inside the
// third group names it as key[2].
std::vector<PreviewGroup> groupsFromJson(const Json& object, std::string_view key, std::string_view path) {
    const Json& array = json::requireArrayMember(object, key, path);
    std::string listPath = json::fieldPath(path, key);
    std::vector<PreviewGroup> groups;
    groups.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        groups.push_back(previewGroupFromJson(array[i], json::indexPath(listPath, i)));
    }
    return groups;
}

}  // namespace

// Compares the whole text, case included.
bool isNearSkipReason(std::string_view reason) {
    return std::find(std::begin(kNearSkipReasons), std::end(kNearSkipReasons), reason) != std::end(kNearSkipReasons);
}

// Checks the report's own fields first, then its groups. The first broken rule throws, and nothing
// in the report is changed.
void PreviewReport::validate() const {
    if (schemaVersion != 1 || !ok) reject();
    // The two tests together also keep resourceCount from being negative, since it must be at
    // least assetCount, which is at least 0.
    if (assetCount < 0 || assetCount > resourceCount) reject();
    if (photosMutationPerformed || storeKitInvoked || networkRequests) reject();

    const std::size_t exactCount = exactResourceGroups.size();
    const std::size_t count = groupCount();
    if (nearSkipped) {
        // Here count is the entry's own number and hides the group count declared above. Each
        // reason is held to resourceCount separately; their sum is not checked.
        for (const auto& [reason, count] : *nearSkipped) {
            if (!isNearSkipReason(reason) || count < 0 || count > resourceCount) reject();
        }
    }
    // Only similar groups need settings, so a report with exact groups alone may leave them out.
    // The dereference of nearSettings in checkGroups relies on this line having run first.
    if (count > exactCount && (!nearSettings || !nearSettings->isValid())) reject();
    // Every check refuses the same way, so the identities' check and slices of the groups, one group with its
    // members at a time (a report with a member source is checked without holding them all), run side by side;
    // a member source is asked from several threads at once, which its const reads allow.
    const auto distinctIDs = [&] {
        // Sorted views, 16 bytes a group, rather than a hash set's node and bucket for each.
        std::vector<std::string_view> ids;
        // The views point at the sha256 strings of the held groups, so no members are made for
        // this check.
        ids.reserve(count);
        for (std::size_t i = 0; i < count; ++i) ids.emplace_back(groupID(i));
        // Sorting puts equal identifiers next to each other, which is what adjacent_find needs to
        // see a duplicate.
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) reject();
    };
    constexpr std::size_t kLeastCheckedSlice = 4096;
    // With up to 4095 groups the identifiers are checked here, before any group; from 4096 on the
    // check becomes one more piece beside the slices. One of the two tests on count holds for each
    // report, so it runs exactly once.
    if (count < kLeastCheckedSlice) distinctIDs();
    const auto checkGroups = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            std::optional<PreviewGroup> made;
            // A made group lives for one turn of the loop, so each slice holds the members of one
            // group at a time. Without a source the held group is read in place.
            if (memberSource) made = madeGroup(i);
            const PreviewGroup& group = made ? *made : header(i);
            for (const auto& member : group.members) {
                // Covers exact groups as well, whose own check does not look at these two scores.
                if (!finiteOrAbsent(member.similarity) || !finiteOrAbsent(member.qualityScore)) reject();
            }
            // The position decides which rules apply, not the group's own matchScope. A similar
            // group placed in the exact list is therefore refused by the scope test in
            // checkExactGroup.
            if (i < exactCount) {
                checkExactGroup(group);
            } else {
                checkSimilarGroup(group, *nearSettings);
            }
        }
    };
    // The pieces refer to locals of this call, such as count and exactCount, so they must not
    // outlive it.
    std::vector<std::function<void()>> pieces = concurrency::slicePieces(count, kLeastCheckedSlice, checkGroups);
    if (count >= kLeastCheckedSlice) pieces.emplace_back(distinctIDs);
    concurrency::runSideBySide(pieces);
}

// With 3 exact groups, index 2 is the last of them and index 3 is similar group 0. The index is
// not checked: it must be below groupCount(), which also guarantees that similarGroups is present
// when it is reached.
const PreviewGroup& PreviewReport::header(std::size_t index) const {
    return index < exactResourceGroups.size() ? exactResourceGroups[index]
                                              : (*similarGroups)[index - exactResourceGroups.size()];
}

// Returns a copy the caller owns. With a source its members come from there and replace whatever
// the header held.
PreviewGroup PreviewReport::madeGroup(std::size_t index) const {
    PreviewGroup group = header(index);
    if (memberSource) group.members = memberSource->members(index);
    return group;
}

bool PreviewReport::operator==(const PreviewReport& other) const {
    // Cheap fields and list sizes are compared before any members are made. Equal exact and total
    // counts also mean that an index names the same kind of group on both sides. An absent similar
    // list and an empty one are unequal here, as they are in the JSON.
    if (schemaVersion != other.schemaVersion || ok != other.ok || resourceCount != other.resourceCount ||
        assetCount != other.assetCount || exactResourceGroups.size() != other.exactResourceGroups.size() ||
        similarGroups.has_value() != other.similarGroups.has_value() || groupCount() != other.groupCount() ||
        nearSkipped != other.nearSkipped || nearSettings != other.nearSettings ||
        photosMutationPerformed != other.photosMutationPerformed || storeKitInvoked != other.storeKitInvoked ||
        networkRequests != other.networkRequests) {
        return false;
    }
    if (!memberSource && !other.memberSource)
        return exactResourceGroups == other.exactResourceGroups && similarGroups == other.similarGroups;
    // At least one side has a source. Both sides are made group by group, so a restored report can
    // equal a fully held one, and only one pair of groups is in memory at a time.
    for (std::size_t i = 0, count = groupCount(); i < count; ++i) {
        if (madeGroup(i) != other.madeGroup(i)) return false;
    }
    return true;
}

std::vector<PreviewGroup> PreviewReport::allGroups() const {
    // Copying the held lists would give groups without members here, so the groups are made
    // instead.
    if (memberSource) return groups(0, static_cast<std::int64_t>(groupCount()));
    std::vector<PreviewGroup> all = exactResourceGroups;
    if (similarGroups) all.insert(all.end(), similarGroups->begin(), similarGroups->end());
    return all;
}

std::size_t PreviewReport::groupCount() const {
    return exactResourceGroups.size() + (similarGroups ? similarGroups->size() : 0);
}

std::vector<PreviewGroup> PreviewReport::groups(std::int64_t lower, std::int64_t upper) const {
    std::vector<PreviewGroup> slice;
    // Also returns empty when lower is above upper, which keeps the difference below from turning
    // into a huge size in the cast.
    if (lower < 0 || upper > static_cast<std::int64_t>(groupCount()) || lower >= upper) return slice;
    slice.reserve(static_cast<std::size_t>(upper - lower));
    for (std::int64_t i = lower; i < upper; ++i) slice.push_back(madeGroup(static_cast<std::size_t>(i)));
    return slice;
}

// Without a source this is a plain reference into the report, valid as long as its lists are not
// changed. With one, the made group belongs to the source.
const PreviewGroup& PreviewReport::groupAt(std::size_t index) const {
    if (!memberSource) return header(index);
    // Held while the members are made, so two threads asking for the same group first get one
    // object. A source's members() must not call groupAt on a report that uses it, since this
    // mutex is not recursive.
    std::lock_guard lock(memberSource->mutex_);
    // The key is the index alone and copies of a report share the source, so they must agree on
    // which group stands at each index.
    auto& made = memberSource->made_[index];
    if (!made) made = std::make_unique<const PreviewGroup>(madeGroup(index));
    return *made;
}

const std::string& PreviewReport::groupID(std::size_t index) const { return header(index).sha256; }

// Stops at the first match, so later groups are not made; a report without groups gives false.
bool PreviewReport::anyMember(const std::function<bool(const PreviewMember&)>& test) const {
    for (std::size_t i = 0, count = groupCount(); i < count; ++i) {
        if (memberSource) {
            const std::vector<PreviewMember> members = memberSource->members(i);
            if (std::any_of(members.begin(), members.end(), test)) return true;
        } else if (std::any_of(header(i).members.begin(), header(i).members.end(), test)) {
            return true;
        }
    }
    return false;
}

// A linear search over the held identifiers, so its cost grows with the report; no members are
// made. An unknown id gives nullopt.
std::optional<std::size_t> PreviewReport::indexOfGroup(std::string_view id) const {
    for (std::size_t i = 0, count = groupCount(); i < count; ++i) {
        if (groupID(i) == id) return i;
    }
    return std::nullopt;
}

// Two kinds of failure leave here: a JsonDecodeError for text of the wrong form, and
// engineRejected for a well-formed report that breaks a rule.
PreviewReport PreviewReport::fromJsonData(std::string_view jsonText) {
    PreviewReport report = decodePreviewReport(jsonText);
    report.validate();
    return report;
}

PreviewDecision previewDecisionFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    PreviewDecision decision;
    decision.risk = json::requireString(value, reportkey::kRisk, path);
    decision.can_auto_queue = json::requireBool(value, reportkey::kCanAutoQueue, path);
    decision.recommended_action = json::requireString(value, reportkey::kRecommendedAction, path);
    return decision;
}

// Only presence and type are enforced here. A byteCount of 0 or a distance of -1 decodes without
// error and is refused later by validate().
PreviewMember previewMemberFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    PreviewMember member;
    member.assetID = json::requireString(value, reportkey::kAssetID, path);
    member.resourceID = json::requireString(value, reportkey::kResourceID, path);
    member.cachePath = json::requireString(value, reportkey::kCachePath, path);
    member.byteCount = json::requireInt64(value, reportkey::kByteCount, path);
    member.missingMetadata = json::requireStringArray(value, reportkey::kMissingMetadata, path);
    member.resourceSHA256 = json::optionalString(value, reportkey::kResourceSHA256, path);
    member.distance = json::optionalInt64(value, reportkey::kDistance, path);
    member.similarity = json::optionalDouble(value, reportkey::kSimilarity, path);
    member.qualityScore = json::optionalDouble(value, reportkey::kQualityScore, path);
    member.exactCopyCount = json::optionalInt64(value, reportkey::kExactCopyCount, path);
    return member;
}

PreviewGroup previewGroupFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    PreviewGroup group;
    group.sha256 = json::requireString(value, reportkey::kGroupSha256, path);
    group.matchScope = json::requireString(value, reportkey::kMatchScope, path);
    group.assetDuplicatesVerified = json::requireBool(value, reportkey::kAssetDuplicatesVerified, path);
    const Json& members = json::requireArrayMember(value, reportkey::kMembers, path);
    std::string membersPath = json::fieldPath(path, reportkey::kMembers);
    group.members.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i) {
        group.members.push_back(previewMemberFromJson(members[i], json::indexPath(membersPath, i)));
    }
    group.decision = previewDecisionFromJson(json::requireObjectMember(value, reportkey::kDecision, path),
                                             json::fieldPath(path, reportkey::kDecision));
    group.blockedByExact = json::optionalBool(value, reportkey::kBlockedByExact, path);
    // The settings are taken as they stand; whether they equal the report's is tested in
    // checkSimilarGroup.
    if (const Json* settings = json::member(value, reportkey::kNearSettings)) {
        group.nearSettings = nearSettingsFromJson(*settings, json::fieldPath(path, reportkey::kNearSettings));
    }
    return group;
}

PreviewReport previewReportFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    PreviewReport report;
    report.schemaVersion = json::requireInt64(value, reportkey::kSchemaVersion, path);
    report.ok = json::requireBool(value, reportkey::kOk, path);
    report.resourceCount = json::requireInt64(value, reportkey::kResourceCount, path);
    report.assetCount = json::requireInt64(value, reportkey::kAssetCount, path);
    report.exactResourceGroups = groupsFromJson(value, reportkey::kExactResourceGroups, path);
    // A missing key leaves the list absent, while an empty array gives a present, empty list.
    // toJson keeps that difference.
    if (json::member(value, reportkey::kSimilarGroups))
        report.similarGroups = groupsFromJson(value, reportkey::kSimilarGroups, path);
    if (const Json* skipped = json::member(value, reportkey::kNearSkipped)) {
        std::string skippedPath = json::fieldPath(path, reportkey::kNearSkipped);
        json::requireObject(*skipped, skippedPath);
        std::map<std::string, std::int64_t> counts;
        // Reasons are not judged while decoding; validate() refuses an unknown one.
        for (const auto& [reason, count] : skipped->items()) {
            counts[reason] = json::asInt64(count, json::fieldPath(skippedPath, reason));
        }
        report.nearSkipped = std::move(counts);
    }
    if (const Json* settings = json::member(value, reportkey::kNearSettings)) {
        report.nearSettings = nearSettingsFromJson(*settings, json::fieldPath(path, reportkey::kNearSettings));
    }
    report.photosMutationPerformed = json::requireBool(value, reportkey::kPhotosMutationPerformed, path);
    report.storeKitInvoked = json::requireBool(value, reportkey::kStoreKitInvoked, path);
    report.networkRequests = json::requireBool(value, reportkey::kNetworkRequests, path);
    return report;
}

// Wraps only the parse step, so a caller handles one error type for bad text and bad fields.
// Errors from previewReportFromJson are raised outside the try and keep their field path. The
// result is not validated.
PreviewReport decodePreviewReport(std::string_view jsonText) {
    Json value;
    try {
        value = json::parse(jsonText);
    } catch (const Json::exception& error) {
        throw json::JsonDecodeError(std::string("$: not valid JSON: ") + error.what());
    }
    return previewReportFromJson(value);
}

OrderedJson toJson(const PreviewDecision& value) {
    OrderedJson out = OrderedJson::object();
    out[reportkey::kRisk] = value.risk;
    out[reportkey::kCanAutoQueue] = value.can_auto_queue;
    out[reportkey::kRecommendedAction] = value.recommended_action;
    return out;
}

OrderedJson toJson(const PreviewMember& value) {
    OrderedJson out = OrderedJson::object();
    out[reportkey::kAssetID] = value.assetID;
    out[reportkey::kResourceID] = value.resourceID;
    out[reportkey::kCachePath] = value.cachePath;
    out[reportkey::kByteCount] = value.byteCount;
    out[reportkey::kMissingMetadata] = value.missingMetadata;
    if (value.resourceSHA256) out[reportkey::kResourceSHA256] = *value.resourceSHA256;
    if (value.distance) out[reportkey::kDistance] = *value.distance;
    if (value.similarity) out[reportkey::kSimilarity] = *value.similarity;
    if (value.qualityScore) out[reportkey::kQualityScore] = *value.qualityScore;
    if (value.exactCopyCount) out[reportkey::kExactCopyCount] = *value.exactCopyCount;
    return out;
}

OrderedJson toJson(const PreviewGroup& value) {
    OrderedJson out = OrderedJson::object();
    out[reportkey::kGroupSha256] = value.sha256;
    out[reportkey::kMatchScope] = value.matchScope;
    out[reportkey::kAssetDuplicatesVerified] = value.assetDuplicatesVerified;
    OrderedJson members = OrderedJson::array();
    for (const auto& member : value.members) members.push_back(toJson(member));
    out[reportkey::kMembers] = std::move(members);
    out[reportkey::kDecision] = toJson(value.decision);
    if (value.blockedByExact) out[reportkey::kBlockedByExact] = *value.blockedByExact;
    if (value.nearSettings) out[reportkey::kNearSettings] = toJson(*value.nearSettings);
    return out;
}

OrderedJson toJson(const PreviewReport& value) {
    // Encodes the groups at [lower, upper) of the flat index. With 3 exact and 2 similar groups
    // the calls below pass 0 to 3 and 3 to 5.
    auto groupList = [&](std::size_t lower, std::size_t upper) {
        OrderedJson list = OrderedJson::array();
        for (std::size_t i = lower; i < upper; ++i) {
            if (!value.memberSource) {
                list.push_back(toJson(value.groupAt(i)));
            } else {
                // Made for the moment, not kept as groupAt keeps them.
                const auto at = static_cast<std::int64_t>(i);
                // The range holds exactly one valid index, so the result has one element and
                // front() is allowed.
                list.push_back(toJson(value.groups(at, at + 1).front()));
            }
        }
        return list;
    };
    const std::size_t exactCount = value.exactResourceGroups.size();
    OrderedJson out = OrderedJson::object();
    out[reportkey::kSchemaVersion] = value.schemaVersion;
    out[reportkey::kOk] = value.ok;
    out[reportkey::kResourceCount] = value.resourceCount;
    out[reportkey::kAssetCount] = value.assetCount;
    out[reportkey::kExactResourceGroups] = groupList(0, exactCount);
    if (value.similarGroups) out[reportkey::kSimilarGroups] = groupList(exactCount, value.groupCount());
    if (value.nearSkipped) {
        OrderedJson skipped = OrderedJson::object();
        for (const auto& [reason, count] : *value.nearSkipped) skipped[reason] = count;
        out[reportkey::kNearSkipped] = std::move(skipped);
    }
    if (value.nearSettings) out[reportkey::kNearSettings] = toJson(*value.nearSettings);
    out[reportkey::kPhotosMutationPerformed] = value.photosMutationPerformed;
    out[reportkey::kStoreKitInvoked] = value.storeKitInvoked;
    out[reportkey::kNetworkRequests] = value.networkRequests;
    return out;
}

// Writes the report as it is held, without calling validate().
std::string encodeJson(const PreviewReport& value) { return json::canonical(toJson(value)); }

}  // namespace lumasift
