#pragma once
// A selection cursor over descriptors already in memory: what the full-library scan pages through when
// its source cannot page itself. Owned by one scan and used from its thread only; no lock.
#include <cstdint>
#include <vector>

#include "StoreCore/LiveSession/LibrarySource.h"

namespace lumasift {

class ArrayLibraryCursor final : public LibrarySelectionCursor {
public:
    explicit ArrayLibraryCursor(std::vector<LibraryAssetDescriptor> assets)
        : assets_(std::move(assets)), selectionCount_(static_cast<std::int64_t>(assets_.size())) {}

    // Fixed at creation to the list's length; close() does not change it.
    std::int64_t selectionCount() const override { return selectionCount_; }
    // The next at most `maximum` descriptors (a maximum below 1 counts as 1); empty at the end and after
    // close().
    std::vector<LibraryAssetDescriptor> next(std::int64_t maximum, concurrency::CancellationToken cancellation) override;
    // Releases the descriptors.
    void close() noexcept override;

    std::int64_t offset() const { return offset_; }

private:
    std::vector<LibraryAssetDescriptor> assets_;
    std::int64_t offset_ = 0;
    std::int64_t selectionCount_ = 0;
};

}  // namespace lumasift
