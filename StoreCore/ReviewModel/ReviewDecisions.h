#pragma once
// The review model's decisions: the bound groups of the shown result, whether its decision index is
// available, the running decision task with its flag, and the message and binding notice the decision
// steps publish.
//
// Thread rules: main thread only, as its model. The decision task runs a decision change, a member-selection
// change or a session start or end, and the model's result, restore and shutdown steps install the bound
// groups beside the drafts, so the model reaches this state directly; what touches it alone lives here.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/concurrency/MainTask.h"
#include "StoreCore/Decisions/DecisionBindingRecords.h"

namespace lumasift {

class ReviewModel;

class ReviewDecisions {
public:
    using BoundGroups = std::map<std::string, BoundDecisionGroup>;

    ReviewDecisions() = default;
    ReviewDecisions(const ReviewDecisions&) = delete;
    ReviewDecisions& operator=(const ReviewDecisions&) = delete;

    const BoundGroups& groups() const { return decisionGroups_; }
    // The bound group of the id; null when the result has none.
    const BoundDecisionGroup* group(const std::string& groupID) const;
    bool bound(const std::string& groupID) const { return decisionGroups_.contains(groupID); }
    bool indexAvailable() const { return decisionIndexAvailable_; }
    const std::optional<std::string>& message() const { return decisionMessage_; }
    const std::optional<std::string>& bindingNotice() const { return decisionBindingNotice_; }
    // The decision task runs: every other decision, album and settings action waits for it.
    bool inProgress() const { return decisionSaveInProgress_; }

    // Marks a change running, then starts its task with start(), which returns the task's handle: the task
    // starts at once and finds the change running. Returns the handle.
    template <typename Start>
    concurrency::TaskHandle begin(Start&& start) {
        decisionSaveInProgress_ = true;
        decisionTask_ = std::forward<Start>(start)();
        return decisionTask_;
    }
    // The running change ended.
    void end();
    // Cancels the running change and marks none running; returns its task, cancelled, for the drain to
    // await (empty when none ran).
    concurrency::TaskHandle stop();

    void setMessage(std::string_view message) { decisionMessage_ = std::string(message); }
    void clearMessage() { decisionMessage_.reset(); }
    // The notice, with the cause line it carries under it (kept apart too, for the refusals it explains).
    void setBindingNotice(std::string_view notice, std::optional<std::string> cause = std::nullopt);
    // The notice stays with another cause line under it, where it carries one.
    void replaceBindingCause(std::string cause);
    void clearBindingNotice() {
        decisionBindingNotice_.reset();
        bindingCause_.reset();
    }
    // Why the result has no usable binding, when the binding notice names a cause.
    const std::optional<std::string>& bindingCause() const { return bindingCause_; }
    void setGroups(BoundGroups groups) { decisionGroups_ = std::move(groups); }
    void clearGroups() { decisionGroups_.clear(); }
    // Takes the bound groups out (a whole library's are freed on a worker), leaving none.
    BoundGroups takeGroups() { return std::exchange(decisionGroups_, {}); }
    void setIndexAvailable(bool available) { decisionIndexAvailable_ = available; }

private:
    // The model's task lists, shutdown and drain hold the task.
    friend class ReviewModel;

    BoundGroups decisionGroups_;
    bool decisionIndexAvailable_ = false;
    std::optional<std::string> decisionBindingNotice_;
    std::optional<std::string> bindingCause_;
    std::optional<std::string> decisionMessage_;
    // The running decision change, member-selection change or session start or end, and its flag, which
    // stays set from the change's start to its end.
    concurrency::TaskHandle decisionTask_;
    bool decisionSaveInProgress_ = false;
};

}  // namespace lumasift
