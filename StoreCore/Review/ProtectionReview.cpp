/*
 * Judges one group of possible duplicates from its members' metadata: what differs, what is
 * unknown, which member could be kept, and whether a draft may be made without asking. Both public
 * overloads lead into adviceOver, which first sorts the comparison into unknown, unchecked and
 * differing fields, then gathers what the whole group has, and only then looks for a keeper. A
 * keeper must lose nothing the group has in protected fields; if no member manages that, no keeper
 * is suggested. Nothing is kept between calls.
 */
#include "StoreCore/Review/ProtectionReview.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace lumasift {
namespace {

// Unknown reads as false here, so code that must tell unknown from no tests has_value() itself.
bool isTrue(const std::optional<bool>& value) { return value.value_or(false); }

// Values with the same canonical text count once. An absent list gives the same empty set as an
// empty one.
std::set<std::string> canonicalSet(const std::optional<std::vector<std::string>>& values) {
    std::set<std::string> out;
    if (values) {
        for (const std::string& value : *values) out.insert(canonicalText(value));
    }
    return out;
}

// std::includes needs both ranges sorted, which std::set provides. An empty required set is
// contained in any container.
bool containsAll(const std::set<std::string>& container, const std::set<std::string>& required) {
    return std::includes(container.begin(), container.end(), required.begin(), required.end());
}

// The text serves as a set key, so locations match only when both coordinates do; there is no
// tolerance for nearby points.
std::optional<std::string> locationText(const PhotoSafetyMetadata& metadata) {
    if (!metadata.location) return std::nullopt;
    return roundTripDoubleText(metadata.location->latitude) + "," + roundTripDoubleText(metadata.location->longitude);
}

// A missing side counts as 0, which makes the product 0. Multiplying as double avoids integer
// overflow.
double pixelCount(const PhotoSafetyMetadata& metadata) {
    return static_cast<double>(metadata.width.value_or(0)) * static_cast<double>(metadata.height.value_or(0));
}

// Counts the entries as listed, without the merging that canonicalSet does.
std::size_t listSize(const std::optional<std::vector<std::string>>& values) { return values ? values->size() : 0; }

// One body for both map types, so the two overloads cannot drift apart; Map must be accepted by
// ReviewComparison::rows and memberMetadata.
template <class Map>
ProtectionReviewAdvice adviceOver(const PreviewGroup& group, const Map& metadata, ReviewAutoMode mode, bool protectAlbums,
                                  bool preferHigherResolution, const std::optional<CompleteAssetGroupEvidence>& evidence) {
    constexpr auto& kComparedFields = ProtectionReview::kComparedFields;
    constexpr auto& kCompanionReasons = ProtectionReview::kCompanionReasons;
    const std::vector<PreviewMember>& members = group.members;
    std::set<std::string> memberKeys;
    for (const PreviewMember& member : members) memberKeys.insert(member.id());
    // Evidence counts only for this group's digest and exactly these members. If a member was
    // added or removed since, it is treated as if there were none.
    const bool complete = evidence && evidence->groupID == group.sha256 && evidence->memberIDs == memberKeys;
    // The two switches matter only in rules mode; in other modes albums and dimensions are
    // protected whatever the caller passes.
    const bool albumsProtected = mode != ReviewAutoMode::rules || protectAlbums;
    const bool dimensionsProtected = mode != ReviewAutoMode::rules || preferHigherResolution;
    const bool similar = group.matchScope == kSimilarMatchScope;
    const bool blocked = group.blockedByExact.value_or(false);

    std::set<std::string> unknown;
    std::vector<std::string> differences;
    for (const ComparisonRow& row : ReviewComparison::rows(members, metadata)) {
        if (std::find(std::begin(kComparedFields), std::end(kComparedFields), row.id) == std::end(kComparedFields))
            continue;
        ComparisonStatus status = row.status();
        if (status == ComparisonStatus::unknown) unknown.insert(row.id);
        if (status == ComparisonStatus::different) differences.push_back(row.id);
    }
    // Fields the engine reported missing join those the comparison could not settle; a name found
    // both ways counts once.
    for (const PreviewMember& member : members)
        unknown.insert(member.missingMetadata.begin(), member.missingMetadata.end());
    // Must follow both sources of unknown fields, so that complete evidence clears these reasons
    // wherever they came from.
    if (complete) {
        for (std::string_view reason : kCompanionReasons) unknown.erase(std::string(reason));
    }
    // In an exact group an unknown title moves from unknown to unchecked. It then no longer
    // prevents a suggestion, but it still rules out an automatic draft below.
    std::set<std::string> unchecked;
    if (!similar && unknown.count("title")) unchecked.insert("title");
    for (const std::string& field : unchecked) unknown.erase(field);

    ProtectionReviewAdvice advice;
    advice.mode = mode;
    advice.requiresCompleteAssetVerification = !complete;
    advice.unknownFields.assign(unknown.begin(), unknown.end());
    advice.uncheckedFields.assign(unchecked.begin(), unchecked.end());
    for (const std::string& field : differences) {
        // In rules mode with protectAlbums off, a difference in "albums" is listed as ignored; in
        // any other mode it is protected.
        bool ignored = (field == "albums" && !albumsProtected) || (field == "dimensions" && !dimensionsProtected);
        (ignored ? advice.ignoredDifferences : advice.protectedDifferences).push_back(field);
    }

    // Members with metadata, in group order.
    std::vector<std::pair<const PreviewMember*, const PhotoSafetyMetadata*>> described;
    for (const PreviewMember& member : members) {
        if (const PhotoSafetyMetadata* data = memberMetadata(metadata, member.id())) described.emplace_back(&member, data);
    }

    std::set<std::string> titles, captureDates, locations, albumUnion, keywordUnion;
    bool anyFavorite = false, anyEdited = false, anyRaw = false, companionUnsettled = false;
    double largestPixels = 0;
    for (const auto& [member, data] : described) {
        anyFavorite = anyFavorite || isTrue(data->favorite);
        anyEdited = anyEdited || isTrue(data->edited);
        anyRaw = anyRaw || isTrue(data->raw);
        // Any flag that is absent or true on any member leaves the companion question open for the
        // whole group, and only complete evidence outweighs that.
        for (const std::optional<bool>* flag : {&data->edited, &data->raw, &data->livePhoto}) {
            if (!flag->has_value() || **flag) companionUnsettled = true;
        }
        // Empty and absent titles add nothing, so one titled and one untitled member still give a
        // single title. The untitled one is dropped later as a candidate.
        if (data->title && !data->title->empty()) titles.insert(canonicalText(*data->title));
        if (data->captureDate && !data->captureDate->empty()) captureDates.insert(canonicalText(*data->captureDate));
        if (auto text = locationText(*data)) locations.insert(*text);
        std::set<std::string> albums = canonicalSet(data->albums), keywords = canonicalSet(data->keywords);
        albumUnion.insert(albums.begin(), albums.end());
        keywordUnion.insert(keywords.begin(), keywords.end());
        largestPixels = std::max(largestPixels, pixelCount(*data));
    }

    // Uses the full list of differences, so it holds even when albums are being ignored.
    const bool onlyAlbumsDiffer = differences.size() == 1 && differences.front() == "albums";
    // Each member must have metadata, no field may be left unknown, and titles, dates and
    // locations may each have at most one distinct value. Otherwise a choice would discard one of
    // the competing values.
    bool mayChoose = members.size() >= 2 && unknown.empty() && described.size() >= members.size() && !blocked &&
                     (complete || !companionUnsettled) && titles.size() <= 1 && captureDates.size() <= 1 &&
                     locations.size() <= 1 && !onlyAlbumsDiffer;

    if (mayChoose) {
        std::optional<double> bestScore;
        for (const auto& [member, data] : described) {
            // If any member is a favorite, only favorites stay, and likewise for edited and raw.
            // When one member is the favorite and another the only edited one, both drop out and
            // no keeper is suggested.
            if (anyFavorite && !isTrue(data->favorite)) continue;
            if (anyEdited && !isTrue(data->edited)) continue;
            if (anyRaw && !isTrue(data->raw)) continue;
            // The keeper must be in each album the group uses. Members in {A, B} and {A} leave the
            // first; members in {A} and {B} leave neither, since the union is {A, B}.
            if (albumsProtected && !containsAll(canonicalSet(data->albums), albumUnion)) continue;
            if (!containsAll(canonicalSet(data->keywords), keywordUnion)) continue;
            if (!titles.empty() && !titles.count(canonicalText(data->title.value_or(std::string())))) continue;
            if (!captureDates.empty() && !captureDates.count(canonicalText(data->captureDate.value_or(std::string())))) {
                continue;
            }
            if (!locations.empty()) {
                std::optional<std::string> text = locationText(*data);
                if (!text || !locations.count(*text)) continue;
            }
            // Exact comparison of doubles works because both numbers come from pixelCount on the
            // same data.
            if (dimensionsProtected && pixelCount(*data) != largestPixels) continue;

            // Ranks the members that passed all filters. An edited member with no albums, 2
            // keywords, a location, 12,000,000 pixels under protected dimensions and quality 80
            // gets 10000 + 200 + 200 + 12 + 8 = 10420.
            double score = 0;
            if (isTrue(data->favorite)) score += 8000;
            if (isTrue(data->edited)) score += 10000;
            if (isTrue(data->raw)) score += 6000;
            if (albumsProtected) score += 300.0 * static_cast<double>(listSize(data->albums));
            score += 100.0 * static_cast<double>(listSize(data->keywords));
            if (data->location) score += 200;
            if (dimensionsProtected) score += std::min(pixelCount(*data) / 1000000.0, 200.0);
            // Adds at most 100. NaN is skipped because a NaN total in first place could never be
            // beaten: each comparison with it is false.
            if (member->qualityScore && !std::isnan(*member->qualityScore))
                score += std::min(*member->qualityScore, 1000.0) / 10.0;
            // Strictly greater, so on a tie the member earlier in the group stays.
            if (!bestScore || score > *bestScore) {
                bestScore = score;
                advice.suggestedKeeper = member->id();
            }
        }
    }

    // A draft needs more than a suggestion: complete evidence, an exact group and no unchecked
    // field.
    if (advice.suggestedKeeper && complete && unknown.empty() && unchecked.empty() &&
        group.matchScope == kExactMatchScope && !blocked) {
        // An unknown Live Photo flag blocks the draft just as a true one does, even with complete
        // evidence. The list cannot be empty here, as a keeper was found in it.
        bool livePhotosKnownFalse = std::all_of(described.begin(), described.end(), [](const auto& entry) {
            return entry.second->livePhoto.has_value() && !*entry.second->livePhoto;
        });
        // Rules mode accepts differences that the filters above let through; safeExact accepts
        // none, not even ignored ones.
        bool byMode = mode == ReviewAutoMode::rules || (mode == ReviewAutoMode::safeExact && differences.empty());
        advice.automaticDraftAvailable = livePhotosKnownFalse && byMode;
    }
    return advice;
}

}  // namespace

// These names are what keeperOverrideReasonFromName matches against, so changing one makes the
// earlier name unreadable there. The final return serves values outside the enumeration.
std::string_view keeperOverrideReasonName(KeeperOverrideReason reason) {
    switch (reason) {
        case KeeperOverrideReason::imageQuality: return "imageQuality";
        case KeeperOverrideReason::metadataOrAlbum: return "metadataOrAlbum";
        case KeeperOverrideReason::format: return "format";
        case KeeperOverrideReason::personalContext: return "personalContext";
        case KeeperOverrideReason::recommendationIncorrect: return "recommendationIncorrect";
    }
    return "imageQuality";
}

// Inverts the function above by trying each listed reason, so a new reason must be in
// kAllKeeperOverrideReasons to be found. An unknown name gives nullopt, not the fallback.
std::optional<KeeperOverrideReason> keeperOverrideReasonFromName(std::string_view name) {
    for (KeeperOverrideReason reason : kAllKeeperOverrideReasons) {
        if (keeperOverrideReasonName(reason) == name) return reason;
    }
    return std::nullopt;
}

// Display wording only: keeperOverrideReasonFromName accepts "format", not "File format".
std::string_view keeperOverrideReasonLabel(KeeperOverrideReason reason) {
    switch (reason) {
        case KeeperOverrideReason::imageQuality: return "Image quality";
        case KeeperOverrideReason::metadataOrAlbum: return "Metadata or album";
        case KeeperOverrideReason::format: return "File format";
        case KeeperOverrideReason::personalContext: return "Personal context";
        case KeeperOverrideReason::recommendationIncorrect: return "Recommendation is incorrect";
    }
    return "Image quality";
}

// Takes the members' metadata directly, keyed by member id.
ProtectionReviewAdvice ProtectionReview::advice(const PreviewGroup& group, const MemberMetadataMap& metadata,
                                                ReviewAutoMode mode, bool protectAlbums, bool preferHigherResolution,
                                                const std::optional<CompleteAssetGroupEvidence>& evidence) {
    return adviceOver(group, metadata, mode, protectAlbums, preferHigherResolution, evidence);
}

// Same rules for callers that hold presentations; memberMetadata gets each member's metadata out
// of the map.
ProtectionReviewAdvice ProtectionReview::advice(const PreviewGroup& group, const MemberPresentationMap& presentations,
                                                ReviewAutoMode mode, bool protectAlbums, bool preferHigherResolution,
                                                const std::optional<CompleteAssetGroupEvidence>& evidence) {
    return adviceOver(group, presentations, mode, protectAlbums, preferHigherResolution, evidence);
}

}  // namespace lumasift
