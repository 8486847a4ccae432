#pragma once
// The engine's report as the whole system holds it: PreviewReport, PreviewGroup, PreviewMember and
// PreviewDecision, their JSON form and the strict validation every report passes before anything shows,
// stores or binds it. A report is never repaired: one broken rule rejects it whole with
// Failure<ReviewFailure>(engineRejected). Plain values; every function is pure and thread-safe.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/LibraryScanTypes.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

// Match scopes of the two kinds of group.
inline constexpr std::string_view kExactMatchScope = "original_resource_bytes";
inline constexpr std::string_view kSimilarMatchScope = "perceptual_image_and_capture_time";

// The only reasons accepted in "nearSkipped".
inline constexpr std::string_view kNearSkipReasons[] = {"capture_time_unknown", "image_decode_or_pixel_budget"};
bool isNearSkipReason(std::string_view reason);

// The engine's advice for a group; keys keep the engine's snake case.
struct PreviewDecision {
    std::string risk;
    bool can_auto_queue = false;
    std::string recommended_action;
    bool operator==(const PreviewDecision&) const = default;
};

struct PreviewMember {
    std::string assetID;     // in the live scan: the catalog's asset token
    std::string resourceID;  // in the live scan: the catalog's resource token
    std::string cachePath;
    std::int64_t byteCount = 0;
    std::vector<std::string> missingMetadata;
    std::optional<std::string> resourceSHA256;  // absent: the group's sha256 stands for it
    std::optional<std::int64_t> distance;
    std::optional<double> similarity;
    std::optional<double> qualityScore;
    std::optional<std::int64_t> exactCopyCount;
    bool operator==(const PreviewMember&) const = default;

    // The member key: assetID, "|", resourceID.
    std::string id() const { return assetID + "|" + resourceID; }
};

struct PreviewGroup {
    std::string sha256;  // the group's identity, unique within a report
    std::string matchScope;
    bool assetDuplicatesVerified = false;
    std::vector<PreviewMember> members;
    PreviewDecision decision;
    std::optional<bool> blockedByExact;
    std::optional<NearSettings> nearSettings;
    bool operator==(const PreviewGroup&) const = default;

    const std::string& id() const { return sha256; }
};

// Makes the members of a report's groups when asked, for a report too large to hold every member at once
// (a restored whole-library review, whose placeholder members follow from a few numbers each).
class PreviewMemberSource {
public:
    virtual ~PreviewMemberSource() = default;
    // The members of the group at index of allGroups(), in order; index < the report's group count.
    virtual std::vector<PreviewMember> members(std::size_t index) const = 0;

private:
    friend struct PreviewReport;
    // The groups groupAt made, kept as long as the source so the references it gave stay valid: only the
    // groups someone opened, never the whole report.
    mutable std::mutex mutex_;
    mutable std::map<std::size_t, std::unique_ptr<const PreviewGroup>> made_;
};

struct PreviewReport {
    std::int64_t schemaVersion = 1;
    bool ok = true;
    std::int64_t resourceCount = 0;
    std::int64_t assetCount = 0;
    std::vector<PreviewGroup> exactResourceGroups;
    std::optional<std::vector<PreviewGroup>> similarGroups;  // absent counts as empty
    std::optional<std::map<std::string, std::int64_t>> nearSkipped;
    std::optional<NearSettings> nearSettings;
    bool photosMutationPerformed = false;
    bool storeKitInvoked = false;
    bool networkRequests = false;
    // When set, the groups above are held without members and every accessor below makes them from it;
    // such a report's groups are not changed after it is made. Copies share the source.
    std::shared_ptr<const PreviewMemberSource> memberSource;
    // Field by field, groups with their members (made when a side has a member source).
    bool operator==(const PreviewReport& other) const;

    // Throws Failure<ReviewFailure>(engineRejected) unless every rule holds.
    void validate() const;

    // Exact groups followed by similar groups, with their members; a position in this list is a group index.
    std::vector<PreviewGroup> allGroups() const;
    std::size_t groupCount() const;
    // Groups at [lower, upper) of allGroups() without building the joined list; empty when lower < 0 or
    // upper > groupCount(). The caller passes lower <= upper.
    std::vector<PreviewGroup> groups(std::int64_t lower, std::int64_t upper) const;
    // The group at index of allGroups(), with its members, without copying; index < groupCount(). With a
    // member source the group is made on the first call and the reference stays valid with the source.
    const PreviewGroup& groupAt(std::size_t index) const;
    // The identifier of the group at index, without making its members; index < groupCount().
    const std::string& groupID(std::size_t index) const;
    // Whether a member of some group satisfies test; groups are made one at a time and not kept.
    bool anyMember(const std::function<bool(const PreviewMember&)>& test) const;
    // The index in allGroups() of the first group with that id, found without copying.
    std::optional<std::size_t> indexOfGroup(std::string_view id) const;

    // Decodes (throws json::JsonDecodeError, also for text that is not JSON) and then validates.
    static PreviewReport fromJsonData(std::string_view jsonText);

private:
    // The group as held (without members when there is a member source), and a copy with its members.
    const PreviewGroup& header(std::size_t index) const;
    PreviewGroup madeGroup(std::size_t index) const;
};

// Decoding only: required keys enforced, optional keys absent or null leave the field absent, unknown
// keys ignored; throws json::JsonDecodeError naming the field ("exactResourceGroups[2].members[0].byteCount").
PreviewDecision previewDecisionFromJson(const json::Json& value, std::string_view path = {});
PreviewMember previewMemberFromJson(const json::Json& value, std::string_view path = {});
PreviewGroup previewGroupFromJson(const json::Json& value, std::string_view path = {});
PreviewReport previewReportFromJson(const json::Json& value, std::string_view path = {});
// Parses text first; a parse failure is a JsonDecodeError too.
PreviewReport decodePreviewReport(std::string_view jsonText);

// Encoding: the same keys, fields in declaration order, absent optionals left out.
json::OrderedJson toJson(const PreviewDecision& value);
json::OrderedJson toJson(const PreviewMember& value);
json::OrderedJson toJson(const PreviewGroup& value);
json::OrderedJson toJson(const PreviewReport& value);
// Compact text ("/" written as "\/").
std::string encodeJson(const PreviewReport& value);

// The index session's finalize result (declared with the scan types, completed here).
using LibraryIndexOutput = BasicLibraryIndexOutput<PreviewReport>;

}  // namespace lumasift
