#pragma once
// A fault that a test sets on one path: while it is set to an errno (not 0), the store operation it stands
// for fails with that errno on that path, as the system would make it fail. Process-wide, one path at a
// time; 0 ends it. Asking costs one atomic read while no fault is set, so code outside tests takes no lock.
#include <atomic>
#include <filesystem>
#include <mutex>

namespace lumasift {

class PathFault {
public:
    void set(const std::filesystem::path& path, int errorNumber) {
        std::lock_guard guard(lock_);
        path_ = path.lexically_normal();
        error_ = errorNumber;
        set_.store(errorNumber != 0);
    }

    // The errno set for path, or 0.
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
