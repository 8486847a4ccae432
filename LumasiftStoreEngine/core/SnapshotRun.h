#pragma once
// The snapshot run (with or without "--library-selection") and the one-shot preview: one scan
// snapshot in, one full report out, nothing written anywhere.
#include "LumasiftStoreEngine/core/Analysis.h"
#include "LumasiftStoreEngine/core/Request.h"

namespace lumasift::engine {

// Verifies every resource's cached file beneath the cache root and returns the report. Throws
// Failure<EngineError> on any refusal.
Json runSnapshot(const Json& request, int cacheRootFd, const AnalysisOptions& options);

}  // namespace lumasift::engine
