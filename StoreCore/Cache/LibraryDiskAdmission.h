#pragma once
// Disk admission for a full-library scan: a policy with two admission rules in exact signed 64-bit
// arithmetic, and the inspector that measures a folder's file system and allocation. Every refusal
// (a negative input, an invalid policy, an overflow, too little room) is
// Failure<ReviewFailure>(insufficientStorage); nothing is written.
//
// The rules are pure and thread-safe. LocalLibraryDiskInspector reads the file system synchronously on
// the calling thread and keeps no state; it walks the whole tree below the folder it is given on every
// call (one pass, relative to descriptors), so callers that only need free space measure an empty folder.
#include <cstdint>
#include <filesystem>

namespace lumasift {

struct LibraryDiskPolicy {
    std::int64_t maximumAllocatedBytes = 0;  // most bytes the scan may have allocated in its cache
    std::int64_t minimumFreeBytes = 0;       // free space that must remain after the next step
    std::int64_t metadataReserveBytes = 0;   // set aside for the scan's metadata files
    std::int64_t metadataBytesPerAsset = 0;  // metadata allowed per asset of the selection

    // The live application's policy: 512 MiB / 5 GiB / 64 MiB / 16 KiB.
    static constexpr LibraryDiskPolicy live() { return {536'870'912, 5'368'709'120, 67'108'864, 16'384}; }

    // Plain rule: allocated + reserve + extra must stay within the maximum and available - extra - reserve
    // must leave the minimum free. metadataBytesPerAsset plays no part.
    void admit(std::int64_t available, std::int64_t allocated, std::int64_t extra) const;
    // Metadata rule: staged originals + extra within the maximum, non-staged allocation + reserve within
    // max(reserve + count x per-asset, maximum) (unlimited when that overflows), and the minimum left free.
    void admitWithMetadata(std::int64_t available, std::int64_t allocated, std::int64_t staged, std::int64_t extra,
                           std::int64_t selectionCount) const;
    // max(reserve + count x per-asset, maximum); 0 for a negative count; INT64_MAX on overflow.
    std::int64_t metadataEstimate(std::int64_t selectionCount) const;
    // The scan client's selector: the metadata rule for an indexed engine, else the plain rule (which
    // ignores staged bytes and the count).
    void admitDisk(std::int64_t available, std::int64_t allocated, std::int64_t staged, std::int64_t extra,
                   bool indexedEngine, std::int64_t selectionCount) const;

    bool operator==(const LibraryDiskPolicy&) const = default;
};

struct LibraryDiskState {
    std::int64_t availableBytes = 0;  // free bytes of the file system, for an unprivileged user
    std::int64_t allocatedBytes = 0;  // allocated bytes of the regular files below the inspected folder
    bool operator==(const LibraryDiskState&) const = default;
};

class LibraryDiskInspector {
public:
    virtual ~LibraryDiskInspector() = default;
    virtual LibraryDiskState inspect(const std::filesystem::path& folder) const = 0;
};

// Free space from statvfs (f_bavail x f_frsize); allocation from st_blocks x 512 of every regular file.
// A symbolic link anywhere in the tree (the folder itself included), an overflowing sum or an
// unrepresentable free size is insufficientStorage; other file-system errors pass through as
// std::system_error. A folder that is not a directory holds nothing (allocated 0).
class LocalLibraryDiskInspector final : public LibraryDiskInspector {
public:
    LibraryDiskState inspect(const std::filesystem::path& folder) const override;
};

}  // namespace lumasift
