#include "StoreCore/ReviewModel/ReviewDecisions.h"

namespace lumasift {

const BoundDecisionGroup* ReviewDecisions::group(const std::string& groupID) const {
    auto found = decisionGroups_.find(groupID);
    return found == decisionGroups_.end() ? nullptr : &found->second;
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
