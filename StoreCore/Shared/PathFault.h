#pragma once
// The fault a test seam sets for one path: while set to an errno (not 0), errorFor gives it for that path and
// 0 for any other. Set by tests on any thread; read by the stores, which take no lock while none is set.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <utility>

namespace lumasift {

class PathFault {
public:
    // 0 ends it.
    void set(const std::filesystem::path& path, int errorNumber) {
        std::lock_guard guard(lock_);
        path_ = path.lexically_normal();
        error_ = errorNumber;
        set_.store(errorNumber != 0);
    }
    int errorFor(const std::filesystem::path& path) {
        if (!set_.load()) return 0;
        std::lock_guard guard(lock_);
        if (error_ == 0 || path.lexically_normal() != path_) return 0;
        return error_;
    }

private:
    std::atomic<bool> set_{false};
    std::mutex lock_;
    std::filesystem::path path_;
    int error_ = 0;
};

}  // namespace lumasift
