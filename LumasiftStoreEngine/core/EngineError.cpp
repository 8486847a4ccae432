/*
 * Maps each engine error to the fixed string that runEngine puts in a refusal's code and that
 * failureName returns.
 */
#include "LumasiftStoreEngine/core/EngineError.h"

namespace lumasift::engine {

const char* errorCode(EngineError error) {
    // Without a default label, compilers can warn when a new enumerator has no case here.
    switch (error) {
        case EngineError::invalidArguments: return "invalid_arguments";
        case EngineError::invalidRequest: return "invalid_request";
        case EngineError::unsupportedSchema: return "unsupported_schema";
        case EngineError::requestTooLarge: return "request_too_large";
        case EngineError::pathRefused: return "path_refused";
        case EngineError::fileUnavailable: return "file_unavailable";
        case EngineError::fileChanged: return "file_changed";
        case EngineError::sessionRefused: return "session_refused";
        case EngineError::sessionState: return "session_state";
        case EngineError::storageFailed: return "storage_failed";
        case EngineError::replyTooLarge: return "reply_too_large";
    }
    // Reached only by a value outside the enumerators, such as a cast integer.
    return "engine_error";
}

}  // namespace lumasift::engine
