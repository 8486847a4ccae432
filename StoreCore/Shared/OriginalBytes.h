#pragma once
// The values of the original resource stream that other modules carry: what one streamed
// resource yielded and the stream's own errors. The stream itself lives elsewhere.
#include <cstdint>
#include <string>

#include "platform/core/Failure.h"

namespace lumasift {

// One streamed resource: bytes written and the lower-case hex SHA-256 of exactly those bytes.
struct LocalOriginalBytes {
    std::int64_t byteCount = 0;
    std::string sha256;
    bool operator==(const LocalOriginalBytes&) const = default;
};

enum class OriginalStreamError { resourceBudget, resourceTimeout, resourceUnavailable };
template <>
const char* failureName<OriginalStreamError>(OriginalStreamError code);

}  // namespace lumasift
