/*
 * Each change is stored first and announced second, so a listener that reads the model back sees
 * the new state; setting an equal value announces nothing, which lets the window write values back
 * without a loop.
 */
#include "Lumasift_Direct/IsolatedQA/ReadOnlyQAModel.h"

#include <utility>

namespace lumasift {

void ReadOnlyQAModel::setSession(std::shared_ptr<CustomerReviewSession> session) {
    // Compares identity, not content: another session object always counts as a change.
    if (session_ == session) return;
    session_ = std::move(session);
    changed_.notify();
}

void ReadOnlyQAModel::setSystemLibraryReviewed(bool reviewed) {
    if (systemLibraryReviewed_ == reviewed) return;
    systemLibraryReviewed_ = reviewed;
    changed_.notify();
}

void ReadOnlyQAModel::setNoCloudReviewed(bool reviewed) {
    if (noCloudReviewed_ == reviewed) return;
    noCloudReviewed_ = reviewed;
    changed_.notify();
}

void ReadOnlyQAModel::prepare() {
    // Whatever the confirmations say, nothing is prepared: this build has no isolated runtime.
    if (message_ == kBlockedMessage) return;
    message_ = kBlockedMessage;
    changed_.notify();
}

}  // namespace lumasift
