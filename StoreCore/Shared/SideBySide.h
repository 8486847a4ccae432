#pragma once
// Independent pieces of work run side by side: the first on the caller's thread, each other one on a thread
// of its own. Every piece runs to its end; the failure of the earliest failing piece, in the order given, is
// then rethrown, so checks split this way report what one walk in that order would have met first.
#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <future>
#include <vector>

#include "platform/core/Cores.h"

namespace lumasift {

inline void runSideBySide(const std::vector<std::function<void()>>& pieces) {
    std::vector<std::future<void>> later;
    later.reserve(pieces.size());
    for (std::size_t i = 1; i < pieces.size(); ++i) later.push_back(std::async(std::launch::async, pieces[i]));
    std::exception_ptr failure;
    if (!pieces.empty()) {
        try {
            pieces.front()();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    for (auto& piece : later) {
        try {
            piece.get();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

// work(begin, end) over [0, count) cut into one slice per allowed core (at most 8), none shorter than
// leastSlice, as pieces for runSideBySide: a walk in index order whose first failure is the one reported.
template <typename Work>
std::vector<std::function<void()>> slicePieces(std::size_t count, std::size_t leastSlice, const Work& work) {
    const std::size_t lanes = std::clamp<std::size_t>(allowedCoreCount(), 1, 8);
    const std::size_t slice = std::max<std::size_t>({leastSlice, 1, (count + lanes - 1) / lanes});
    std::vector<std::function<void()>> pieces;
    for (std::size_t begin = 0;; begin += slice) {
        const std::size_t end = std::min(count, begin + slice);
        pieces.emplace_back([&work, begin, end] { work(begin, end); });
        if (end >= count) break;
    }
    return pieces;
}

template <typename Work>
void runInSlices(std::size_t count, std::size_t leastSlice, const Work& work) {
    runSideBySide(slicePieces(count, leastSlice, work));
}

}  // namespace lumasift
