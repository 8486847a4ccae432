// Album queue benchmark: a whole-library queue (scope photosLibrary) with 1,000, 10,000, 25,000 and 100,000
// queued groups of three members (or the counts given), each with two recorded selection changes. Times a
// first read by a new store (and its peak memory, in a child process), a read, one selection change, the
// queue's part of one prepare and of one send of a one-batch operation (its lookups, read as
// authenticated, and its three writes: creating, the reserved album with adding, completed), each through
// the store's locks, beside the bare cost of a file of the same size: read it, HMAC it and replace it
// through the atomic writer. Prints the median of five runs, the queue file's size, and "OVER GOAL" beside
// a step over three times the bare cost or a queue that fails.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/support/StoreBench.h"
#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Shared/Hex.h"

using namespace lumasift;
namespace fs = std::filesystem;

namespace {

std::string hexOf(std::size_t i) {
    char buffer[65];
    std::snprintf(buffer, sizeof buffer, "%064zx", i + 1);
    return buffer;
}

// Group i's three members, the selected one given by `sent`.
std::vector<AlbumQueueMember> membersOf(std::size_t i, int sent) {
    std::vector<AlbumQueueMember> out;
    for (int m = 0; m < 3; ++m) {
        AlbumQueueMember member;
        member.source = {"ASSET-" + std::to_string(i) + "-" + std::to_string(m) + "/L0/001", "original-photo-0",
                         hexOf(i * 3 + m), 2'000'000 + m, "revision-" + std::to_string(i)};
        member.assetToken = hexOf(i * 7 + m);
        member.resourceToken = hexOf(i * 11 + m);
        member.sendToAlbum = m == sent;
        out.push_back(member);
    }
    return out;
}

// The peak memory of a first read by a new store, in a child process of its own: the rise of its peak
// resident set (reset through /proc/self/clear_refs) over its resident set before the read, in MiB; and
// whether the read succeeded.
std::pair<double, bool> firstReadPeak(const fs::path& folder) {
    int channel[2];
    if (::pipe(channel) != 0) return {0, false};
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        ::malloc_trim(0);
        { std::ofstream("/proc/self/clear_refs") << "5"; }
        const long baseline = bench::statusKiB("VmRSS");
        double peak = -1;
        try {
            AlbumQueueStore fresh(folder, ReviewScope::photosLibrary, "local-photos-library-v1");
            (void)fresh.read([](const AlbumQueueState& state, const Bytes&) { return state.groups.size(); });
            peak = static_cast<double>(bench::statusKiB("VmHWM") - baseline) / 1024.0;
        } catch (...) {
        }
        (void)!::write(channel[1], &peak, sizeof peak);
        ::_exit(0);
    }
    ::close(channel[1]);
    double peak = -1;
    const bool got = ::read(channel[0], &peak, sizeof peak) == static_cast<ssize_t>(sizeof peak);
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return {got && peak >= 0 ? peak : 0, got && peak >= 0};
}

// "OVER GOAL" when a step costs more than three times the bare cost.
const char* verdict(double ms, double bare) { return ms > 3 * bare ? "  OVER GOAL" : ""; }

void run(std::size_t groups, const fs::path& root) {
    const fs::path folder = root / ("queue-" + std::to_string(groups));
    AlbumQueueStore store(folder, ReviewScope::photosLibrary, "local-photos-library-v1");
    store.mutate([&](AlbumQueueState& state, const Bytes&) {
        // Appended directly: upserting each group would look it up among all earlier ones.
        for (std::size_t i = 0; i < groups; ++i) {
            const AlbumQueuedGroup first{newUuid(), hexOf(i), membersOf(i, 0)};
            const AlbumQueuedGroup second{newUuid(), hexOf(i), membersOf(i, 1)};
            state.recordSelectionChange(nullptr, first, 1000);
            state.recordSelectionChange(&first, second, 1001);
            state.groups.push_back(second);
        }
    });
    const auto bytes = fs::file_size(store.fileURL());

    // A store of another instance reads the file afresh, as a new session does.
    const double coldRead = bench::medianMilliseconds([&] {
        AlbumQueueStore fresh(folder, ReviewScope::photosLibrary, "local-photos-library-v1");
        (void)fresh.queuedGroups();
    });
    const auto [firstReadPeakMiB, firstReadOk] = firstReadPeak(folder);
    const double read = bench::medianMilliseconds([&] { (void)store.queuedGroups(); });
    std::size_t next = 0;
    const double change = bench::medianMilliseconds([&] {
        const std::size_t i = next++ % groups;
        store.mutate([&](AlbumQueueState& state, const Bytes&) {
            state.upsertGroup(hexOf(i), membersOf(i, 2), std::nullopt, std::nullopt, 2000);
        });
    });

    // The queue's part of preparing one group's operation: look the group up, fingerprint it, append the
    // operation (the decision check and the library are not part of the queue's cost).
    std::vector<std::string> prepared;
    const double prepare = bench::medianMilliseconds([&] {
        const std::size_t i = next++ % groups;
        (void)store.read([&](const AlbumQueueState& state, const Bytes&) {
            return std::count_if(state.groups.begin(), state.groups.end(),
                                 [&](const AlbumQueuedGroup& each) { return each.groupToken == hexOf(i); });
        });
        prepared.push_back(store.mutateOperations(
            [&](std::vector<AlbumOperation>& operations, const AlbumQueueState& state, const Bytes& key) {
                AlbumQueuedGroup group;
                for (const AlbumQueuedGroup& each : state.groups) {
                    if (each.groupToken == hexOf(i)) group = each;
                }
                AlbumOperation operation;
                operation.id = newUuid();
                operation.fingerprint =
                    AlbumQueueInput{{group}, AlbumDestination::newAlbum("Review"), state.libraryContext}.fingerprint(key);
                operation.groupIDs = {group.id};
                operation.destination = AlbumDestination::newAlbum("Review");
                operations.push_back(operation);
                return operation.id;
            }));
    });

    // The queue's part of sending a one-batch operation, as the workflow makes it: the execution lease, the
    // lookups of the operation before and between the library calls, and the phase writes (creating, the
    // reserved album, adding, completed).
    std::size_t sent = 0;
    const double send = bench::medianMilliseconds([&] {
        const std::string id = prepared.at(sent++ % prepared.size());
        const auto lease = store.acquireExecutionLease();
        // A lookup reads the queue as authenticated, without a copy, as the workflow's do.
        const auto lookup = [&] {
            store.read([&](const AlbumQueueState& state, const Bytes&) {
                for (const AlbumOperation& operation : state.operations) {
                    if (operation.id == id) return state.operationWithGroups(operation).has_value();
                }
                return false;
            });
        };
        const auto write = [&](AlbumOperationPhase phase, std::optional<std::string> collection) {
            lookup();
            store.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
                setOperationPhase(operations, phase, id);
                for (AlbumOperation& operation : operations) {
                    if (operation.id == id && collection) operation.collectionID = collection;
                }
            });
        };
        for (int i = 0; i < 4; ++i) lookup();
        write(AlbumOperationPhase::creating, std::nullopt);
        // The reservation is written from inside the library's change, without a lookup first, and moves the
        // operation on to adding in the same write.
        store.mutateOperations([&](std::vector<AlbumOperation>& operations, const AlbumQueueState&, const Bytes&) {
            for (AlbumOperation& operation : operations) {
                if (operation.id == id) operation.collectionID = "album-" + id;
            }
            setOperationPhase(operations, AlbumOperationPhase::adding, id);
        });
        for (int i = 0; i < 3; ++i) lookup();
        // Adding before the batch finds the phase already there and writes nothing.
        write(AlbumOperationPhase::adding, std::nullopt);
        write(AlbumOperationPhase::completed, std::nullopt);
    });

    const Bytes key = crypto::randomBytes(32);
    const fs::path bareTarget = folder / "bare.json";
    const double bare = bench::bareFileMilliseconds(store.fileURL(), folder, bareTarget,
                                                    AlbumQueueStore::kLibraryMaximumBytes,
                                                    [&](const std::string& text) { return hmacHex(text, key).size(); });
    std::printf("%8zu groups  %10ju bytes (%6.1f per group)  bare read+hmac+replace %8.2f ms\n", groups,
                static_cast<std::uintmax_t>(bytes), static_cast<double>(bytes) / static_cast<double>(groups), bare);
    std::printf("    first read %8.2f ms (%4.1fx), peak %7.1f MiB (%4.2fx file)%s  read %8.2f ms (%4.1fx)\n", coldRead,
                coldRead / bare, firstReadPeakMiB, firstReadPeakMiB * 1024 * 1024 / static_cast<double>(bytes),
                firstReadOk ? "" : "  FAILED", read, read / bare);
    std::printf("    selection change %8.2f ms (%4.1fx)%s\n", change, change / bare, verdict(change, bare));
    std::printf("    prepare          %8.2f ms (%4.1fx)%s\n", prepare, prepare / bare, verdict(prepare, bare));
    std::printf("    one-batch send   %8.2f ms (%4.1fx)%s  (3 writes)\n", send, send / bare, verdict(send, bare));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::groupCounts(argc, argv, {1000, 10000, 25000, 100000});
    const fs::path root = fs::canonical(fs::temp_directory_path()) / ("bench-album-queue-" + std::to_string(::getpid()));
    for (std::size_t groups : counts) {
        try {
            run(groups, root);
        } catch (const std::exception& failure) {
            // A queue over the store's cap is a finding, not the end of the run.
            std::printf("%8zu groups  FAILED: %s  OVER GOAL\n", groups, failure.what());
            std::fflush(stdout);
        }
        fs::remove_all(root / ("queue-" + std::to_string(groups)));
    }
    fs::remove_all(root);
    return 0;
}
