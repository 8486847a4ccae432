#pragma once
// Small JPEG renditions of a library's photos, kept in the library folder ("derivatives/") so that a
// thumbnail costs one small read instead of decoding an original. An entry is keyed by the asset's local
// identifier, its revision (PhotoLibrary::ImageSource::revision) and the rendition's longer side; an
// asset whose revision changed simply misses, and writing its new rendition removes the old ones.
// Entries are written whole under a temporary name and renamed into place, so a reader sees an old entry,
// a new one or none; the folder is bounded: past the bound, the entries used longest ago go first.
// Nothing here is precious: a write that fails, or an entry that turns out damaged, only costs a decode.
//
// Threads: every member function may be called from any thread, and several processes may share one
// folder (the library tool writes renditions while an application reads them).
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "platform/core/Bytes.h"

namespace lumasift::photos {

class DerivativeCache {
public:
    static constexpr std::uint64_t kDefaultBoundBytes = 1ull << 30;

    // `folder` is created (mode 0700) on the first write, and only inside a parent folder that exists: the
    // parent is the library's folder, which a cache never makes.
    DerivativeCache(std::filesystem::path folder, std::uint64_t boundBytes = kDefaultBoundBytes);

    // The entry, when there is one; a hit marks it used now.
    std::optional<Bytes> read(const std::string& assetID, const std::string& revision, std::int64_t side) const;
    // The largest entry of the same asset and revision below `side`, with its side.
    std::optional<std::pair<std::int64_t, Bytes>> readSmaller(const std::string& assetID, const std::string& revision,
                                                              std::int64_t side) const;
    // Stores an entry atomically, removes the asset's entries of other revisions and keeps the folder
    // within its bound. False when the entry could not be written (nothing else changed then).
    bool write(const std::string& assetID, const std::string& revision, std::int64_t side, ByteView jpeg);
    // Removes one entry (a damaged one); harmless when it is gone.
    void remove(const std::string& assetID, const std::string& revision, std::int64_t side);

    const std::filesystem::path& folder() const { return folder_; }
    std::uint64_t boundBytes() const { return bound_; }
    // Bytes of every entry in the folder now (a walk of the folder).
    std::uint64_t bytesOnDisk() const;
    // Where an entry lives.
    std::filesystem::path entryPath(const std::string& assetID, const std::string& revision, std::int64_t side) const;

private:
    std::string assetKey(const std::string& assetID) const;
    // Removes the entries used longest ago, never `keep`, until the folder holds at most 90 % of the bound.
    void evict(const std::filesystem::path& keep);

    std::filesystem::path folder_;
    std::uint64_t bound_;
    mutable std::mutex mutex_;
    // Bytes in the folder as this instance counts them; none until the first write walks the folder.
    std::optional<std::uint64_t> counted_;
};

}  // namespace lumasift::photos
