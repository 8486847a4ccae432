#pragma once
// Runs one engine request inside the runtime cache's external-work marker, so a quit that closes the
// cache meanwhile refuses rather than removing files the engine is reading. Without an owner the body
// simply runs.
#include <memory>
#include <optional>
#include <string>

#include "platform/core/ProgrammingError.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"

namespace lumasift {

template <typename Body>
auto withExternalWork(const std::shared_ptr<OwnedCacheDirectory>& owner, Body&& body) -> decltype(body()) {
    if (!owner) return body();
    const std::string token = owner->beginExternalWork();
    std::optional<decltype(body())> result;
    try {
        result.emplace(body());
    } catch (...) {
        try {
            owner->endExternalWork(token);
        } catch (...) {
            rethrowProgrammingError();
        }
        throw;
    }
    try {
        owner->endExternalWork(token);
    } catch (...) {
        rethrowProgrammingError();
        // One more try: a marker left behind would keep the cache from closing.
        try {
            owner->endExternalWork(token);
        } catch (...) {
            rethrowProgrammingError();
        }
        throw;
    }
    return std::move(*result);
}

}  // namespace lumasift
