// Paging of a whole-library result: the results list eight groups a page and a group sixteen members a
// page, so one refresh of the presentations decodes a bounded number of thumbnails however large the
// library; the decision filter of the results list and its counts; and the full-image comparison of two
// members on the open group's page.
#include <algorithm>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

namespace {

// The number of pages of pageSize that hold count items; at least 1.
std::int64_t pagesFor(std::int64_t count, std::int64_t pageSize) {
    return std::max<std::int64_t>(1, (count + pageSize - 1) / pageSize);
}

// [lower, upper) of the page within count items.
std::pair<std::int64_t, std::int64_t> pageBounds(std::int64_t page, std::int64_t pageSize, std::int64_t count) {
    const std::int64_t lower = std::min(page * pageSize, count);
    return {lower, std::min(lower + pageSize, count)};
}

}  // namespace

std::int64_t ReviewModel::decidedGroupCount() const {
    return decisionIndexAvailable_ ? static_cast<std::int64_t>(drafts_.savedDecisions_.size()) : 0;
}

std::int64_t ReviewModel::undecidedGroupCount() const {
    const auto groups = report_ ? static_cast<std::int64_t>(report_->groupCount()) : 0;
    return std::max<std::int64_t>(0, groups - decidedGroupCount());
}

std::int64_t ReviewModel::visibleGroupCount() const {
    if (decisionFilter_ != ResultDecisionFilter::all) return static_cast<std::int64_t>(filteredGroupIndices_.size());
    return report_ ? static_cast<std::int64_t>(report_->groupCount()) : 0;
}

std::int64_t ReviewModel::resultPageCount() const {
    if (scope_ != ReviewScope::photosLibrary) return 1;
    return pagesFor(visibleGroupCount(), kGroupsPerPage);
}

std::vector<PreviewGroup> ReviewModel::visibleGroups() const {
    if (!report_) return {};
    const bool library = scope_ == ReviewScope::photosLibrary;
    if (decisionFilter_ == ResultDecisionFilter::all) {
        if (!library) return report_->allGroups();
        const auto [lower, upper] =
            pageBounds(resultPage_, kGroupsPerPage, static_cast<std::int64_t>(report_->groupCount()));
        return report_->groups(lower, upper);
    }
    auto lower = static_cast<std::int64_t>(0);
    auto upper = static_cast<std::int64_t>(filteredGroupIndices_.size());
    if (library) std::tie(lower, upper) = pageBounds(resultPage_, kGroupsPerPage, upper);
    const auto groupCount = static_cast<std::int64_t>(report_->groupCount());
    std::vector<PreviewGroup> visible;
    for (std::int64_t position = lower; position < upper; ++position) {
        const std::int64_t index = filteredGroupIndices_[static_cast<std::size_t>(position)];
        if (index < 0 || index >= groupCount) continue;
        std::vector<PreviewGroup> one = report_->groups(index, index + 1);
        visible.push_back(std::move(one.front()));
    }
    return visible;
}

std::int64_t ReviewModel::memberPageCount(const PreviewGroup& group) const {
    if (scope_ != ReviewScope::photosLibrary) return 1;
    return pagesFor(static_cast<std::int64_t>(group.members.size()), kMembersPerPage);
}

std::vector<PreviewMember> ReviewModel::visibleMembers(const PreviewGroup& group) const {
    if (scope_ != ReviewScope::photosLibrary) return group.members;
    const auto [lower, upper] = pageBounds(memberPage_, kMembersPerPage, static_cast<std::int64_t>(group.members.size()));
    return {group.members.begin() + lower, group.members.begin() + upper};
}

void ReviewModel::setDecisionFilter(ResultDecisionFilter filter) {
    if (phase_ != ReviewPhase::ready()) return;
    if (filter != ResultDecisionFilter::all && !decisionIndexAvailable_) return;
    decisionFilter_ = filter;
    resultPage_ = 0;
    refreshDecisionFilter();
    announce();
}

bool ReviewModel::refreshDecisionFilter() {
    filteredGroupIndices_.clear();
    if (decisionFilter_ != ResultDecisionFilter::all && report_) {
        for (std::size_t index = 0, count = report_->groupCount(); index < count; ++index) {
            auto saved = drafts_.savedDecisions_.find(report_->groupID(index));
            bool passes = false;
            switch (decisionFilter_) {
                case ResultDecisionFilter::all: break;
                case ResultDecisionFilter::undecided: passes = saved == drafts_.savedDecisions_.end(); break;
                case ResultDecisionFilter::keepBoth:
                    passes = saved != drafts_.savedDecisions_.end() && saved->second == LocalReviewDecision::keepBoth;
                    break;
                case ResultDecisionFilter::reviewLater:
                    passes = saved != drafts_.savedDecisions_.end() && saved->second == LocalReviewDecision::reviewLater;
                    break;
            }
            if (passes) filteredGroupIndices_.push_back(static_cast<std::int64_t>(index));
        }
    }
    // A saved decision can take the last group off the last page of a filtered list.
    resultPage_ = std::min(resultPage_, resultPageCount() - 1);
    if (route_ != ReviewRoute::results() || phase_ != ReviewPhase::ready()) return false;
    refreshPresentations();
    return true;
}

void ReviewModel::showResultPage(std::int64_t page) {
    if (scope_ != ReviewScope::photosLibrary || phase_ != ReviewPhase::ready()) return;
    if (page < 0 || page >= resultPageCount()) return;
    resultPage_ = page;
    refreshPresentations();
    announce();
}

void ReviewModel::showMemberPage(std::int64_t page, const PreviewGroup& group) {
    if (scope_ != ReviewScope::photosLibrary || phase_ != ReviewPhase::ready()) return;
    if (page < 0 || page >= memberPageCount(group)) return;
    memberPage_ = page;
    refreshPresentations();
    announce();
}

void ReviewModel::loadFullImageComparison(const std::string& groupID, const std::string& leftKey,
                                          const std::string& rightKey) {
    auto load = [&]() -> bool {
        if (!canCompareFullImages() || !nativeCatalog_ || leftKey == rightKey || !report_) return false;
        const std::optional<std::size_t> index = groupIndex(groupID);
        if (!index) return false;
        const PreviewGroup* group = &report_->groupAt(*index);
        // Only members of the page on screen can be compared.
        const std::vector<PreviewMember> members = visibleMembers(*group);
        auto find = [&](const std::string& key) {
            return std::find_if(members.begin(), members.end(), [&](const PreviewMember& m) { return m.id() == key; });
        };
        auto left = find(leftKey);
        auto right = find(rightKey);
        if (left == members.end() || right == members.end()) return false;
        std::vector<NativeAssetHandle> handles;
        try {
            handles.push_back(nativeCatalog_->handle(*left, *group));
            handles.push_back(nativeCatalog_->handle(*right, *group));
        } catch (...) {
            rethrowProgrammingError();
            return false;
        }
        imageComparison_->load(nativeCatalog_, std::move(handles));
        return true;
    };
    if (!load()) imageComparison_->reset();
}

}  // namespace lumasift
