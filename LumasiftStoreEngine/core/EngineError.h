#pragma once
// The engine's one error enum. Every refusal becomes the reply {"ok":false,"code","message"} and a
// non-zero exit status. Messages name request fields and positions only: never a path, title,
// keyword, token or any other value taken from the request, because the caller logs them publicly.
#include "platform/core/Failure.h"

namespace lumasift::engine {

enum class EngineError {
    invalidArguments,   // command line not as the runner builds it
    invalidRequest,     // not JSON, a missing or mistyped field, a value out of range
    unsupportedSchema,  // schemaVersion other than 1
    requestTooLarge,    // standard input over the cap
    pathRefused,  // cachePath absolute, with "..", "." or empty components, through a symbolic link, not a regular file
    fileUnavailable,  // the cached file does not exist or cannot be read
    fileChanged,      // the cached file's size or SHA-256 differs from the request
    sessionRefused,   // no session in the index root, or the session token does not match
    sessionState,     // operation out of order: batch gap, ingest after finalize, pages before finalize
    storageFailed,    // the index database failed
    replyTooLarge,    // a page could not be kept under the document cap
};

// The reply's "code" string, e.g. "file_changed".
const char* errorCode(EngineError error);

}  // namespace lumasift::engine

namespace lumasift {
template <>
inline const char* failureName(engine::EngineError error) {
    return engine::errorCode(error);
}
}  // namespace lumasift
