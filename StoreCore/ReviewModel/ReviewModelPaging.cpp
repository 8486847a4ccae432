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

std::int64_t ReviewModel::decidedGroupCount() const {
    return decisions_.indexAvailable() ? static_cast<std::int64_t>(drafts_.savedDecisions_.size()) : 0;
}

std::int64_t ReviewModel::undecidedGroupCount() const {
    const auto groups = report_ ? static_cast<std::int64_t>(report_->groupCount()) : 0;
    return std::max<std::int64_t>(0, groups - decidedGroupCount());
}

std::int64_t ReviewModel::visibleGroupCount() const {
    return paging_.visibleGroupCount(report_ ? static_cast<std::int64_t>(report_->groupCount()) : 0);
}

std::int64_t ReviewModel::resultPageCount() const {
    if (scope_ != ReviewScope::photosLibrary) return 1;
    return ReviewPaging::pagesFor(visibleGroupCount(), kGroupsPerPage);
}

std::vector<PreviewGroup> ReviewModel::visibleGroups() const {
    if (!report_) return {};
    const bool library = scope_ == ReviewScope::photosLibrary;
    if (paging_.filter() == ResultDecisionFilter::all) {
        if (!library) return report_->allGroups();
        const auto [lower, upper] = ReviewPaging::pageBounds(paging_.resultPage(), kGroupsPerPage,
                                                             static_cast<std::int64_t>(report_->groupCount()));
        return report_->groups(lower, upper);
    }
    const std::vector<std::int64_t>& filtered = paging_.filteredGroupIndices();
    auto lower = static_cast<std::int64_t>(0);
    auto upper = static_cast<std::int64_t>(filtered.size());
    if (library) std::tie(lower, upper) = ReviewPaging::pageBounds(paging_.resultPage(), kGroupsPerPage, upper);
    const auto groupCount = static_cast<std::int64_t>(report_->groupCount());
    std::vector<PreviewGroup> visible;
    for (std::int64_t position = lower; position < upper; ++position) {
        const std::int64_t index = filtered[static_cast<std::size_t>(position)];
        if (index < 0 || index >= groupCount) continue;
        std::vector<PreviewGroup> one = report_->groups(index, index + 1);
        visible.push_back(std::move(one.front()));
    }
    return visible;
}

std::int64_t ReviewModel::memberPageCount(const PreviewGroup& group) const {
    if (scope_ != ReviewScope::photosLibrary) return 1;
    return ReviewPaging::pagesFor(static_cast<std::int64_t>(group.members.size()), kMembersPerPage);
}

std::vector<PreviewMember> ReviewModel::visibleMembers(const PreviewGroup& group) const {
    if (scope_ != ReviewScope::photosLibrary) return group.members;
    const auto [lower, upper] =
        ReviewPaging::pageBounds(paging_.memberPage(), kMembersPerPage, static_cast<std::int64_t>(group.members.size()));
    return {group.members.begin() + lower, group.members.begin() + upper};
}

void ReviewModel::setDecisionFilter(ResultDecisionFilter filter) {
    if (phase_ != ReviewPhase::ready()) return;
    if (filter != ResultDecisionFilter::all && !decisions_.indexAvailable()) return;
    paging_.setFilter(filter);
    refreshDecisionFilter();
    announce();
}

bool ReviewModel::refreshDecisionFilter() {
    paging_.refilter(report_.get(), drafts_.saved());
    // A saved decision can take the last group off the last page of a filtered list.
    paging_.keepResultPageWithin(resultPageCount());
    if (route_ != ReviewRoute::results() || phase_ != ReviewPhase::ready()) return false;
    refreshPresentations();
    return true;
}

void ReviewModel::showResultPage(std::int64_t page) {
    if (scope_ != ReviewScope::photosLibrary || phase_ != ReviewPhase::ready()) return;
    if (page < 0 || page >= resultPageCount()) return;
    paging_.showResultPage(page);
    refreshPresentations();
    saveRefusedNavigationAgain();
    announce();
}

void ReviewModel::saveRefusedNavigationAgain() {
    if (!persistenceNotice_ || !persistenceNotice_->starts_with(kNavigationUnsavedNotice) || !savedReview_) return;
    saveNavigation(paging_.savedSelection());
}

void ReviewModel::showMemberPage(std::int64_t page, const PreviewGroup& group) {
    if (scope_ != ReviewScope::photosLibrary || phase_ != ReviewPhase::ready()) return;
    if (page < 0 || page >= memberPageCount(group)) return;
    paging_.showMemberPage(page);
    refreshPresentations();
    saveRefusedNavigationAgain();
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
            // Two different photos were picked but the library no longer lets them be read (it changed or
            // went away): the comparison says the images are unavailable rather than asking for a pick.
            imageComparison_->load(nativeCatalog_, {});
            return true;
        }
        imageComparison_->load(nativeCatalog_, std::move(handles));
        return true;
    };
    if (!load()) imageComparison_->reset();
}

}  // namespace lumasift
