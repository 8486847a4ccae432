#pragma once
// The isolated read-only QA window's state. In this build the mode's runtime is disabled: the model holds
// the operator's two confirmations and the window's message, and its Prepare action only records that
// preparation is blocked. Nothing here reads the photo library, asks for access, registers an observer or
// builds an isolated source, client, album provider or review session. The review session it may hold is
// one given to it; while it holds one, the window shows that session's review screen.
//
// Thread rules: main thread only. Errors: none.
#include <memory>
#include <string>

#include "platform/core/ChangeSignal.h"

namespace lumasift {

class CustomerReviewSession;

class ReadOnlyQAModel {
public:
    const std::shared_ptr<CustomerReviewSession>& session() const { return session_; }
    // Replaces the session held (none: the panel again).
    void setSession(std::shared_ptr<CustomerReviewSession> session);

    static constexpr char kDisabledMessage[] =
        "Runtime disabled. This build cannot access Photos, request permission or register observers.";
    static constexpr char kBlockedMessage[] =
        "QA preparation blocked. No fallback, automatic permission request or scan occurred.";

    const std::string& message() const { return message_; }
    // "I reviewed … as the System Photo Library with only six synthetic assets".
    bool systemLibraryReviewed() const { return systemLibraryReviewed_; }
    // "I reviewed that this test user has no Apple Account/iCloud Photos".
    bool noCloudReviewed() const { return noCloudReviewed_; }
    void setSystemLibraryReviewed(bool reviewed);
    void setNoCloudReviewed(bool reviewed);

    // Reads both confirmations, whose values change nothing, and sets the blocked message. No permission
    // request, no fallback to another library, no scan.
    void prepare();

    // Announces each change of the session, the message or a confirmation.
    ChangeSignal& changed() { return changed_; }

private:
    std::shared_ptr<CustomerReviewSession> session_;
    std::string message_ = kDisabledMessage;
    bool systemLibraryReviewed_ = false;
    bool noCloudReviewed_ = false;
    ChangeSignal changed_;
};

}  // namespace lumasift
