#pragma once
// The member names of the engine's reply documents, spelled once for the engine that writes them and the
// application that reads them: the scan report with its groups, members and decisions, and the index
// session's summary and pages. Names only: which members a document must hold is each side's own rule.
namespace lumasift::reportkey {

// The report and the index summary.
inline constexpr const char* kSchemaVersion = "schemaVersion";
inline constexpr const char* kOk = "ok";
inline constexpr const char* kResourceCount = "resourceCount";
inline constexpr const char* kAssetCount = "assetCount";
inline constexpr const char* kExactResourceGroups = "exactResourceGroups";
inline constexpr const char* kSimilarGroups = "similarGroups";
inline constexpr const char* kNearSkipped = "nearSkipped";
inline constexpr const char* kNearSettings = "nearSettings";
inline constexpr const char* kPhotosMutationPerformed = "photosMutationPerformed";
inline constexpr const char* kStoreKitInvoked = "storeKitInvoked";
inline constexpr const char* kNetworkRequests = "networkRequests";
inline constexpr const char* kOutputPaged = "outputPaged";
inline constexpr const char* kExactGroupCount = "exactGroupCount";
inline constexpr const char* kSimilarGroupCount = "similarGroupCount";
inline constexpr const char* kIndexCoverage = "indexCoverage";
inline constexpr const char* kCoverageSelected = "selected";
inline constexpr const char* kCoverageVisited = "visited";
inline constexpr const char* kCoverageSkipped = "skipped";

// A group, or a group's descriptor on a groups page.
inline constexpr const char* kGroupSha256 = "sha256";
inline constexpr const char* kMatchScope = "matchScope";
inline constexpr const char* kAssetDuplicatesVerified = "assetDuplicatesVerified";
inline constexpr const char* kMembers = "members";
inline constexpr const char* kDecision = "decision";
inline constexpr const char* kBlockedByExact = "blockedByExact";
inline constexpr const char* kMemberCount = "memberCount";

// A member.
inline constexpr const char* kAssetID = "assetID";
inline constexpr const char* kResourceID = "resourceID";
inline constexpr const char* kCachePath = "cachePath";
inline constexpr const char* kByteCount = "byteCount";
inline constexpr const char* kMissingMetadata = "missingMetadata";
inline constexpr const char* kResourceSHA256 = "resourceSHA256";
inline constexpr const char* kExactCopyCount = "exactCopyCount";
inline constexpr const char* kDistance = "distance";
inline constexpr const char* kSimilarity = "similarity";
inline constexpr const char* kQualityScore = "qualityScore";

// A decision.
inline constexpr const char* kRisk = "risk";
inline constexpr const char* kCanAutoQueue = "can_auto_queue";
inline constexpr const char* kRecommendedAction = "recommended_action";

// Near settings.
inline constexpr const char* kWindowSeconds = "windowSeconds";
inline constexpr const char* kHammingThreshold = "hammingThreshold";

// A refusal.
inline constexpr const char* kCode = "code";
inline constexpr const char* kMessage = "message";

// A page, and a batch of member pages.
inline constexpr const char* kPageOffset = "offset";
inline constexpr const char* kPageTotal = "total";
inline constexpr const char* kPageComplete = "complete";
inline constexpr const char* kPageItems = "items";
inline constexpr const char* kPages = "pages";
inline constexpr const char* kGroupID = "groupID";

}  // namespace lumasift::reportkey
