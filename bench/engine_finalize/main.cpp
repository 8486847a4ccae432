// Finalize benchmark: seeds an index session with synthetic analysed records (bursts of near shots,
// exact copies, resources without capture time or undecodable), then runs the real engine executable's
// "finalize_pages" and reports its wall time, peak memory and the index size per record.
//
//   bench_engine_finalize [records ...]      (default: 100000 1000000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "LumasiftStoreEngine/core/Engine.h"
#include "LumasiftStoreEngine/core/IndexSession.h"
#include "platform/core/Hex.h"

// Fills an index with made-up photo records, then measures the engine executable as it finalizes
// that index and serves a first page of groups. For each record count, main creates the session in
// this process, seed commits the records in batches, and runEngine starts the executable once per
// request. The session token and the paths tie these steps together, and their order is fixed:
// create, seed, finalize, read a page. Every count starts in an empty directory that is removed
// afterwards.
extern char** environ;

using namespace lumasift;
using namespace lumasift::engine;
using Clock = std::chrono::steady_clock;

namespace {

// Derived from a constant, so each call gives the same 64 hex digits and all requests and batches
// name the same session.
std::string token() { return sha256Hex(std::string("benchmark scan key")); }

struct Generated {
    std::int64_t exactCopies = 0;
    std::int64_t comparable = 0;
};

Generated seed(const IndexPaths& paths, std::int64_t count) {
    // The fixed seed makes every run build the same records. An extra draw anywhere below would
    // shift all the values after it.
    std::mt19937_64 random(20260101);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::int64_t time = 1'300'000'000;
    std::uint64_t scene = 0;
    int burstLeft = 0;
    crypto::Digest previousDigest{};
    Generated generated;
    std::int64_t batch = 0;
    const std::int64_t batchSize = 20'000;
    // Burst, time and digest carry over from batch to batch, so a burst may straddle two. A count
    // of 50,000 gives batches 0 to 2 with 20,000, 20,000 and 10,000 records.
    for (std::int64_t begin = 0; begin < count; begin += batchSize, ++batch) {
        std::vector<ResourceRequest> resources;
        std::vector<ResourceAnalysis> analysis;
        for (std::int64_t slot = begin; slot < std::min(count, begin + batchSize); ++slot) {
            if (burstLeft == 0) {
                // An exponential gap with a mean of an hour, plus a minute: a draw of 0.5 gives
                // 2495 + 60 = 2555 s. Taking 1 minus the draw keeps the logarithm away from zero.
                time += std::int64_t(-std::log(1.0 - unit(random)) * 3600.0) + 60;  // a new moment
                scene = random();
                burstLeft = 1 + int(random() % 8);
            } else {
                time += 1 + std::int64_t(random() % 20);  // a burst of shots seconds apart
            }
            --burstLeft;
            std::uint64_t flipped = 0;
            // Flips at most five bits, fewer if one is drawn twice. Two shots of a burst are thus
            // at most 10 bits apart, which is just the threshold main sets for the session.
            for (int flips = int(random() % 6); flips > 0; --flips) flipped ^= std::uint64_t(1) << (random() % 64);
            const std::uint64_t hash = scene ^ flipped;

            ResourceRequest r;
            r.assetID = sha256Hex("asset " + std::to_string(slot));
            r.resourceID = sha256Hex("resource " + std::to_string(slot));
            // Adding the slot to a twelve-digit base keeps the suffix length constant, so slot 7
            // gives 100000000007 and path lengths do not vary with the count.
            r.cachePath = "1F0C5A2E-7B7D-4C1E-9F00-" + std::to_string(100000000000 + slot) + "/0A5C9E0B-3C4D-4E5F-8A9B-" +
                          std::to_string(100000000000 + slot) + ".jpg";
            // Slot 0 has no predecessor to copy. A copy may follow a copy, so more than two
            // records can share a digest.
            if (slot > 0 && unit(random) < 0.03) {
                r.sha256 = previousDigest;  // an exact copy in another asset
                ++generated.exactCopies;
            } else {
                r.sha256 = crypto::sha256("bytes " + std::to_string(slot));
            }
            previousDigest = r.sha256;
            r.byteCount = 3'000'000 + std::int64_t(random() % 4'000'000);
            r.missing = (slot % 5 == 0) ? std::uint16_t(missingTitle | missingKeywords) : 0;
            r.position = slot;
            ResourceAnalysis a;
            // One draw decides the status: below 0.02 no capture time, from there to 0.03
            // undecodable but with a time, and the rest comparable. A draw of 0.025 is
            // undecodable.
            double roll = unit(random);
            if (roll < 0.02) {
                a.status = NearStatus::captureTimeUnknown;
            } else {
                r.captureTime = time;
                if (roll < 0.03) {
                    a.status = NearStatus::undecodable;
                } else {
                    a.status = NearStatus::comparable;
                    a.hash = hash;
                    // Views of the moment's scene, off by the same bits: derived, not drawn, so the
                    // rest of the set stays as it was.
                    for (std::size_t v = 0; v < a.views.size(); ++v) {
                        // Scrambles scene and view number into a separate value for each view;
                        // unsigned arithmetic wraps, so the overflow is well defined.
                        std::uint64_t z = scene + 0x9E3779B97F4A7C15ull * (v + 1);
                        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
                        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
                        // The same flipped bits go into each view, so two shots of a burst differ
                        // in every view by as many bits as in their main hash.
                        a.views[v] = (z ^ (z >> 31)) ^ flipped;
                    }
                    ++generated.comparable;
                }
            }
            resources.push_back(std::move(r));
            analysis.push_back(a);
        }
        // Requests and analyses are matched by position, which is why the loop above pushes one of
        // each per slot.
        commitAnalyzedBatch(paths, token(), batch, resources, analysis, {});
    }
    return generated;
}

struct Measured {
    double seconds = 0;
    long peakKiB = 0;
    std::string reply;
};

// Runs the engine once with the request file as its standard input and the reply file as its
// standard output. Using files rather than pipes means a long reply cannot block the child while
// this process waits for it. Both files are overwritten on the next call.
Measured runEngine(const IndexPaths& paths, const std::string& request) {
    const std::string path = LUMASIFT_ENGINE_EXECUTABLE;
    std::filesystem::path requestFile = std::filesystem::path(paths.cacheRoot) / "request.json";
    std::filesystem::path replyFile = std::filesystem::path(paths.cacheRoot) / "reply.json";
    FILE* f = std::fopen(requestFile.c_str(), "wb");
    std::fwrite(request.data(), 1, request.size(), f);
    std::fclose(f);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, requestFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, replyFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> args = {path, "--cache-root", paths.cacheRoot, "--index-root", paths.indexRoot};
    std::vector<char*> argv;
    // These pointers refer to the strings in args, which must not change or go away before the
    // spawn.
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Started after the request is on disk, so the time covers the engine process from launch to
    // exit.
    const auto start = Clock::now();
    pid_t pid = 0;
    if (posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
        std::fprintf(stderr, "cannot start the engine\n");
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    // wait4 reports the usage of this one child, so the peak of one run does not colour the next.
    // On Linux ru_maxrss is in KiB.
    wait4(pid, &status, 0, &usage);
    Measured m;
    m.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    m.peakKiB = usage.ru_maxrss;
    posix_spawn_file_actions_destroy(&actions);
    FILE* r = std::fopen(replyFile.c_str(), "rb");
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, r)) > 0) m.reply.append(buffer, n);
    std::fclose(r);
    // Checked after the reply is read, so the message can show what the engine wrote before it
    // failed.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "engine failed: %s\n", m.reply.c_str());
        std::exit(1);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::int64_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::atoll(argv[i]));
    if (counts.empty()) counts = {100'000, 1'000'000};
    std::printf("%10s %10s %10s %10s %10s %10s %12s %12s %12s\n", "records", "exact", "similar", "seed s", "final s",
                "peak MiB", "index MiB", "bytes/rec", "page s");
    for (std::int64_t count : counts) {
        // The process ID in the name keeps benchmarks running side by side out of each other's
        // files.
        std::filesystem::path work = std::filesystem::temp_directory_path() /
                                     ("engine-finalize-bench-" + std::to_string(::getpid()));
        std::filesystem::remove_all(work);
        std::filesystem::create_directories(work);
        IndexPaths paths{work.string(), (work / "PrivateIndex-0").string()};
        json::Json create = {{"schemaVersion", 1},
                             {"operation", "create"},
                             {"sessionToken", token()},
                             {"selectionCount", count},
                             {"nearSettings", {{"windowSeconds", 180}, {"hammingThreshold", 10}}}};
        // The session has to exist before seed commits batches to it.
        runIndexRequest(create, paths, {});
        const auto seedStart = Clock::now();
        seed(paths, count);
        const double seedSeconds = std::chrono::duration<double>(Clock::now() - seedStart).count();

        json::Json finalize = {{"schemaVersion", 1}, {"operation", "finalize_pages"}, {"sessionToken", token()}};
        Measured m = runEngine(paths, finalize.dump());
        json::Json summary = json::parse(m.reply);
        // One groups page and one member batch, as the application's first reads.
        json::Json page = {
            {"schemaVersion", 1}, {"operation", "groups_page"}, {"sessionToken", token()}, {"offset", 0}, {"limit", 32}};
        // A new process again, so the page time includes starting the engine.
        Measured p = runEngine(paths, page.dump());

        std::uintmax_t indexBytes = 0;
        // Only the index directory is summed; the request and reply files lie one level up and do
        // not count.
        for (const auto& entry : std::filesystem::directory_iterator(paths.indexRoot)) indexBytes += entry.file_size();
        std::printf("%10lld %10lld %10lld %10.2f %10.2f %10.1f %12.1f %12.0f %12.3f\n", (long long)count,
                    (long long)summary["exactGroupCount"].get<std::int64_t>(),
                    (long long)summary["similarGroupCount"].get<std::int64_t>(), seedSeconds, m.seconds,
                    double(m.peakKiB) / 1024.0, double(indexBytes) / (1024.0 * 1024.0), double(indexBytes) / double(count),
                    p.seconds);
        // Shows each finished row before the next, possibly much longer, count begins.
        std::fflush(stdout);
        std::filesystem::remove_all(work);
    }
    return 0;
}
