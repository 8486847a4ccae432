#pragma once
// The saved review: the durable record of one finished scan, made from a validated report. It holds no
// library identifiers, paths or digests: each member is known by the slot of its asset and of its resource
// (numbered from 1 in order of first occurrence over the Exact Copy groups, then the Similar Moment
// groups), its size, its unknown metadata fields and, in Similar Moment groups, its distance.
//
// Every saved review passes SavedReviewResult::validate whenever it changes hands (built, written, read,
// restored, bound). The check is strict, never repairs, and refuses the whole result at the first broken
// rule. Plain values; every function is pure and thread-safe.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/SavedReview/DecisionBindingReceipt.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

// Names allowed only in a member's missingMetadata, beside the metadata fields.
inline constexpr std::string_view kCompanionMarkers[] = {"raw_companion_resources", "live_photo_companion_resources",
                                                         "adjustment_resources"};
// The largest original resource a saved member may have (128 MiB).
inline constexpr std::int64_t kMaximumSavedByteCount = 134'217'728;
// The mark a restored review's members carry in their missing metadata: nothing of the member was read from
// the library again since the review was saved.
inline constexpr std::string_view kSavedResultNotRevalidated = "saved_result_not_revalidated";
// How far in the future a completion time may lie.
inline constexpr double kCompletionTimeLeewaySeconds = 300;

// Seconds since 1970-01-01T00:00:00Z, fraction included, of the system clock.
double secondsSince1970Now();

struct SavedReviewMember {
    std::int64_t assetSlot = 0;
    std::int64_t resourceSlot = 0;
    std::int64_t byteCount = 0;
    std::vector<std::string> missingMetadata;
    std::optional<std::int64_t> distance;
    bool operator==(const SavedReviewMember&) const = default;

    // The placeholder report member of a restored review ("SAVED-SLOT-007", "saved-resource-3", ...),
    // marked "saved_result_not_revalidated"; similar carries a zero digest, the distance and its similarity.
    PreviewMember historicalMember(bool similar) const;
};

struct SavedReviewGroup {
    std::vector<SavedReviewMember> members;
    std::optional<std::string> matchScope;  // kSimilarMatchScope for a Similar Moment group, else absent
    std::optional<NearSettings> nearSettings;
    bool operator==(const SavedReviewGroup&) const = default;

    // At least two members over at least two assets, distinct resources; a Similar Moment group also has
    // valid near settings and a distance of 0 or more on every member; no other match scope.
    bool isValid() const;
};

struct SavedReviewResult {
    std::int64_t schemaVersion = 1;
    ReviewScope scope = ReviewScope::synthetic;
    double completedAt = 0;  // seconds since 1970; written and read back in whole seconds
    ScanCoverage coverage;
    std::int64_t resourceCount = 0;
    std::int64_t assetCount = 0;
    std::vector<SavedReviewGroup> groups;  // Exact Copy groups first, then Similar Moment groups
    std::optional<CountMap> nearSkipped;
    std::optional<std::int64_t> selectedGroup;  // index into groups
    std::optional<DecisionBindingReceipt> decisionBinding;
    // All ten fields; the completion time compared exactly.
    bool operator==(const SavedReviewResult&) const = default;

    // Builds and validates the saved review of a checked report. openGroupID is the report identifier
    // (sha256) of the group the user has open; it gives selectedGroup when a group has it. Throws the
    // errors of validate(); no result is made then.
    static SavedReviewResult fromReport(const PreviewReport& report, ReviewScope scope, double completedAt,
                                        const ScanCoverage& coverage, const std::optional<std::string>& openGroupID,
                                        double now = secondsSince1970Now());

    // The whole check against the caller's scope and time. Throws Failure<SavedReviewError>: incompatible
    // for another schema version or scope, invalid for every other rule (its detail names the rule), or the
    // receipt check's Failure<DecisionBindingError>.
    void validate(ReviewScope expectedScope, double now = secondsSince1970Now()) const;

    // Writes the canonical form into sink chunk by chunk (SavedReviewFile.cpp): compact, keys in byte
    // order at every level, groups and members streamed one at a time. With an integrity string it is
    // written as "integrity" in its sorted place; without one the output is the canonical form without
    // its integrity member. The first sink failure stops the writer and passes on unchanged.
    void writeCanonical(const std::optional<std::string>& integrity, const ByteSink& sink) const;
    // The same canonical form without selectedGroup, decisionBinding and integrity: the snapshot a binding
    // proof covers, written from this record without copying it.
    void writeCanonicalSnapshot(const ByteSink& sink) const;

    // The read-only report of a restored review (HistoricalReport.cpp): validated for its own scope and
    // the current time, groups numbered "SAVED-GROUP-1"... in saved order, placeholders that lead to
    // nothing in the library. Throws the validation errors or the report check's
    // Failure<ReviewFailure>(engineRejected).
    PreviewReport historicalReport(double now = secondsSince1970Now()) const;
    // The same report over a review that passed validate for its own scope (as every review the saved
    // review store reads or writes has), not checked again: its members are made when asked, from the shared
    // review, instead of held, since a whole-library review's placeholders would take several times the
    // review itself. Throws the report check's Failure<ReviewFailure>(engineRejected).
    static PreviewReport historicalReport(std::shared_ptr<const SavedReviewResult> validated);
    // "SAVED-GROUP-" and selectedGroup + 1; nothing without a selection.
    std::optional<std::string> historicalSelectedGroupID() const;
    // The report identifier of the group at index of groups: "SAVED-GROUP-" and index + 1.
    static std::string historicalGroupID(std::int64_t index);
};

// Whether a and b are equal in every field but the selected group (and, when asked, the decision binding),
// compared field by field: a whole-library review is too large to copy for a comparison.
enum class ComparedBinding { included, ignored };
bool equalApartFromSelection(const SavedReviewResult& a, const SavedReviewResult& b,
                             ComparedBinding binding = ComparedBinding::included);

// Whether saved is the review fromReport builds from report for scope, with saved's completion time and
// coverage, apart from the selection and the binding; compared group by group while the slots are
// numbered, without building that review. For a saved review that passed validate, a match means the
// rebuilt review would pass it too.
bool matchesReport(const SavedReviewResult& saved, const PreviewReport& report, ReviewScope scope);

// The value tree of each record, keys equal to the field names, absent optionals left out, the completion
// time as ISO 8601 with whole seconds. Throws Failure<SavedReviewError>(invalid) for a completion time that
// has no such form (not finite, before 1970, after 9999).
json::Json toJson(const SavedReviewMember& value);
json::Json toJson(const SavedReviewGroup& value);
json::Json toJson(const SavedReviewResult& value);
// The same tree with an empty list under "groups", for writers that stream the groups themselves.
// Without the selection and the binding when sessionFields is false.
json::Json savedReviewTreeWithoutGroups(const SavedReviewResult& value, bool sessionFields = true);
// Decoding throws json::JsonDecodeError naming the field; a null is never an absent optional here. Unknown
// keys are ignored (the reader checks the key sets).
SavedReviewMember savedReviewMemberFromJson(const json::Json& value, std::string_view path = {});
SavedReviewGroup savedReviewGroupFromJson(const json::Json& value, std::string_view path = {});
SavedReviewResult savedReviewResultFromJson(const json::Json& value, std::string_view path = {});

}  // namespace lumasift
