/*
 * Holds the bound groups, the running decision task with its flag, which begin() sets and end() or
 * stop() takes back together, and a binding notice that may end in a cause line.
 */
#include "StoreCore/ReviewModel/ReviewDecisions.h"

namespace lumasift {

const BoundDecisionGroup* ReviewDecisions::group(const std::string& groupID) const {
    auto found = decisionGroups_.find(groupID);
    return found == decisionGroups_.end() ? nullptr : &found->second;
}

void ReviewDecisions::setBindingNotice(std::string_view notice, std::optional<std::string> cause) {
    decisionBindingNotice_ = std::string(notice);
    if (cause) *decisionBindingNotice_ += "\n" + *cause;
    bindingCause_ = std::move(cause);
}

void ReviewDecisions::replaceBindingCause(std::string cause) {
    if (!decisionBindingNotice_ || !bindingCause_) return;
    // The cause is the tail of the notice, so cutting its length keeps the text and the line
    // break: "A\nold" shrinks to "A\n" and then becomes "A\nnew".
    decisionBindingNotice_->resize(decisionBindingNotice_->size() - bindingCause_->size());
    *decisionBindingNotice_ += cause;
    bindingCause_ = std::move(cause);
}

void ReviewDecisions::end() {
    decisionSaveInProgress_ = false;
    decisionTask_ = concurrency::TaskHandle();
}

concurrency::TaskHandle ReviewDecisions::stop() {
    concurrency::TaskHandle stopped = std::move(decisionTask_);
    if (stopped) stopped.cancel();
    decisionTask_ = concurrency::TaskHandle();
    decisionSaveInProgress_ = false;
    return stopped;
}

}  // namespace lumasift
