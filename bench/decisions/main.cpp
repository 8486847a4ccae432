// Decision ledger benchmark: a library ledger (scope photosLibrary) with 1,000, 10,000 and 100,000 decided
// groups (or the counts given), a compacted history and two review sessions, one of them open. Each operation
// runs the store's whole road under its lock as the decision service takes it (read, check, change in the
// store's memory, replay, compact, encode, atomic replace) and is timed beside the bare cost of a file of the
// same size: read it, SHA-256 it and replace it through the atomic writer. Prints the median of five runs and
// the ledger's size per group; a ratio over 3 x the bare cost is marked "OVER GOAL".
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "bench/support/StoreBench.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/Hex.h"

using namespace lumasift;
namespace fs = std::filesystem;

namespace {

// The goal: each operation at most this many times the bare cost.
constexpr double kGoalRatio = 3;

// A record key as the ledger holds one: 64 hex digits of a keyed digest, spread like one.
std::string keyOf(std::size_t i) { return sha256DigestHex(std::to_string(i + 1)); }

void run(std::size_t groups, const fs::path& root) {
    const fs::path folder = root / ("ledger-" + std::to_string(groups));
    TrialDecisionStore store(folder, ReviewScope::photosLibrary);
    TrialLedger ledger = store.withLock([&] { return store.loadOrCreate(); });
    // Every group decided in a first session, then the first thousand changed again in a second, open one.
    // The changes are written as the ledger's own saves would make them, in their sessions' time order,
    // without asking each save for its session's latest time across the whole history.
    const std::string first = "AAAAAAAA-0000-4000-8000-000000000001";
    const std::string second = "AAAAAAAA-0000-4000-8000-000000000002";
    const auto decide = [&](std::size_t i, LocalReviewDecision decision, const std::string& session, LedgerDate at) {
        DecisionRecord& record = ledger.records[keyOf(i)];
        StoredDecisionChange change;
        change.id = newUuid();
        change.groupToken = keyOf(i);
        change.at = at;
        change.before = record.decision;
        change.after = decision;
        change.sessionID = session;
        record.decision = decision;
        ledger.history->push_back(std::move(change));
    };
    ledger.records.clear();
    ledger.reviewSessions = {{first, "Whole library", 1000, std::nullopt, std::nullopt}};
    ledger.history.emplace();
    for (std::size_t i = 0; i < groups; ++i) {
        decide(i, i % 3 ? LocalReviewDecision::keepBoth : LocalReviewDecision::reviewLater, first,
               1000 + static_cast<double>(i) / 1000);
    }
    ledger.reviewSessions->front().endedAt = 5'000'000;
    ledger.reviewSessions->push_back({second, "Second pass", 6'000'000, std::nullopt, std::nullopt});
    for (std::size_t i = 0; i < std::min<std::size_t>(groups, 1000); ++i) {
        decide(i,
               ledger.records[keyOf(i)].decision == LocalReviewDecision::keepBoth ? LocalReviewDecision::reviewLater
                                                                                  : LocalReviewDecision::keepBoth,
               second, 6'000'001);
    }
    store.withLock([&] { store.save(ledger, nullptr); });
    const auto bytes = fs::file_size(store.fileURL());

    // Each change goes the decision service's road: the store's shared ledger, changed and saved through
    // the store.
    const auto change = [&](const std::function<void(TrialLedger&)>& body) {
        store.withLock([&] {
            store.saveChange(
                store.loadShared(),
                [&](TrialLedger& l) {
                    body(l);
                    return true;
                },
                nullptr);
        });
    };
    std::size_t next = 0;
    const double save = bench::medianMilliseconds([&] {
        change([&](TrialLedger& l) {
            const std::string key = keyOf(next++ % groups);
            auto current = l.records[key].decision;
            l.recordChange(current == LocalReviewDecision::keepBoth ? LocalReviewDecision::reviewLater
                                                                    : LocalReviewDecision::keepBoth,
                           key, 6'000'002);
        });
    });
    const double undo = bench::medianMilliseconds([&] {
        change([&](TrialLedger& l) {
            // The newest change whose group still has a save to undo, as the screen asks for it.
            for (auto change = l.history->rbegin(); change != l.history->rend(); ++change) {
                if (std::optional<std::string> top = l.undoableChangeID(change->groupToken)) {
                    const std::string key = change->groupToken;
                    l.undoLastChange(key, *top, 6'000'003);
                    break;
                }
            }
        });
    });
    const double recovery = bench::medianMilliseconds([&] {
        change([&](TrialLedger& l) {
            const StoredDecisionChange latest = l.history->back();
            std::string source;
            for (const auto& change : *l.history) {
                if (change.groupToken == latest.groupToken && change.kind == LocalDecisionHistoryKind::save &&
                    change.after != l.records[latest.groupToken].decision) {
                    source = change.id;
                }
            }
            if (!source.empty()) l.recoverDecision(latest.groupToken, latest.id, source, 6'000'004);
        });
    });
    const fs::path bareTarget = folder / "bare.json";
    const double bare = bench::bareFileMilliseconds(store.fileURL(), folder, bareTarget,
                                                    TrialDecisionStore::kLibraryMaximumBytes,
                                                    [&](const std::string& text) { return sha256DigestHex(text).size(); });
    const auto mark = [&](double milliseconds) { return milliseconds / bare > kGoalRatio ? " OVER GOAL" : ""; };
    std::printf(
        "%8zu groups  %10ju bytes (%5.1f per group)  save %8.2f ms (%4.1fx%s)  undo %8.2f ms (%4.1fx%s)  "
        "recovery %8.2f ms (%4.1fx%s)  bare read+sha256+replace %8.2f ms\n",
        groups, static_cast<std::uintmax_t>(bytes), static_cast<double>(bytes) / static_cast<double>(groups), save,
        save / bare, mark(save), undo, undo / bare, mark(undo), recovery, recovery / bare, mark(recovery), bare);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::groupCounts(argc, argv, {1000, 10000, 100000});
    const fs::path root = fs::canonical(fs::temp_directory_path()) / ("bench-decisions-" + std::to_string(::getpid()));
    for (std::size_t groups : counts) run(groups, root);
    fs::remove_all(root);
    return 0;
}
