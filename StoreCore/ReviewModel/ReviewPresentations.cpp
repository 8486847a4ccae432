#include "StoreCore/ReviewModel/ReviewPresentations.h"

#include <set>
#include <utility>

namespace lumasift {

using concurrency::TaskHandle;

std::vector<ReviewPresentations::PresentationRequest> ReviewPresentations::keepWanted(
    std::vector<PresentationRequest> wanted) {
    std::set<std::string> keys;
    for (const PresentationRequest& request : wanted) keys.insert(request.member.id());
    // What is still on screen stays as it is; the rest leaves with its card.
    std::erase_if(presentations_, [&](const auto& entry) { return keys.count(entry.first) == 0; });
    std::erase_if(wanted,
                  [&](const PresentationRequest& request) { return presentations_.count(request.member.id()) != 0; });
    return wanted;
}

TaskHandle ReviewPresentations::stopLoad() {
    ++presentationGeneration_;
    TaskHandle stopped = std::exchange(presentationTask_, TaskHandle());
    if (!stopped) return stopped;
    stopped.cancel();
    // Loads cancelled by page flips end soon; only the ones still running are kept for the drain.
    std::erase_if(stoppedPresentations_, [](const TaskHandle& handle) { return handle.done(); });
    if (!stopped.done()) stoppedPresentations_.push_back(stopped);
    return stopped;
}

}  // namespace lumasift
