// The imaging library alone on a worker pool: each file read once, SHA-256 and the perceptual hash
// from the same bytes. Groups come from a plain anchor rule (the engine's own grouping is measured
// by the engine subcommand): members lie within the threshold and the window of the earliest member.
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "bench/engine/Bench.h"
#include "LumasiftStoreEngine/imaging/PerceptualHash.h"
#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

namespace lumasift::bench {

// Hashes every selected photo on a worker pool, prints the throughput, then groups the results on
// the calling thread. Workers share only an atomic byte counter and a results vector in which each
// index has its own slot. Grouping starts once the pool is done and needs the photos in capture
// order. Similar and exact groups, with the figures, go to the output file if one is named.
int hashPool(const Options& options) {
    const auto truth = selectedFiles(options);
    const Json header = readJson(options.directory + "/ground-truth.json");
    const std::int64_t window = header.at("windowSeconds").get<std::int64_t>();
    const int threshold = header.at("hammingThreshold").get<int>();
    const unsigned threads = threadCount(options);
    struct Result {
        std::string digest;
        engine::ImageHash hash;
    };
    // Sized before the pool starts, so workers write their own elements without a lock and nothing
    // is reallocated under them.
    std::vector<Result> results(truth.size());
    std::atomic<std::uint64_t> bytesRead{0};
    const auto start = std::chrono::steady_clock::now();
    parallelFor(truth.size(), threads, [&](std::size_t i) {
        const FileBytes file = readFileOnce(options.directory + "/photos/" + truth[i].name);
        bytesRead += file.size;
        results[i].digest = hexLower(crypto::sha256(file.view()));
        results[i].hash = engine::perceptualHash(file.view());
    });
    // Taken before grouping, so the rates cover reading and hashing alone.
    const double seconds = secondsSince(start);
    int undecodable = 0;
    for (const auto& r : results) undecodable += r.hash.outcome != engine::HashOutcome::ok;
    std::printf(
        "hash pool: %zu photos, %.1f MB in %.2f s on %u threads: %.1f photos/s, %.1f MB/s; peak RSS %.0f MiB; %d undecodable\n",
        truth.size(), bytesRead / 1e6, seconds, threads, truth.size() / seconds, bytesRead / 1e6 / seconds,
        peakRssKiB() / 1024.0, undecodable);

    // Sorts indices rather than photos, which keeps truth and results aligned; names break ties in
    // time, so the order is repeatable.
    std::vector<std::size_t> order(truth.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return std::tie(truth[a].captureSeconds, truth[a].name) < std::tie(truth[b].captureSeconds, truth[b].name);
    });
    std::vector<bool> taken(truth.size(), false);
    Json similar = Json::array();
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::size_t a = order[k];
        if (taken[a] || results[a].hash.outcome != engine::HashOutcome::ok) continue;
        std::vector<std::size_t> members{a};
        for (std::size_t m = k + 1; m < order.size(); ++m) {
            const std::size_t b = order[m];
            // The order is by time, so no later photo can fit either. With a window of 180 s, a
            // photo 180 s after the anchor still counts and one at 181 s ends the search.
            if (truth[b].captureSeconds - truth[a].captureSeconds > window) break;
            if (taken[b] || results[b].hash.outcome != engine::HashOutcome::ok) continue;
            // Members are compared with the anchor only: at a threshold of 10, two members may
            // differ from each other by up to 20 bits.
            if (engine::hammingDistance(results[a].hash.hash, results[b].hash.hash) <= threshold) members.push_back(b);
        }
        std::set<std::string> digests;
        for (std::size_t m : members) digests.insert(results[m].digest);
        // A set of byte-identical copies has one digest and is no similar group; its members stay
        // free for later anchors. An original, its copy and a recompressed version have two
        // digests and form a group of three.
        if (digests.size() < 2) continue;
        Json group = Json::array();
        for (std::size_t m : members) {
            taken[m] = true;
            group.push_back(truth[m].name);
        }
        similar.push_back(group);
    }
    // Exact groups ignore capture time and hash outcome, so undecodable photos count here too.
    std::map<std::string, std::vector<std::string>> byDigest;
    for (std::size_t i = 0; i < truth.size(); ++i) byDigest[results[i].digest].push_back(truth[i].name);
    Json exact = Json::array();
    for (const auto& [digest, names] : byDigest)
        if (names.size() > 1) exact.push_back(names);
    const Json groups = {{"similarGroups", similar},
                         {"exactGroups", exact},
                         {"figures",
                          {{"photos", truth.size()},
                           {"megabytes", bytesRead / 1e6},
                           {"seconds", seconds},
                           {"photosPerSecond", truth.size() / seconds},
                           {"megabytesPerSecond", bytesRead / 1e6 / seconds},
                           {"peakRssMiB", peakRssKiB() / 1024.0},
                           {"threads", threads}}}};
    if (!options.output.empty()) writeFile(options.output, asBytes(groups.dump(1)));
    return 0;
}

}  // namespace lumasift::bench
