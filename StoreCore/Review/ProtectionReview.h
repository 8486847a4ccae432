#pragma once
// The protection review of one group: which metadata fields are unknown, unchecked, protected or ignored
// differences under the user's preferences, which member would best be kept, and whether an automatic
// safe draft may be prepared. Pure; never fails; thread-safe.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StoreCore/Review/CompleteAssetGroupEvidence.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ReviewComparison.h"
#include "StoreCore/Review/ReviewPreferences.h"

namespace lumasift {

struct ProtectionReviewAdvice {
    std::optional<std::string> suggestedKeeper;     // member key of the suggested keeper
    std::vector<std::string> unknownFields;         // sorted
    std::vector<std::string> protectedDifferences;  // compared-field order
    std::vector<std::string> ignoredDifferences;    // "albums" and/or "dimensions", compared-field order
    std::vector<std::string> uncheckedFields;       // sorted
    ReviewAutoMode mode = ReviewAutoMode::manual;
    bool automaticDraftAvailable = false;
    bool requiresCompleteAssetVerification = true;
    bool operator==(const ProtectionReviewAdvice&) const = default;
};

// Why the user keeps a member other than the suggested one; raw values are the case names.
enum class KeeperOverrideReason { imageQuality, metadataOrAlbum, format, personalContext, recommendationIncorrect };
inline constexpr KeeperOverrideReason kAllKeeperOverrideReasons[] = {
    KeeperOverrideReason::imageQuality, KeeperOverrideReason::metadataOrAlbum, KeeperOverrideReason::format,
    KeeperOverrideReason::personalContext, KeeperOverrideReason::recommendationIncorrect};
std::string_view keeperOverrideReasonName(KeeperOverrideReason reason);
std::optional<KeeperOverrideReason> keeperOverrideReasonFromName(std::string_view name);
// The English screen label ("Image quality", ...).
std::string_view keeperOverrideReasonLabel(KeeperOverrideReason reason);

struct ProtectionReview {
    // The compared fields, in order (rows 1 to 10 of the comparison).
    static constexpr std::string_view kComparedFields[] = {
        "favorite", "edited", "raw", "livePhoto", "albums", "title", "keywords", "captureDate", "location", "dimensions"};
    // missingMetadata entries that complete-asset evidence settles.
    static constexpr std::string_view kCompanionReasons[] = {"raw_companion_resources", "live_photo_companion_resources",
                                                             "adjustment_resources"};

    // Metadata is keyed by member key; evidence counts only when it names this group and exactly its members.
    static ProtectionReviewAdvice advice(const PreviewGroup& group, const MemberMetadataMap& metadata, ReviewAutoMode mode,
                                         bool protectAlbums, bool preferHigherResolution,
                                         const std::optional<CompleteAssetGroupEvidence>& evidence);
    static ProtectionReviewAdvice advice(const PreviewGroup& group, const MemberPresentationMap& presentations,
                                         ReviewAutoMode mode, bool protectAlbums, bool preferHigherResolution,
                                         const std::optional<CompleteAssetGroupEvidence>& evidence);
    template <class Map>
    static ProtectionReviewAdvice advice(const PreviewGroup& group, const Map& metadata,
                                         const ReviewPreferences& preferences,
                                         const std::optional<CompleteAssetGroupEvidence>& evidence) {
        return advice(group, metadata, preferences.mode, preferences.protectAlbums, preferences.preferHigherResolution,
                      evidence);
    }
};

}  // namespace lumasift
