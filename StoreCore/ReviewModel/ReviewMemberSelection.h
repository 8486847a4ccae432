#pragma once
// The review model's member selection: for each "Review later" group, the members ticked for the review
// album, the selection before its first unsaved change (its baseline, kept only while the two differ) and
// the keeper override reason the group screen chose.
//
// Thread rules: main thread only, as its model. The model's selection and album tasks write the queue on
// workers with a copy of a group's selection and publish what the queue holds afterwards through the
// methods here; nothing else reaches this state.
#include <map>
#include <optional>
#include <set>
#include <string>

#include "StoreCore/Review/ProtectionReview.h"

namespace lumasift {

class ReviewMemberSelection {
public:
    // Member keys ("assetID|resourceID") by group id.
    using Selections = std::map<std::string, std::set<std::string>>;
    using OverrideReasons = std::map<std::string, KeeperOverrideReason>;

    ReviewMemberSelection() = default;
    ReviewMemberSelection(const ReviewMemberSelection&) = delete;
    ReviewMemberSelection& operator=(const ReviewMemberSelection&) = delete;

    const Selections& selections() const { return selectedAlbumMembers_; }
    const Selections& baselines() const { return albumDraftBaselines_; }
    const OverrideReasons& overrideReasons() const { return overrideReasons_; }
    // The group's selection; null when it has none.
    const std::set<std::string>* selection(const std::string& groupID) const;
    std::optional<KeeperOverrideReason> overrideReason(const std::string& groupID) const;
    // Some group's selection differs from its baseline.
    bool hasDrafts() const { return !albumDraftBaselines_.empty(); }

    // Ticks or unticks the member, recording the baseline before the group's first unsaved change and
    // dropping it once the selection is back to it.
    void setMember(const std::string& groupID, const std::string& memberKey, bool selected);
    // An automatic draft: the selection, against an empty baseline.
    void draft(const std::string& groupID, std::set<std::string> selection);
    // What the queue holds for the group after an undo or a recovery: the selection, with no draft.
    void adopt(const std::string& groupID, std::set<std::string> selection);
    // The queue confirmed the group's selection: it is no longer a draft.
    void confirmSaved(const std::string& groupID) { albumDraftBaselines_.erase(groupID); }
    // The group's persisted selection, unless it has one already.
    void restorePersisted(const std::string& groupID, const std::set<std::string>& selection);
    // None removes the group's reason.
    void setOverrideReason(const std::string& groupID, std::optional<KeeperOverrideReason> reason);
    // Puts every drafted selection back to its baseline and drops the override reasons.
    void discard();
    // Drops every selection, baseline and reason (a new scan).
    void clear();

private:
    Selections selectedAlbumMembers_;
    Selections albumDraftBaselines_;
    OverrideReasons overrideReasons_;
};

}  // namespace lumasift
