/*
 * Turns a command line and one JSON request into a single JSON reply. runEngine parses the
 * arguments first, because they set the size cap for reading the input and choose between the
 * index session and the snapshot run. A step that fails throws, and the catch clauses at the end
 * turn the exception into a refusal with exit status 1. The functions share no state beyond what
 * they pass to each other.
 */
#include "LumasiftStoreEngine/core/Engine.h"

#include <cerrno>
#include <unistd.h>

#include "LumasiftStoreEngine/core/CacheFiles.h"
#include "LumasiftStoreEngine/core/EngineError.h"
#include "LumasiftStoreEngine/core/IndexSession.h"
#include "LumasiftStoreEngine/core/ReportJson.h"
#include "LumasiftStoreEngine/core/SnapshotRun.h"

namespace lumasift::engine {
namespace {

bool isAbsolute(const std::string& path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string::npos;
}

}  // namespace

EngineArguments parseArguments(const std::vector<std::string>& arguments) {
    EngineArguments parsed;
    std::size_t i = 0;
    // Moves on only when the flag matches, so an absent optional flag leaves i in place for the
    // next test. This also fixes the order: in "--cache-root /a --index-root /b
    // --library-selection" i stops at 4 of 5, and the last argument is refused.
    auto take = [&](const char* flag) {
        if (i < arguments.size() && arguments[i] == flag) {
            ++i;
            return true;
        }
        return false;
    };
    if (!take("--cache-root") || i >= arguments.size() || !isAbsolute(arguments[i])) {
        fail(EngineError::invalidArguments, "expected --cache-root and an absolute folder");
    }
    parsed.cacheRoot = arguments[i++];
    parsed.librarySelection = take("--library-selection");
    if (take("--index-root")) {
        if (i >= arguments.size() || !isAbsolute(arguments[i]))
            fail(EngineError::invalidArguments, "expected an absolute folder after --index-root");
        parsed.indexRoot = arguments[i++];
    }
    if (i != arguments.size()) fail(EngineError::invalidArguments, "unexpected argument");
    return parsed;
}

std::size_t requestCap(const EngineArguments& arguments) {
    return arguments.librarySelection ? 64u * 1024 * 1024 : 8u * 1024 * 1024;
}

std::optional<std::string> readAllBounded(int fd, std::size_t cap) {
    std::string data;
    char buffer[65536];
    while (true) {
        ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        if (got == 0) return data;
        // Checked before appending, so data never grows past the cap: exactly cap bytes are
        // accepted, one more is not.
        if (data.size() + std::size_t(got) > cap) return std::nullopt;
        data.append(buffer, std::size_t(got));
    }
}

EngineReply runEngine(const std::vector<std::string>& arguments, int inputFd, const AnalysisOptions& options) {
    try {
        EngineArguments parsed = parseArguments(arguments);
        std::optional<std::string> input = readAllBounded(inputFd, requestCap(parsed));
        if (!input) fail(EngineError::requestTooLarge, "the request is over its size cap or could not be read");
        Json request;
        try {
            request = json::parse(*input);
        } catch (const std::exception&) {
            // Fixed text, because a parser's message may quote the request.
            fail(EngineError::invalidRequest, "request: not a JSON document");
        }
        // Frees the raw text, up to 64 MiB, before the run begins its own work.
        input.reset();
        Json reply;
        if (parsed.indexRoot) {
            reply = runIndexRequest(request, IndexPaths{parsed.cacheRoot, *parsed.indexRoot}, options);
        } else {
            UniqueFd root = openRootFolder(parsed.cacheRoot);
            reply = runSnapshot(request, root.get(), options);
        }
        return {0, dumpJson(reply)};
    } catch (const Failure<EngineError>& failure) {
        return {1, dumpJson(refusalJson(errorCode(failure.code()), failure.detail()))};
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so this clause must stay ahead of the general
        // one.
        return {1, dumpJson(refusalJson("out_of_memory", "the engine ran out of memory"))};
    } catch (const std::exception&) {
        // Library exceptions may quote input; the reply says only that it failed.
        return {1, dumpJson(refusalJson("internal_error", "the engine failed"))};
    }
}

}  // namespace lumasift::engine
