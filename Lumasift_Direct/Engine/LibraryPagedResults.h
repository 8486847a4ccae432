#pragma once
// Assembles the engine's paged answer into one PreviewReport: the summary document of "finalize_pages",
// then group headers in pages of at most 32 and each group's members in batches or pages of at most 128.
// Every document is checked before it is believed (at most 8 MiB, a sound envelope, offsets and totals
// that agree with what came before, a group repeated on a later page found once all are in); a document
// that contradicts an earlier one ends the assembly, and nothing is repaired, retried or returned in part.
//
// Threads: runs on the calling thread; the fetches are called one at a time, each awaited before the
// next step. Keeps nothing after it returns.
// Errors: Failure<LibraryIndexFailure>(operationFailed) for a refused document; json::JsonDecodeError for
// one that does not decode; Failure<ReviewFailure>(engineRejected) when the header or the result fails
// report validation; Failure<SavedReviewError>(invalid) when the engine's coverage fails its check; a
// fetch's own error unchanged; CancellationError when cancel fires.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/Cancellation.h"
#include "StoreCore/Review/PreviewReport.h"

namespace lumasift {

struct LibraryPagedResults {
    static constexpr std::size_t kDocumentCap = 8 * 1024 * 1024;
    static constexpr std::int64_t kGroupPageLimit = 32;
    static constexpr std::int64_t kMemberPageLimit = 128;
    static constexpr std::int64_t kBatchMemberBudget = 1024;

    using GroupsPageFetch = std::function<std::string(std::int64_t offset)>;
    using MembersPageFetch = std::function<std::string(const std::string& groupID, std::int64_t offset)>;
    using MembersBatchFetch = std::function<std::string(const std::vector<std::string>& groupIDs)>;
    using Progress = std::function<void(double fraction)>;

    // The result's selectionCount, visitedCount and skipped are the engine's "indexCoverage".
    static LibraryIndexOutput assemble(std::string_view summary, const GroupsPageFetch& groupsPage,
                                       const MembersPageFetch& membersPage,
                                       const MembersBatchFetch& membersBatch = nullptr, const Progress& progress = nullptr,
                                       concurrency::CancellationToken cancel = {});

    // How one page's descriptors are cut into member batches: consecutive runs of at most 32 groups
    // whose min(memberCount, 128) add up to at most 1024 (a run always takes its first group). Returns
    // the size of each batch in order.
    static std::vector<std::size_t> batchSizes(const std::vector<std::int64_t>& memberCounts);
};

}  // namespace lumasift
