#pragma once
// Shared pieces of the engine benchmark's subcommands.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/Bytes.h"
#include "platform/core/Cores.h"

namespace lumasift::bench {

using Json = nlohmann::json;

struct Options {
    std::string directory;  // the dataset folder: photos/ and ground-truth.json
    int scenes = 12;
    std::string engine;           // engine executable
    std::string groups;           // groups file to evaluate
    std::string format = "json";  // groups file format: json or lines (findimagedupes)
    std::string oracle;           // sha256sum output
    std::string output;           // where a subcommand writes its groups
    unsigned threads = 0;         // 0: all cores
    std::string only;             // limit and hash: only files with this extension ("jpg")
};

// All cores: those this process may run on, as the engine counts them, so that a pinned run (taskset)
// sets both contenders the same number of threads rather than oversubscribing the pool.
inline unsigned threadCount(const Options& options) {
    if (options.threads != 0) return options.threads;
    return static_cast<unsigned>(allowedCoreCount());
}

// Runs work(i) for i in 0…count−1 on `threads` threads, each taking the next index.
inline void parallelFor(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& work) {
    std::atomic<std::size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (std::size_t i = next++; i < count; i = next++) work(i);
        });
    }
    for (auto& thread : pool) thread.join();
}

inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

Bytes readFile(const std::string& path);
// The whole file in one read into a buffer that is not zero-filled first, as a minimal reader would.
struct FileBytes {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    ByteView view() const { return {data.get(), size}; }
};
FileBytes readFileOnce(const std::string& path);
void writeFile(const std::string& path, ByteView bytes);
Json readJson(const std::string& path);
std::string hexDigest(ByteView bytes);
long peakRssKiB();

// Ground truth: files in photos/ with scene, kind, capture time and the expected similar cluster.
struct TruthFile {
    std::string name;
    int scene = 0;
    std::string kind;
    std::int64_t captureSeconds = 0;
    std::string captureDate;
    std::string cluster;  // empty: expected in no similar group
};
std::vector<TruthFile> loadTruth(const std::string& directory);
// The files the options select (all, or those with the --only extension).
std::vector<TruthFile> selectedFiles(const Options& options);

// The limit program's decode of one file: JPEG at 1/8 to grey, PNG and HEIC in full.
bool limitDecode(ByteView bytes);

int generate(const Options& options);
int limit(const Options& options);
int hashPool(const Options& options);
int driveEngine(const Options& options);
int evaluate(const Options& options);
int formats(const Options& options);

}  // namespace lumasift::bench
