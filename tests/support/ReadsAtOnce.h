#pragma once
// Reads made on several threads at once, as the library watch and a scan's readers make them.
#include <atomic>
#include <functional>
#include <latch>
#include <thread>
#include <vector>

namespace lumasift::testing {

// Runs `read` `count` times on each of `threads` threads, all let go together; how many of those reads
// returned false.
inline int failedReadsAtOnce(int threads, int count, const std::function<bool()>& read) {
    std::atomic<int> failed{0};
    std::latch start(threads);
    std::vector<std::thread> readers;
    for (int t = 0; t < threads; ++t) {
        readers.emplace_back([&] {
            start.arrive_and_wait();
            for (int i = 0; i < count; ++i) {
                if (!read()) ++failed;
            }
        });
    }
    for (std::thread& reader : readers) reader.join();
    return failed.load();
}

}  // namespace lumasift::testing
