#pragma once
// The exclusive advisory lock that a store holds on a small lock file in its folder, across processes.
// Move-only; one thread at a time. The lock belongs to the open file description, so a second open of the
// same file, in this process or another, does not get it while it is held.
#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/core/UniqueFd.h"

namespace lumasift {

class HeldFileLock {
public:
    explicit HeldFileLock(UniqueFd handle) : handle_(std::move(handle)) {}
    HeldFileLock(HeldFileLock&&) = default;
    HeldFileLock& operator=(HeldFileLock&&) = delete;
    HeldFileLock(const HeldFileLock&) = delete;
    HeldFileLock& operator=(const HeldFileLock&) = delete;
    // Unlocks and closes.
    ~HeldFileLock();

    int descriptor() const { return handle_.get(); }

private:
    UniqueFd handle_;
};

// Checks path as a storable target of at most maximumBytes, opens it read-write (created with mode 0600,
// never through a symbolic link, close-on-exec) and takes an exclusive flock, waiting for another holder
// when wait is true. Nothing when wait is false and the lock is held elsewhere.
// Errors: Failure<SavedReviewError>(invalid) for a link, a file that is not regular or is over the cap;
// std::system_error with errno when the file cannot be opened or locked (callers report their own
// "unavailable").
std::optional<HeldFileLock> lockFileExclusively(const std::filesystem::path& path, std::int64_t maximumBytes,
                                                bool wait);

}  // namespace lumasift
