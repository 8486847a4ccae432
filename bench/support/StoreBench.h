#pragma once
// What the store benchmarks share: the median of five timed runs, the bare cost of a file of the same size
// (read it, digest it, replace it through the atomic writer), the process's memory figures and the group
// counts from the command line.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "StoreCore/Shared/AtomicFileWriter.h"

namespace lumasift::bench {

inline double medianMilliseconds(const std::function<void()>& step) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
        auto start = std::chrono::steady_clock::now();
        step();
        times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[2];
}

// Median time to read file whole, run digest over its text and replace target in folder with it.
inline double bareFileMilliseconds(const std::filesystem::path& file, const std::filesystem::path& folder,
                                   const std::filesystem::path& target, std::int64_t maximumBytes,
                                   const std::function<std::size_t(const std::string&)>& digest) {
    return medianMilliseconds([&] {
        std::ifstream in(file, std::ios::binary);
        std::string text{std::istreambuf_iterator<char>(in), {}};
        volatile std::size_t size = digest(text);
        (void)size;
        writeAtomically(folder, target, maximumBytes, nullptr, asBytes(text));
    });
}

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM"), or -1.
inline long statusKiB(const char* field) {
    std::ifstream in("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    }
    return -1;
}

// The counts given as arguments, or the defaults.
inline std::vector<std::size_t> groupCounts(int argc, char** argv, std::vector<std::size_t> defaults) {
    if (argc <= 1) return defaults;
    std::vector<std::size_t> counts;
    for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
    return counts;
}

}  // namespace lumasift::bench
