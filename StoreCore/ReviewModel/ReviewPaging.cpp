/*
 * Works out page counts and bounds, lists the groups whose saved decision passes the filter, and
 * writes or stops the navigation hint. setFilter leaves the index list as it was, so refilter has
 * to run before visibleGroupCount fits the new filter. pagesFor of that count then gives
 * keepResultPageWithin its bound.
 */
#include "StoreCore/ReviewModel/ReviewPaging.h"

#include <algorithm>

#include "platform/core/ProgrammingError.h"

namespace lumasift {

std::exception_ptr ReviewPaging::NavigationWrite::operator()(std::stop_token stop) const {
    try {
        store->saveNavigation(selectedGroup, stop);
        return nullptr;
    } catch (...) {
        rethrowProgrammingError();
        return std::current_exception();
    }
}

std::int64_t ReviewPaging::pagesFor(std::int64_t count, std::int64_t pageSize) {
    // Rounds up: 17 items at 8 a page give 24 / 8 = 3 pages, and 0 items give 7 / 8 = 0, raised to
    // 1. pageSize must be above 0.
    return std::max<std::int64_t>(1, (count + pageSize - 1) / pageSize);
}

std::pair<std::int64_t, std::int64_t> ReviewPaging::pageBounds(std::int64_t page, std::int64_t pageSize,
                                                               std::int64_t count) {
    // A page past the end gives an empty range: with 20 items at 8 a page, page 2 is {16, 20} and
    // page 3 is {20, 20}.
    const std::int64_t lower = std::min(page * pageSize, count);
    return {lower, std::min(lower + pageSize, count)};
}

std::int64_t ReviewPaging::visibleGroupCount(std::int64_t groupCount) const {
    if (decisionFilter_ != ResultDecisionFilter::all) return static_cast<std::int64_t>(filteredGroupIndices_.size());
    return groupCount;
}

void ReviewPaging::resetPages() {
    resultPage_ = 0;
    memberPage_ = 0;
}

void ReviewPaging::setFilter(ResultDecisionFilter filter) {
    decisionFilter_ = filter;
    resultPage_ = 0;
}

void ReviewPaging::clearFilter() {
    decisionFilter_ = ResultDecisionFilter::all;
    filteredGroupIndices_.clear();
}

void ReviewPaging::refilter(const PreviewReport* report, const std::map<std::string, LocalReviewDecision>& saved) {
    filteredGroupIndices_.clear();
    if (decisionFilter_ == ResultDecisionFilter::all || !report) return;
    for (std::size_t index = 0, count = report->groupCount(); index < count; ++index) {
        auto decision = saved.find(report->groupID(index));
        bool passes = false;
        switch (decisionFilter_) {
            case ResultDecisionFilter::all: break;
            // Undecided means the group has no entry in saved; a group marked review later has one
            // and fails here.
            case ResultDecisionFilter::undecided: passes = decision == saved.end(); break;
            case ResultDecisionFilter::keepBoth:
                passes = decision != saved.end() && decision->second == LocalReviewDecision::keepBoth;
                break;
            case ResultDecisionFilter::reviewLater:
                passes = decision != saved.end() && decision->second == LocalReviewDecision::reviewLater;
                break;
        }
        if (passes) filteredGroupIndices_.push_back(static_cast<std::int64_t>(index));
    }
}

// pageCount must be at least 1, as pagesFor gives; 0 would set the page to -1.
void ReviewPaging::keepResultPageWithin(std::int64_t pageCount) { resultPage_ = std::min(resultPage_, pageCount - 1); }

concurrency::TaskHandle ReviewPaging::stopNavigationSave() {
    pendingNavigation_.reset();
    // Emptying the member makes navigationSaveInProgress false at once, even while the cancelled
    // task still runs.
    concurrency::TaskHandle stopped = std::exchange(navigationTask_, concurrency::TaskHandle());
    stopped.cancel();
    if (stopped.done()) return {};
    return stopped;
}

}  // namespace lumasift
