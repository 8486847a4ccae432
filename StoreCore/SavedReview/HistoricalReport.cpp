// A saved review shown again after a restart: placeholders in place of library identifiers, so nothing in
// the restored report leads to an image or a cache file.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>

#include "platform/concurrency/Compute.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"

namespace lumasift {

namespace {

constexpr std::string_view kPreviewUnverified = "Original-resource preview · Metadata or companion resources unverified";

// An empty map and one holding only zeros both give false, so a kind listed with count 0 raises no
// notice.
bool anyPositive(const CountMap& counts) {
    for (const auto& [name, count] : counts)
        if (count > 0) return true;
    return false;
}

}  // namespace

// Slot numbers are all that ties the placeholders to the saved member: asset slot 7 becomes
// "SAVED-SLOT-007", resource slot 12 becomes "saved-resource-12" and "no-live-resource-12".
PreviewMember SavedReviewMember::historicalMember(bool similar) const {
    PreviewMember member;
    char asset[32];
    // Three digits is a minimum width, so slot 1234 is written in full. The prefix takes 11
    // characters and a 64-bit number at most 20 with its sign, which with the terminator fills the
    // 32 bytes exactly.
    std::snprintf(asset, sizeof asset, "SAVED-SLOT-%03lld", static_cast<long long>(assetSlot));
    member.assetID = asset;
    member.resourceID = "saved-resource-" + std::to_string(resourceSlot);
    member.cachePath = "no-live-resource-" + std::to_string(resourceSlot);
    member.byteCount = byteCount;
    member.missingMetadata.reserve(missingMetadata.size() + 1);
    member.missingMetadata.assign(missingMetadata.begin(), missingMetadata.end());
    // Added to every restored member, so its list of missing metadata is never empty; the last
    // check in snapshotNotice picks this up.
    member.missingMetadata.emplace_back(kSavedResultNotRevalidated);
    if (similar) {
        member.resourceSHA256 = std::string(64, '0');
        // A missing distance counts as 0 and so as similarity 100. A distance of 5 gives (1 -
        // 5/64) * 100 = 92.1875, stored as 92.2.
        const std::int64_t d = distance.value_or(0);
        member.distance = d;
        // One decimal place, halves away from zero.
        member.similarity = std::round((1.0 - static_cast<double>(d) / 64.0) * 100.0 * 10.0) / 10.0;
    }
    return member;
}

namespace {

// The report without its members: groups numbered in saved order, Exact Copy groups first.
PreviewReport historicalHeaders(const SavedReviewResult& review) {
    PreviewReport report;
    report.schemaVersion = 1;
    report.ok = true;
    report.resourceCount = review.resourceCount;
    report.assetCount = review.assetCount;
    report.nearSkipped = review.nearSkipped;
    // Each group's place in its kind's list first, so the lists are sized once and a whole library's headers
    // are made in slices side by side.
    const auto& groups = review.groups;
    std::vector<std::size_t> places(groups.size());
    std::size_t exactCount = 0;
    std::size_t similarCount = 0;
    for (std::size_t i = 0; i < groups.size(); ++i) {
        const SavedReviewGroup& saved = groups[i];
        // A group with a matchScope is a similar one. Saved kinds similar, exact, similar get
        // places 0, 0, 1 and end with one exact and two similar groups.
        places[i] = saved.matchScope ? similarCount++ : exactCount++;
        // The first saved group that carries settings supplies those of the whole report.
        if (!report.nearSettings && saved.nearSettings) report.nearSettings = saved.nearSettings;
    }
    report.exactResourceGroups.resize(exactCount);
    // Given a value even when the count is 0, so an empty list stands for no similar groups and
    // the optional can be dereferenced below and in historicalReport.
    report.similarGroups.emplace(similarCount);
    constexpr std::size_t kLeastHeaderSlice = 8192;
    // Each index writes to one group of its own and both lists already have their final size, so
    // the slices need no lock. Growing a list in here would move groups that another slice is
    // writing.
    concurrency::runInSlices(groups.size(), kLeastHeaderSlice, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const SavedReviewGroup& saved = groups[i];
            PreviewGroup& group = saved.matchScope ? (*report.similarGroups)[places[i]]
                                                   : report.exactResourceGroups[places[i]];
            // Numbered by the saved index, not by the place in its kind's list, so the ID agrees
            // with the one historicalSelectedGroupID makes from the saved selection.
            group.sha256 = SavedReviewResult::historicalGroupID(static_cast<std::int64_t>(i));
            group.assetDuplicatesVerified = false;
            group.decision = {"unknown", false, "keep_both"};
            if (saved.matchScope) {
                group.matchScope = *saved.matchScope;
                group.nearSettings = saved.nearSettings;
            } else {
                group.matchScope = std::string(kExactMatchScope);
            }
        }
    });
    return report;
}

// The members of a report group, made from the saved group the report numbered at that place.
class HistoricalMembers final : public PreviewMemberSource {
public:
    explicit HistoricalMembers(std::shared_ptr<const SavedReviewResult> review) : review_(std::move(review)) {
        // A report position runs over the Exact Copy groups first, then the Similar Moment ones.
        order_.reserve(review_->groups.size());
        // Two passes keep saved order within each kind: saved kinds similar, exact, similar give
        // the order 1, 0, 2. This must agree with the places given out in historicalHeaders, or a
        // header would be shown with another group's members.
        for (bool similar : {false, true}) {
            for (std::size_t i = 0; i < review_->groups.size(); ++i) {
                if (review_->groups[i].matchScope.has_value() == similar) order_.push_back(i);
            }
        }
    }

    // The index is a report position and must be below the number of saved groups. The members are
    // built anew on each call and nothing is cached.
    std::vector<PreviewMember> members(std::size_t index) const override {
        const SavedReviewGroup& saved = review_->groups[order_[index]];
        return historicalMembers(saved);
    }

    static std::vector<PreviewMember> historicalMembers(const SavedReviewGroup& saved) {
        std::vector<PreviewMember> members;
        members.reserve(saved.members.size());
        for (const auto& member : saved.members) members.push_back(member.historicalMember(saved.matchScope.has_value()));
        return members;
    }

private:
    // Shared ownership keeps the saved review alive for as long as a report still holds this
    // source.
    std::shared_ptr<const SavedReviewResult> review_;
    std::vector<std::size_t> order_;
};

}  // namespace

// Checks the saved review against the given time first, then fills in all members at once, so the
// report does not depend on this object afterwards.
PreviewReport SavedReviewResult::historicalReport(double now) const {
    validate(scope, now);
    PreviewReport report = historicalHeaders(*this);
    std::size_t exact = 0;
    std::size_t similar = 0;
    for (const SavedReviewGroup& saved : groups) {
        // The two counters walk the groups in saved order and so arrive at the same places
        // historicalHeaders gave them.
        PreviewGroup& group = saved.matchScope ? (*report.similarGroups)[similar++] : report.exactResourceGroups[exact++];
        group.members = HistoricalMembers::historicalMembers(saved);
    }
    report.validate();
    return report;
}

// Makes the headers now and leaves the members to the source. The saved review is not checked
// here, so the caller must pass one that is not null and has already been validated.
PreviewReport SavedReviewResult::historicalReport(std::shared_ptr<const SavedReviewResult> validated) {
    // The headers must be made before the next line moves the pointer away.
    PreviewReport report = historicalHeaders(*validated);
    report.memberSource = std::make_shared<const HistoricalMembers>(std::move(validated));
    report.validate();
    return report;
}

std::optional<std::string> SavedReviewResult::historicalSelectedGroupID() const {
    if (!selectedGroup) return std::nullopt;
    return historicalGroupID(*selectedGroup);
}

// The index counts from 0 and the ID from 1: index 0 is "SAVED-GROUP-1".
std::string SavedReviewResult::historicalGroupID(std::int64_t index) { return "SAVED-GROUP-" + std::to_string(index + 1); }

// Returns the first notice that applies, so the order is the ranking: skipped assets hide an empty
// selection, which hides incomplete similarity checks, which hide unverified metadata.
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
    // The one check that looks at members, placed after those that need only counts. For a report
    // restored by historicalReport it holds as soon as there is one member.
    if (report.anyMember([](const PreviewMember& member) { return !member.missingMetadata.empty(); }))
        return std::string(kPreviewUnverified);
    return "Original-resource snapshot · Complete Photos asset duplication unverified";
}

}  // namespace lumasift
