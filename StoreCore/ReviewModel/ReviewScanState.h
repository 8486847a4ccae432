#pragma once
// The review model's running scan: its task and the cancelled ones the drain still awaits, its progress,
// the coverage and completion time of the result it finished, how many scans were started, the notice of
// a scan the client refused, whether a start waits on a session close, where scans take their activity,
// and the client's recovery checkpoint with its notice and its coalesced read.
//
// Thread rules: main thread only, as its model, except readRecovery, which runs on a worker with the client
// it is given: the recovery journal's lock is waited for there. The scan, the recovery read and the
// shutdown are the model's tasks and check its generation, so the model's steps reach this state directly;
// what touches it alone lives here.
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/power/Activity.h"
#include "StoreCore/Review/SyntheticCheckpoint.h"
#include "StoreCore/ReviewModel/CoalescedRead.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "StoreCore/SavedReview/ScanCoverage.h"

namespace lumasift {

class ReviewModel;

class ReviewScanState {
public:
    // The client's recovery checkpoint as a worker read it, or why it could not be read.
    struct RecoveryRead {
        std::optional<SyntheticCheckpoint> checkpoint;
        std::exception_ptr failure;
    };

    ReviewScanState() = default;
    ReviewScanState(const ReviewScanState&) = delete;
    ReviewScanState& operator=(const ReviewScanState&) = delete;

    double progress() const { return progress_; }
    const std::optional<ScanCoverage>& coverage() const { return coverage_; }
    const std::optional<double>& completedAt() const { return completedAt_; }
    std::int64_t scansStarted() const { return scansStarted_; }
    // The notice of a scan the client refused (ScanRefusedError), shown as the failed phase's status.
    const std::optional<std::string>& refusal() const { return scanRefusal_; }
    bool startPending() const { return scanStartPending_; }
    const std::shared_ptr<power::ActivityProvider>& activities() const { return activities_; }
    void setActivities(std::shared_ptr<power::ActivityProvider> provider) { activities_ = std::move(provider); }
    const std::optional<SyntheticCheckpoint>& recovery() const { return recovery_; }
    const std::optional<std::string>& recoveryNotice() const { return recoveryNotice_; }
    // The checkpoint read holds an unfinished selection, and nothing stood in the way of reading it.
    bool resumable() const { return recovery_ && recovery_->isUnfinished() && !recoveryNotice_; }
    // No recovery checkpoint read is due or running.
    bool recoverySettled() const { return recoveryRead_.settled(); }
    // The scan task has not ended: it still scans, or it saves the result it finished.
    bool taskInProgress() const { return task_ && !task_.done(); }

    // On a worker: the client's checkpoint, or why it could not be read.
    static RecoveryRead readRecovery(PreviewScanClient& client);
    // Publishes what a read found: the checkpoint, or none with the unopened notice.
    void applyRecovery(RecoveryRead read);
    // A new scan begins: drops the refusal and the finished result's coverage and time, counts the scan and
    // starts its progress at 0, or for a resume where the checkpoint's cursor stands.
    void begin(bool resume);
    // Cancels the running scan task, if any, and keeps it for the drain; the task is then empty.
    void stopTask();
    // Raises the progress to value, clamped to [0, 1]; never lowers it. Returns the progress before.
    double raiseProgress(double value);
    // The scan finished with this coverage at this time.
    void complete(ScanCoverage coverage, double completedAt);

private:
    // The model's scan, recovery and shutdown steps hold the tasks.
    friend class ReviewModel;

    // The running scan, and the ones a new start or a cancel stopped that the drain still awaits.
    concurrency::TaskHandle task_;
    std::vector<concurrency::TaskHandle> cancelledScans_;
    double progress_ = 0;
    std::optional<ScanCoverage> coverage_;
    std::optional<double> completedAt_;
    std::int64_t scansStarted_ = 0;
    std::optional<std::string> scanRefusal_;
    // A start was accepted and waits for the open review session to be closed on a worker.
    bool scanStartPending_ = false;
    std::shared_ptr<power::ActivityProvider> activities_ = power::systemActivities();
    std::optional<SyntheticCheckpoint> recovery_;
    std::optional<std::string> recoveryNotice_;
    CoalescedRead recoveryRead_;
};

}  // namespace lumasift
