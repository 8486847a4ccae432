/*
 * Tracks the ticked members of each group against the selection that stood before the first
 * unsaved change. An entry in the baseline map is what marks a group as drafted, so saving,
 * adopting or returning to the start all come down to erasing that entry. discard() needs the
 * baselines to put the selections back, and clears them afterwards.
 */
#include "StoreCore/ReviewModel/ReviewMemberSelection.h"

#include <utility>

namespace lumasift {

const std::set<std::string>* ReviewMemberSelection::selection(const std::string& groupID) const {
    auto entry = selectedAlbumMembers_.find(groupID);
    return entry == selectedAlbumMembers_.end() ? nullptr : &entry->second;
}

std::optional<KeeperOverrideReason> ReviewMemberSelection::overrideReason(const std::string& groupID) const {
    auto reason = overrideReasons_.find(groupID);
    return reason == overrideReasons_.end() ? std::nullopt : std::optional(reason->second);
}

void ReviewMemberSelection::setMember(const std::string& groupID, const std::string& memberKey, bool selected) {
    auto entry = selectedAlbumMembers_.find(groupID);
    // try_emplace keeps the first baseline through later changes. From {a}, unticking a records
    // {a} and leaves {}; ticking a again gives {a}, which equals the baseline, so the draft ends.
    albumDraftBaselines_.try_emplace(groupID,
                                     entry == selectedAlbumMembers_.end() ? std::set<std::string>{} : entry->second);
    if (selected) {
        selectedAlbumMembers_[groupID].insert(memberKey);
    } else if (entry != selectedAlbumMembers_.end()) {
        entry->second.erase(memberKey);
    }
    // Back where it started, the draft is gone. An absent entry never equals the baseline, which is a set.
    entry = selectedAlbumMembers_.find(groupID);
    if (entry != selectedAlbumMembers_.end() && entry->second == albumDraftBaselines_.at(groupID)) {
        albumDraftBaselines_.erase(groupID);
    }
}

void ReviewMemberSelection::draft(const std::string& groupID, std::set<std::string> selection) {
    // Replaces any earlier baseline, so a discard leaves the group with nothing ticked.
    albumDraftBaselines_[groupID] = {};
    selectedAlbumMembers_[groupID] = std::move(selection);
}

void ReviewMemberSelection::adopt(const std::string& groupID, std::set<std::string> selection) {
    selectedAlbumMembers_[groupID] = std::move(selection);
    albumDraftBaselines_.erase(groupID);
}

void ReviewMemberSelection::restorePersisted(const std::string& groupID, const std::set<std::string>& selection) {
    // An existing entry wins, even an empty one, so a late restore does not undo what was ticked
    // or unticked meanwhile.
    selectedAlbumMembers_.try_emplace(groupID, selection);
}

void ReviewMemberSelection::setOverrideReason(const std::string& groupID, std::optional<KeeperOverrideReason> reason) {
    if (reason) {
        overrideReasons_[groupID] = *reason;
    } else {
        overrideReasons_.erase(groupID);
    }
}

void ReviewMemberSelection::discard() {
    for (const auto& [groupID, baseline] : albumDraftBaselines_) selectedAlbumMembers_[groupID] = baseline;
    albumDraftBaselines_.clear();
    overrideReasons_.clear();
}

void ReviewMemberSelection::clear() {
    selectedAlbumMembers_.clear();
    albumDraftBaselines_.clear();
    overrideReasons_.clear();
}

}  // namespace lumasift
