#pragma once
// The review model tests' shared fixture: a scan client the test answers by hand, the manual main thread,
// stores in a temporary folder and a small report of 17 groups.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Log.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "tests/storecore_catalog/CatalogFixture.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/TempFolder.h"
#include "tests/support/WatchedExecutor.h"

namespace lumasift {
namespace testing {

using concurrency::MainTask;
using concurrency::TaskContext;

// A scan client whose every scan waits on its worker until the test answers it, so late answers and
// cancellation happen exactly where the test puts them. Cancellation is ignored unless asked for: a
// client that finishes anyway is what the model must cope with.
class FakeScanClient final : public PreviewScanClient {
public:
    struct Call {
        bool resume = false;
        FixtureScenario scenario = FixtureScenario::matches;
        Progress progress;
        bool answered = false;
        std::optional<PreviewReport> report;
        std::exception_ptr error;
        std::thread::id worker;  // the thread the scan waits on, which posts the scan task's resumption
    };

    PreviewReport scan(FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel) override {
        return wait(false, scenario, progress, cancel);
    }
    PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel) override {
        return wait(true, FixtureScenario::largeResumable, progress, cancel);
    }
    ScanCoverage coverage(const PreviewReport&, FixtureScenario) const override {
        return scanCoverage.value_or(smallCoverage());
    }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nativeCatalog; }
    void releaseCatalog() override { ++releases; }
    std::optional<SyntheticCheckpoint> loadRecoveryCheckpoint() override {
        if (checkpointFails) throw std::runtime_error("journal unreadable");
        // A journal read takes the journal's store lock, as a real client's does.
        if (checkpointTakesJournalLock) std::lock_guard lock(journalLock_);
        return checkpoint;
    }
    void publish(const SavedReviewResult& result, ReviewResultStore& store) override {
        if (publishFails) throw std::runtime_error("disk full");
        // An incomplete publication has stored the result; every other journal error stored nothing.
        if (publishRecoveryError && *publishRecoveryError != ScanRecoveryError::publicationIncomplete) {
            throw Failure<ScanRecoveryError>(*publishRecoveryError);
        }
        PreviewScanClient::publish(result, store);
        if (publishRecoveryError) throw Failure<ScanRecoveryError>(*publishRecoveryError);
    }

    std::shared_ptr<Call> waitForCall() {
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !pending_.empty(); })) {
            throw std::runtime_error("the client was not called");
        }
        auto call = pending_.front();
        pending_.pop_front();
        return call;
    }
    void answer(const std::shared_ptr<Call>& call, std::optional<PreviewReport> report, std::exception_ptr error = {}) {
        std::lock_guard lock(mutex_);
        call->report = std::move(report);
        call->error = error;
        call->answered = true;
        changed_.notify_all();
    }

    std::shared_ptr<NativeReviewCatalog> nativeCatalog;
    std::optional<ScanCoverage> scanCoverage;
    std::optional<SyntheticCheckpoint> checkpoint;
    bool checkpointFails = false;
    bool checkpointTakesJournalLock = false;
    bool publishFails = false;
    std::optional<ScanRecoveryError> publishRecoveryError;
    bool honourCancellation = false;
    int releases = 0;

    // Ends every scan that waits for an answer, and every later one, with a cancellation: a test that
    // stopped before answering its scan leaves no worker waiting for good, so its models drain at once.
    void abandonCalls() {
        std::lock_guard lock(mutex_);
        abandoned_ = true;
        changed_.notify_all();
    }

private:
    PreviewReport wait(bool resume, FixtureScenario scenario, const Progress& progress,
                       concurrency::CancellationToken cancel) {
        std::unique_lock lock(mutex_);
        auto call = std::make_shared<Call>();
        call->resume = resume;
        call->scenario = scenario;
        call->progress = progress;
        call->worker = std::this_thread::get_id();
        pending_.push_back(call);
        changed_.notify_all();
        if (honourCancellation) {
            changed_.wait(lock, cancel, [&] { return call->answered || abandoned_; });
        } else {
            changed_.wait(lock, [&] { return call->answered || abandoned_; });
        }
        if (!call->answered) throw CancellationError();
        if (call->error) std::rethrow_exception(call->error);
        return *call->report;
    }

    std::mutex mutex_;
    concurrency::StoreMutex journalLock_{"recovery journal"};
    std::condition_variable_any changed_;
    std::deque<std::shared_ptr<Call>> pending_;
    bool abandoned_ = false;
};

inline std::vector<std::string> gLog;
inline void captureLog(std::string_view, log::Level, std::string_view message) { gLog.emplace_back(message); }

class ReviewModelTest : public ::testing::Test {
protected:
    void SetUp() override {
        gLog.clear();
        log::setSinkForTesting(&captureLog);
    }
    void TearDown() override {
        // Every model ends drained, so no task outlives the executor; a scan the test left unanswered (it
        // failed early) ends first, so the drain waits for no answer that never comes.
        client_->abandonCalls();
        for (auto& model : models_) drain(model);
        log::setSinkForTesting(nullptr);
    }

    std::shared_ptr<ReviewResultStore> resultStore(ReviewScope scope = ReviewScope::synthetic) {
        return std::make_shared<ReviewResultStore>(folder_.path() / "Results", scope);
    }
    std::shared_ptr<TrialDecisionStore> decisionStore(ReviewScope scope = ReviewScope::synthetic) {
        return std::make_shared<TrialDecisionStore>(folder_.path() / "Trial", scope);
    }
    std::shared_ptr<ReviewModel> makeModel(std::shared_ptr<ReviewResultStore> store,
                                           ReviewScope scope = ReviewScope::synthetic,
                                           std::shared_ptr<TrialDecisionStore> decisions = nullptr) {
        auto model = lumasift::testing::makeReviewModel(executor_, TaskContext(executor_), client_, std::move(store),
                                                        scope, std::move(decisions));
        models_.push_back(model);
        return model;
    }
    // Answers the call and runs the main thread until the scan task has taken the answer; a synthetic
    // result, bound and saved on workers right after it arrives, until that is done too, and until the
    // recovery checkpoint read after the scan and the album queue's first totals read have ended.
    void answer(const std::shared_ptr<FakeScanClient::Call>& call, std::optional<PreviewReport> report,
                std::exception_ptr error = {}) {
        const std::size_t before = executor_.posts();
        client_->answer(call, std::move(report), error);
        ASSERT_TRUE(executor_.waitForPostFrom(call->worker, before));
        executor_.drain();
        ASSERT_TRUE(executor_.runUntil([&] {
            return std::ranges::none_of(models_, [](const std::shared_ptr<ReviewModel>& model) {
                if (model->isShutdown()) return false;
                const bool binding = model->scope() == ReviewScope::synthetic &&
                                     model->phase() != ReviewPhase::scanning() && model->scanTaskInProgress();
                return binding || !model->recoverySettled() || !model->albumTotalsSettled();
            });
        }));
    }
    // Runs the main thread until the model's navigation saves are written.
    void settleNavigation(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(executor_.runUntil([&] { return !model->navigationSaveInProgress(); }));
    }
    void drain(const std::shared_ptr<ReviewModel>& model) {
        MainTask<void> drained = model->drain();
        ASSERT_TRUE(executor_.runUntil([&] { return drained.done(); }));
    }

    TempFolder folder_;
    WatchedExecutor executor_;
    std::shared_ptr<FakeScanClient> client_ = std::make_shared<FakeScanClient>();
    std::vector<std::shared_ptr<ReviewModel>> models_;
};

// 16 exact groups and one similar group, 17 in all. The first exact group has 16 members, the similar
// group 17; every other group has two. Group i has the id of 64 hex digits spelling i + 1.
inline PreviewReport seventeenGroups() {
    auto members = [](int group, int count) {
        std::vector<PreviewMember> list;
        for (int m = 1; m <= count; ++m) {
            const std::string suffix = std::to_string(group) + "-" + std::to_string(m);
            list.push_back(testing::exactMember("A" + suffix, "R" + suffix, 100));
        }
        return list;
    };
    PreviewReport report;
    for (int g = 0; g < 17; ++g) {
        PreviewGroup group;
        char id[65];
        std::snprintf(id, sizeof id, "%064x", g + 1);
        group.sha256 = id;
        group.matchScope = std::string(g < 16 ? kExactMatchScope : kSimilarMatchScope);
        group.members = members(g, g == 0 ? 16 : g == 16 ? 17 : 2);
        if (g < 16) {
            report.exactResourceGroups.push_back(group);
        } else {
            report.similarGroups = std::vector<PreviewGroup>{group};
        }
    }
    return report;
}

inline std::vector<std::string> groupIDs(const std::vector<PreviewGroup>& groups) {
    std::vector<std::string> ids;
    for (const PreviewGroup& group : groups) ids.push_back(group.id());
    return ids;
}

inline std::vector<std::string> memberIDs(const std::vector<PreviewMember>& members) {
    std::vector<std::string> ids;
    for (const PreviewMember& member : members) ids.push_back(member.id());
    return ids;
}
}  // namespace testing
}  // namespace lumasift
