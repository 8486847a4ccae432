#pragma once
// The recovery fixture checks: the resumable synthetic scan of 1000 slots followed across processes that
// share nothing in memory. Each process runs one phase over the profile folder Application Support/
// "LumasiftReviewFixtures/RecoveryProcessQA-v1" ("Journal", "Results", "expected-selection.json"), checks
// what it finds and prints one compact JSON line with sorted keys: prepare begins the run and records its
// identity; an advance resumes it, records 250 slots and pauses (or records 100 slots and ends the process
// with status 0 without any clean-up); resume-then-cancel resumes it through a review model and cancels it
// once it moved; the final resume completes it, publishes it and reopens it display-only.
//
// Thread rules: prepare, advanceProcess and the journal's operations wait on its store locks, so they run on
// any thread but the main thread (the entry runs them on a worker). The model phases are main-thread tasks
// of the context given; they read the journal on its pool.
// Errors: the first failed check ends the phase with Failure<ReviewUIFixtureError>(checkFailed) and its
// message; the journal's, store's, file system's and JSON errors end it unchanged. A failed phase prints
// nothing and leaves on disk whatever it had written.
#include <filesystem>
#include <memory>
#include <ostream>

#include "Lumasift_Direct/QA/QAPhaseOptions.h"
#include "platform/concurrency/MainTask.h"
#include "platform/core/CanonicalJson.h"
#include "StoreCore/Recovery/SyntheticRecoveryJournal.h"

namespace lumasift::qa {

class RecoveryFixtureChecks {
public:
    RecoveryFixtureChecks() = delete;

    static constexpr const char* kProfile = "RecoveryProcessQA-v1";
    static constexpr const char* kExpectedSelectionFile = "expected-selection.json";
    static constexpr std::int64_t kSelectionCount = 1000;
    static constexpr std::int64_t kAdvanceStep = 250;
    static constexpr std::int64_t kInterruptedStep = 100;
    static constexpr std::int64_t kPublishedResources = 942;

    // Application Support, "LumasiftReviewFixtures/RecoveryProcessQA-v1"; creates nothing.
    static std::filesystem::path root();
    // A new journal on root/"Journal".
    static std::unique_ptr<SyntheticRecoveryJournal> journal();

    // Begins a run of 1000 slots, records its identity in "expected-selection.json", prints its summary.
    static void prepare(std::ostream& out = std::cout);
    // Resumes the run and records 250 slots, then pauses and prints; with interrupt, records 100 slots,
    // prints with "interruptedBeforeCleanup" and ends the process with status 0 at once.
    static void advanceProcess(bool interrupt, std::ostream& out = std::cout);
    static concurrency::MainTask<void> resumeThenCancel(concurrency::TaskContext context, QAPhaseOptions options = {});
    static concurrency::MainTask<void> finalResume(concurrency::TaskContext context, QAPhaseOptions options = {});

    // checkFailed "selection identity unchanged across processes" unless "expected-selection.json" is a
    // non-empty object of strings naming the checkpoint's run and fingerprint.
    static void checkExpectedSelection(const SyntheticCheckpoint& checkpoint);
    // The eleven common keys of the checkpoint merged with phaseKeys (which win), compact with sorted
    // keys, then a line feed.
    static void printSummary(const SyntheticCheckpoint& checkpoint, const json::Json& phaseKeys, std::ostream& out);
};

}  // namespace lumasift::qa
