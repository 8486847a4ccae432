#pragma once
// The engine's process-level contract: arguments, the bounded request read, dispatch to the snapshot
// run or the index session, and the reply with its exit status. main() only wires stdin and stdout.
//
// Arguments, in this order: "--cache-root" <absolute folder>, then optionally "--library-selection",
// then optionally "--index-root" <absolute folder>. With an index root the request is an index
// operation; otherwise it is a scan snapshot (the library snapshot run or the one-shot preview).
// The whole request is read before anything is written, so a runner that writes all of its request
// before reading can never deadlock on a full pipe.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "LumasiftStoreEngine/core/Analysis.h"

namespace lumasift::engine {

struct EngineArguments {
    std::string cacheRoot;
    bool librarySelection = false;
    std::optional<std::string> indexRoot;
};

// Throws Failure<EngineError::invalidArguments>.
EngineArguments parseArguments(const std::vector<std::string>& arguments);

// The largest request accepted on standard input: 64 MiB for a library selection, 8 MiB otherwise.
std::size_t requestCap(const EngineArguments& arguments);

struct EngineReply {
    int exitStatus = 0;  // 0 only with "ok" true
    std::string body;    // one JSON object
};

// Reads fd to its end, up to cap bytes; nothing when more arrives (the rest is not read).
std::optional<std::string> readAllBounded(int fd, std::size_t cap);

// Runs one request. Never throws: every failure becomes {"ok":false,"code","message"} with exit status 1.
EngineReply runEngine(const std::vector<std::string>& arguments, int inputFd, const AnalysisOptions& options = {});

}  // namespace lumasift::engine
