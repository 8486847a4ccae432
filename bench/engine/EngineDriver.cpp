// Drives the engine executable through its index session over the photo set, as the application
// does: create, ingest in batches of 64 (each sent while the two before it still run), finalize_pages,
// then every group page and member page. Each request is a fresh process; its wall time and peak
// resident size come from wait4.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <thread>

#include "bench/engine/Bench.h"
#include "LumasiftStoreEngine/core/IndexSession.h"
#include "platform/concurrency/Compute.h"
#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

// POSIX leaves this declaration to the program. It is passed to posix_spawn so that the engine
// runs with the driver's own environment.
extern char** environ;

namespace lumasift::bench {
namespace {

// The outcome of one engine process: its parsed answer and what it cost. The costs belong to that
// process alone, so callers add up the times and take the maximum of the peaks.
struct Reply {
    Json json;
    double seconds = 0;
    double cpuSeconds = 0;  // user and system time of the process: steadier than wall time on a busy machine
    long peakRssKiB = 0;
};

// Runs one request from start to exit: spawns the engine with pipes on its standard input and
// output, writes the request, reads the answer to its end, then reaps the process. Throws if the
// engine cannot start, exits with a non-zero status or on a signal, or answers without "ok": true.
// It keeps no shared state, so ingestAll can run several calls at once.
Reply call(const std::string& engine, const std::vector<std::string>& arguments, const Json& request) {
    const std::string input = request.dump();
    int in[2], out[2];
    // Close-on-exec matters because calls overlap: an engine started by another thread would
    // otherwise inherit these ends, and a pipe reaches end of file only when the last copy of its
    // write end is closed. The copies that dup2 makes at 0 and 1 do not carry the flag, so the
    // intended child keeps them.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(engine.c_str()));
    // The array only borrows the strings' characters, so engine and arguments must stay unchanged
    // until the spawn has returned.
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // The clock starts before the spawn and is read after wait4, so seconds includes process start
    // and exit as well as the request itself.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, engine.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // posix_spawn returns the error number itself, so the message is built from that value and not
    // from errno.
    if (spawned != 0) throw std::runtime_error("cannot start the engine: " + std::string(std::strerror(spawned)));
    // Writing happens on its own thread so that both pipes move at once. If the driver wrote
    // everything before reading, a large request and a large answer could fill both pipes and
    // leave each process waiting for the other. Closing the write end afterwards gives the engine
    // its end of input.
    std::thread writer([&] {
        std::size_t done = 0;
        while (done < input.size()) {
            const ssize_t n = ::write(in[1], input.data() + done, input.size() - done);
            if (n <= 0) break;
            done += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    });
    std::string output;
    char buffer[65536];
    // The answer has no length prefix; it ends when the engine closes its output. A read
    // interrupted by a signal is tried again, while any other error ends the loop.
    for (;;) {
        const ssize_t n = ::read(out[0], buffer, sizeof buffer);
        if (n > 0) output.append(buffer, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(out[0]);
    // The thread uses input and the pipe by reference, so it has to finish before this function
    // can return or throw further down.
    writer.join();
    int status = 0;
    rusage usage{};
    // wait4 reaps this one child and returns its own resource usage, which keeps the figures of
    // overlapping engines apart. A signal may interrupt the wait, hence the loop.
    while (wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    Reply reply;
    reply.seconds = secondsSince(start);
    reply.peakRssKiB = usage.ru_maxrss;
    auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    reply.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // The exit status is checked before parsing, since a crashed engine may leave truncated JSON.
    // The message carries at most the first 300 bytes of the output.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        throw std::runtime_error("engine exited abnormally for " + request.value("operation", std::string("?")) + ": " +
                                 output.substr(0, 300));
    }
    reply.json = Json::parse(output);
    // A missing "ok" counts as false, so an answer of an unexpected shape is rejected here too.
    if (reply.json.value("ok", false) != true) throw std::runtime_error("engine refused: " + output.substr(0, 300));
    return reply;
}

}  // namespace

// Runs three sessions, each with its own index folder: a sequential ingest for comparison, the
// overlapped ingest whose groups are paged out and reported, and a single batch of large JPEGs for
// the memory figure. The groups and figures go to the output file in the shape evaluate reads.
int driveEngine(const Options& options) {
    if (options.engine.empty()) throw std::runtime_error("--engine is required");
    const auto truth = loadTruth(options.directory);
    const std::string cacheRoot = std::filesystem::absolute(options.directory + "/photos").string();
    // Eight random bytes give 16 hex digits, so each session gets a folder name of its own under
    // the photo folder and starts without an earlier run's index.
    const std::string indexRoot = cacheRoot + "/PrivateIndex-" + hexLower(crypto::randomBytes(8));
    const std::vector<std::string> arguments = {"--cache-root", cacheRoot, "--index-root", indexRoot};
    const std::string token = hexLower(crypto::sha256(crypto::randomBytes(32)));
    // The fields common to every request. The same token goes into each of them, because every
    // request is a new process and has to name the session it continues.
    auto envelope = [&](const char* operation) {
        return Json{{"schemaVersion", 1}, {"operation", operation}, {"sessionToken", token}};
    };
    const Json nearSettings = {{"windowSeconds", 180}, {"hammingThreshold", 10}};

    // The application hashes each file as it copies it; that is not the engine's time.
    std::vector<Json> payloads;
    std::uint64_t totalBytes = 0;
    for (std::size_t i = 0; i < truth.size(); ++i) {
        const Bytes bytes = readFile(cacheRoot + "/" + truth[i].name);
        totalBytes += bytes.size();
        // Payload i describes truth file i, and slot records that position. The prefixes make the
        // three identifiers of one file differ although all are hashes of the same name, and they
        // come out the same on every run.
        payloads.push_back(
            {{"assetID", sha256Hex("asset:" + truth[i].name)},
             {"resourceID", sha256Hex("resource:" + truth[i].name)},
             {"cachePath", truth[i].name},
             {"sha256", hexLower(crypto::sha256(bytes))},
             {"byteCount", bytes.size()},
             {"slot", i},
             {"sourceRevision", sha256Hex("revision:" + truth[i].name)},
             {"metadata",
              {{"knownFields",
                {"favorite", "edited", "raw", "livePhoto", "albums", "keywords", "title", "captureDate", "location"}},
               {"favorite", false},
               {"edited", false},
               {"raw", false},
               {"livePhoto", false},
               {"albums", Json::array()},
               {"keywords", Json::array()},
               {"captureDate", truth[i].captureDate}}}});
    }

    Json create = envelope("create");
    create["selectionCount"] = truth.size();
    create["nearSettings"] = nearSettings;
    // Starts the running maximum that later takes in the overlapped ingests and finalize_pages;
    // the sequential and memory sessions stay out of it.
    long peakKiB = call(options.engine, arguments, create).peakRssKiB;

    // Each batch is sent as soon as the one before it is under way ("overlapsEarlierBatch"), at most
    // three at once, so a batch's last photos and its commit overlap the next two batches' first ones
    // (and the next process's start); or, for comparison, one batch at a time. Wall time from the first
    // request to the last reply.
    constexpr std::size_t kBatch = 64;
    // Taken from the engine's own header, so the driver's limit follows the engine's if that
    // changes.
    constexpr auto kIngestsAtOnce = static_cast<std::size_t>(lumasift::engine::kIngestBatchesAtOnce);
    struct IngestFigures {
        double seconds = 0;
        double cpuSeconds = 0;
        long peakKiB = 0;
    };
    // Sends all payloads to the session named by where and waits for every reply. CPU time is the
    // sum over the requests, while peakKiB is the largest single process, not the total of those
    // running together.
    auto ingestAll = [&](const std::vector<std::string>& where, bool overlap) {
        IngestFigures figures;
        const auto start = std::chrono::steady_clock::now();
        std::deque<concurrency::Joinable<Reply>> running;  // oldest first
        auto collect = [&](concurrency::Joinable<Reply>& reply) {
            const Reply r = reply.get();
            figures.cpuSeconds += r.cpuSeconds;
            figures.peakKiB = std::max(figures.peakKiB, r.peakRssKiB);
        };
        // 150 photos make batches 0, 1 and 2 with 64, 64 and 22 resources; the min below cuts the
        // last one short.
        for (std::size_t first = 0, batch = 0; first < payloads.size(); first += kBatch, ++batch) {
            Json ingest = envelope("ingest");
            ingest["batchNumber"] = batch;
            ingest["resources"] = Json::array();
            for (std::size_t i = first; i < std::min(payloads.size(), first + kBatch); ++i)
                ingest["resources"].push_back(payloads[i]);
            ingest["skips"] = Json::array();
            if (overlap && batch > 0) ingest["overlapsEarlierBatch"] = true;
            // The request is captured by copy because ingest ends with this pass of the loop,
            // possibly before the task has run. The other captures are references that outlive the
            // tasks, as all of them are collected before the function returns.
            running.push_back(concurrency::startJoinable([&, ingest] { return call(options.engine, where, ingest); },
                                                         concurrency::WorkerPool::shared()));
            // The engine refuses a batch sent while three earlier ones are being ingested.
            if (running.size() == (overlap ? kIngestsAtOnce : 1)) {
                // Waits for the oldest batch even if a newer one has finished. With three at once,
                // batch 3 starts only after batch 0 has replied; without overlap, each batch is
                // collected straight after it is started.
                collect(running.front());
                running.pop_front();
            }
        }
        // Collects the batches still running at the end. The elapsed time is read only after this,
        // so it covers the last reply.
        for (; !running.empty(); running.pop_front()) collect(running.front());
        figures.seconds = secondsSince(start);
        return figures;
    };
    {
        const std::string sequentialRoot = cacheRoot + "/PrivateIndex-" + hexLower(crypto::randomBytes(8));
        const std::vector<std::string> sequentialArguments = {"--cache-root", cacheRoot, "--index-root", sequentialRoot};
        // The comparison needs a session of its own: ingesting the same photos into the main index
        // first would change what the overlapped run measures.
        call(options.engine, sequentialArguments, create);
        const IngestFigures one = ingestAll(sequentialArguments, false);
        std::filesystem::remove_all(sequentialRoot);
        std::printf("engine ingest one batch at a time: %zu photos in %.2f s: %.1f photos/s; %.1f ms of CPU a photo\n",
                    truth.size(), one.seconds, truth.size() / one.seconds, 1000 * one.cpuSeconds / truth.size());
    }
    const IngestFigures overlapped = ingestAll(arguments, true);
    const double ingestSeconds = overlapped.seconds;
    const double ingestCpuSeconds = overlapped.cpuSeconds;
    const long ingestPeakKiB = overlapped.peakKiB;
    peakKiB = std::max(peakKiB, ingestPeakKiB);

    // Sent only after ingestAll has collected every batch. Its two counts tell the paging loop
    // below how many groups to fetch.
    const Reply summary = call(options.engine, arguments, envelope("finalize_pages"));
    peakKiB = std::max(peakKiB, summary.peakRssKiB);
    const std::size_t exactCount = summary.json.at("exactGroupCount").get<std::size_t>();
    const std::size_t similarCount = summary.json.at("similarGroupCount").get<std::size_t>();
    Json exact = Json::array(), similar = Json::array();
    double pagingSeconds = 0;
    // Exact and similar groups are paged as one list. The offset moves by the items received, not
    // by the limit, so a short page loses nothing: 70 groups in full pages are fetched at offsets
    // 0, 32 and 64.
    for (std::size_t offset = 0; offset < exactCount + similarCount;) {
        Json page = envelope("groups_page");
        page["offset"] = offset;
        page["limit"] = 32;
        const Reply groups = call(options.engine, arguments, page);
        pagingSeconds += groups.seconds;
        const auto& items = groups.json.at("items");
        // An empty page would leave the offset where it is and repeat the same request for ever.
        if (items.empty()) throw std::runtime_error("empty group page");
        for (const auto& item : items) {
            Json names = Json::array();
            const std::size_t total = item.at("memberCount").get<std::size_t>();
            // Members are paged the same way: 300 members in full pages of 128 take three
            // requests, the last returning 44. Here an empty page ends the loop.
            for (std::size_t memberOffset = 0; memberOffset < total;) {
                Json members = envelope("members_page");
                members["groupID"] = item.at("sha256");
                members["offset"] = memberOffset;
                members["limit"] = 128;
                const Reply reply = call(options.engine, arguments, members);
                pagingSeconds += reply.seconds;
                for (const auto& m : reply.json.at("items")) names.push_back(m.at("cachePath"));
                memberOffset += reply.json.at("items").size();
                if (reply.json.at("items").empty()) break;
            }
            (item.at("matchScope") == "original_resource_bytes" ? exact : similar).push_back(names);
        }
        offset += items.size();
    }
    std::filesystem::remove_all(indexRoot);

    // Memory of one full ingest batch of twelve-megapixel JPEGs, in a session of its own.
    std::vector<std::size_t> large;
    // Collects positions in truth, at most one batch of them. A small photo set may give fewer,
    // which is why the actual count is printed and stored with the figure.
    for (std::size_t i = 0; i < truth.size() && large.size() < kBatch; ++i) {
        const auto& kind = truth[i].kind;
        if (kind == "original" || kind == "exactCopy" || kind == "recompressed" || kind == "lateRecompressed" ||
            kind == "brighter" || kind == "lateBrighter" || kind == "otherScene")
            large.push_back(i);
    }
    const std::string memoryRoot = cacheRoot + "/PrivateIndex-" + hexLower(crypto::randomBytes(8));
    const std::vector<std::string> memoryArguments = {"--cache-root", cacheRoot, "--index-root", memoryRoot};
    Json memoryCreate = create;
    // The session is announced with the size of this subset, not of the whole photo set.
    memoryCreate["selectionCount"] = large.size();
    call(options.engine, memoryArguments, memoryCreate);
    Json memoryIngest = envelope("ingest");
    memoryIngest["batchNumber"] = 0;
    memoryIngest["resources"] = Json::array();
    for (std::size_t n = 0; n < large.size(); ++n) {
        Json payload = payloads[large[n]];
        // Slots are renumbered from 0 to suit the smaller selection: if truth file 70 is the third
        // one picked, it is sent with slot 2. The payload is a copy, so the original keeps its
        // slot.
        payload["slot"] = n;
        memoryIngest["resources"].push_back(payload);
    }
    memoryIngest["skips"] = Json::array();
    const Reply memoryReply = call(options.engine, memoryArguments, memoryIngest);
    std::filesystem::remove_all(memoryRoot);
    std::printf("engine memory: one ingest batch of %zu twelve-megapixel JPEGs: peak RSS %.0f MiB in %.2f s\n",
                large.size(), memoryReply.peakRssKiB / 1024.0, memoryReply.seconds);

    // An absent nearSkipped becomes an empty object and prints as {}.
    const Json skipped = summary.json.value("nearSkipped", Json::object());
    // Megabytes are decimal (bytes / 1e6), while the memory figures are MiB (KiB / 1024).
    std::printf(
        "engine ingest, overlapping batches: %zu photos, %.1f MB in %.2f s: %.1f photos/s, %.1f MB/s; %.1f ms of CPU a photo; peak RSS per "
        "ingest request %.0f MiB (batches of %zu); finalize %.2f s; paging %.2f s; near skipped %s\n",
        truth.size(), totalBytes / 1e6, ingestSeconds, truth.size() / ingestSeconds, totalBytes / 1e6 / ingestSeconds,
        1000 * ingestCpuSeconds / truth.size(), ingestPeakKiB / 1024.0, kBatch, summary.seconds, pagingSeconds,
        skipped.dump().c_str());
    const Json groups = {{"similarGroups", similar},
                         {"exactGroups", exact},
                         {"figures",
                          {{"photos", truth.size()},
                           {"megabytes", totalBytes / 1e6},
                           {"seconds", ingestSeconds},
                           {"photosPerSecond", truth.size() / ingestSeconds},
                           {"cpuMillisecondsPerPhoto", 1000 * ingestCpuSeconds / truth.size()},
                           {"megabytesPerSecond", totalBytes / 1e6 / ingestSeconds},
                           {"peakRssMiB", ingestPeakKiB / 1024.0},
                           {"finalizeSeconds", summary.seconds},
                           {"peakRssAllRequestsMiB", peakKiB / 1024.0},
                           {"jpegBatchPeakRssMiB", memoryReply.peakRssKiB / 1024.0},
                           {"jpegBatchSize", large.size()}}}};
    if (!options.output.empty()) writeFile(options.output, asBytes(groups.dump(1)));
    return 0;
}

}  // namespace lumasift::bench
