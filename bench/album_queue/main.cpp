// Album queue benchmark: a whole-library queue (scope photosLibrary) with 1,000, 10,000 and 25,000 queued
// groups of three members (or the counts given), each with two recorded selection changes. Each operation
// runs the store's whole road under its locks (read, authenticate, decode, validate with the history's
// replay, change, encode, seal, atomic replace, durability barrier) and is timed beside the bare cost of a
// file of the same size: read it, HMAC it and replace it through the atomic writer. Prints the median of
// five runs and the queue file's size per group.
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

#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/Shared/Hex.h"
#include "bench/support/StoreBench.h"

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

    const double read = bench::medianMilliseconds([&] { (void)store.queuedGroups(); });
    std::size_t next = 0;
    const double change = bench::medianMilliseconds([&] {
        const std::size_t i = next++ % groups;
        store.mutate([&](AlbumQueueState& state, const Bytes&) {
            state.upsertGroup(hexOf(i), membersOf(i, 2), std::nullopt, std::nullopt, 2000);
        });
    });
    const double unchanged = bench::medianMilliseconds([&] {
        store.mutate([&](AlbumQueueState& state, const Bytes&) { return state.groups.size(); });
    });
    const Bytes key = crypto::randomBytes(32);
    const fs::path bareTarget = folder / "bare.json";
    const double bare = bench::bareFileMilliseconds(
        store.fileURL(), folder, bareTarget, AlbumQueueStore::kLibraryMaximumBytes,
        [&](const std::string& text) { return hmacHex(text, key).size(); });
    std::printf("%8zu groups  %10ju bytes (%5.1f per group)  read %8.2f ms (%4.1fx)  change %8.2f ms (%4.1fx)  "
                "unchanged %8.2f ms (%4.1fx)  bare read+hmac+replace %8.2f ms\n",
                groups, static_cast<std::uintmax_t>(bytes), static_cast<double>(bytes) / static_cast<double>(groups),
                read, read / bare, change, change / bare, unchanged, unchanged / bare, bare);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> counts = bench::groupCounts(argc, argv, {1000, 10000, 25000});
    const fs::path root = fs::canonical(fs::temp_directory_path()) / ("bench-album-queue-" + std::to_string(::getpid()));
    for (std::size_t groups : counts) run(groups, root);
    fs::remove_all(root);
    return 0;
}
