#pragma once
// The review model's paging: the results page and the open group's member page, the decision filter of the
// results list with the groups that pass it, the group open in the saved review shown, and the save of that
// navigation hint with the selection still to write.
//
// Thread rules: main thread only, as its model, except NavigationWrite, which runs on a worker with the
// store it is given. The navigation save runs as one of the model's tasks, so the model's save, shutdown
// and drain steps reach its task and pending selection directly; what touches this state alone lives here.
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ReviewPhase.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"

namespace lumasift {

class ReviewModel;

class ReviewPaging {
public:
    // Only a whole-library result is paged; every other scope shows one page holding everything.
    static constexpr std::int64_t kGroupsPerPage = 8;
    static constexpr std::int64_t kMembersPerPage = 16;

    // Only the selection crosses to the worker: the store writes the hint for the review it holds itself.
    struct NavigationWrite {
        std::shared_ptr<ReviewResultStore> store;
        std::optional<std::int64_t> selectedGroup;
        // On a worker; why the store did not write it, or null when it did.
        std::exception_ptr operator()(std::stop_token stop) const;
    };

    ReviewPaging() = default;
    ReviewPaging(const ReviewPaging&) = delete;
    ReviewPaging& operator=(const ReviewPaging&) = delete;

    // The number of pages of pageSize that hold count items; at least 1.
    static std::int64_t pagesFor(std::int64_t count, std::int64_t pageSize);
    // [lower, upper) of the page within count items.
    static std::pair<std::int64_t, std::int64_t> pageBounds(std::int64_t page, std::int64_t pageSize, std::int64_t count);

    std::int64_t resultPage() const { return resultPage_; }
    std::int64_t memberPage() const { return memberPage_; }
    ResultDecisionFilter filter() const { return decisionFilter_; }
    // Indices in allGroups() of the groups that pass a filter other than all; empty under all.
    const std::vector<std::int64_t>& filteredGroupIndices() const { return filteredGroupIndices_; }
    // Of the result's groupCount groups, those that pass the filter.
    std::int64_t visibleGroupCount(std::int64_t groupCount) const;
    // The group open in the saved review shown, as an index in allGroups().
    const std::optional<std::int64_t>& savedSelection() const { return savedSelection_; }
    // A navigation save is written or waits on a worker.
    bool navigationSaveInProgress() const { return navigationTask_ && !navigationTask_.done(); }

    void showResultPage(std::int64_t page) { resultPage_ = page; }
    void showMemberPage(std::int64_t page) { memberPage_ = page; }
    // Both pages start again at the first (a new scan).
    void resetPages();
    // Sets the filter and starts again on the first results page.
    void setFilter(ResultDecisionFilter filter);
    // Back to every group (the decision index is gone).
    void clearFilter();
    // Rebuilds the groups of the report that pass the filter from their saved decisions.
    void refilter(const PreviewReport* report, const std::map<std::string, LocalReviewDecision>& saved);
    // Keeps the results page within pageCount pages.
    void keepResultPageWithin(std::int64_t pageCount);
    void setSavedSelection(std::optional<std::int64_t> selection) { savedSelection_ = selection; }
    // Drops the selection still to write and cancels the save; returns its task while it still runs (empty
    // otherwise), for the drain to await.
    concurrency::TaskHandle stopNavigationSave();

private:
    // The model's navigation save, shutdown and drain steps hold the task.
    friend class ReviewModel;

    std::int64_t resultPage_ = 0;
    std::int64_t memberPage_ = 0;
    ResultDecisionFilter decisionFilter_ = ResultDecisionFilter::all;
    std::vector<std::int64_t> filteredGroupIndices_;
    // The saved review's open group, which navigation changes without copying the review.
    std::optional<std::int64_t> savedSelection_;
    // The navigation save: its task and the selection still to write (none: nothing waits).
    concurrency::TaskHandle navigationTask_;
    std::optional<std::optional<std::int64_t>> pendingNavigation_;
};

}  // namespace lumasift
