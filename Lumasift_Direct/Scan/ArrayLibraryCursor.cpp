/*
 * Serves an in-memory list page by page, moving an offset forward until close() drops the list.
 */
#include "Lumasift_Direct/Scan/ArrayLibraryCursor.h"

#include <algorithm>

namespace lumasift {

std::vector<LibraryAssetDescriptor> ArrayLibraryCursor::next(std::int64_t maximum,
                                                             concurrency::CancellationToken cancellation) {
    concurrency::throwIfCancelled(cancellation);
    const auto size = static_cast<std::int64_t>(assets_.size());
    const std::int64_t start = std::min(offset_, size);
    // Clamping to the remainder before adding avoids overflow for a huge maximum: size 10, start 8
    // and maximum 5 end at 10.
    const std::int64_t end = start + std::min(std::max<std::int64_t>(maximum, 1), size - start);
    std::vector<LibraryAssetDescriptor> page(assets_.begin() + start, assets_.begin() + end);
    offset_ = end;
    return page;
}

void ArrayLibraryCursor::close() noexcept {
    // Swapping frees the capacity, which clear() would keep.
    std::vector<LibraryAssetDescriptor>().swap(assets_);
    offset_ = 0;
}

}  // namespace lumasift
