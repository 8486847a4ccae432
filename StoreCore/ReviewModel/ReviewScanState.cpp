/*
 * Keeps the progress and outcome of a scan and the checkpoint a later one may resume from. A
 * worker's readRecovery carries a failure back as a value, which applyRecovery turns into a notice
 * on the main thread. From begin to complete the progress only rises.
 */
#include "StoreCore/ReviewModel/ReviewScanState.h"

#include <algorithm>
#include <utility>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

ReviewScanState::RecoveryRead ReviewScanState::readRecovery(PreviewScanClient& client) {
    RecoveryRead read;
    try {
        read.checkpoint = client.loadRecoveryCheckpoint();
    } catch (...) {
        rethrowProgrammingError();
        read.failure = std::current_exception();
    }
    return read;
}

void ReviewScanState::applyRecovery(RecoveryRead read) {
    if (read.failure) {
        recovery_.reset();
        recoveryNotice_ = withCauseLine(kRecoveryUnopenedNotice, storeCauseLine(read.failure));
    } else {
        recovery_ = std::move(read.checkpoint);
        recoveryNotice_.reset();
    }
}

void ReviewScanState::begin(bool resume) {
    scanRefusal_.reset();
    coverage_.reset();
    completedAt_.reset();
    progress_ = 0;
    if (resume && recovery_ && recovery_->selectionCount > 0) {
        // Resumed work fills the first 0.85 of the bar: a cursor at 50 of 200 starts at 0.2125.
        // The count check above prevents a division by zero.
        progress_ = static_cast<double>(recovery_->cursor) / static_cast<double>(recovery_->selectionCount) * 0.85;
    }
    ++scansStarted_;
}

void ReviewScanState::stopTask() {
    if (task_) {
        task_.cancel();
        // Cancelling does not wait for the task to end, so its handle must outlive the reset of
        // task_ below.
        cancelledScans_.push_back(task_);
    }
    task_ = concurrency::TaskHandle();
}

double ReviewScanState::raiseProgress(double value) {
    const double old = progress_;
    progress_ = std::max(progress_, std::clamp(value, 0.0, 1.0));
    return old;
}

void ReviewScanState::complete(ScanCoverage coverage, double completedAt) {
    coverage_ = std::move(coverage);
    completedAt_ = completedAt;
    progress_ = 1.0;
}

}  // namespace lumasift
