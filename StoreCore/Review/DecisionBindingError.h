#pragma once
// The decision binding's error: why a saved decision cannot be tied to the result in front of it.
// Compared by case only; no payloads and no texts of its own. Header-only, so that the saved review's
// receipt check can raise it without linking the decision services.
#include "platform/core/Failure.h"

namespace lumasift {

enum class DecisionBindingError { invalid, scopeMismatch, staleSnapshot, restoredNeedsValidation, unbound };

template <>
inline const char* failureName<DecisionBindingError>(DecisionBindingError code) {
    switch (code) {
        case DecisionBindingError::invalid: return "invalid";
        case DecisionBindingError::scopeMismatch: return "scopeMismatch";
        case DecisionBindingError::staleSnapshot: return "staleSnapshot";
        case DecisionBindingError::restoredNeedsValidation: return "restoredNeedsValidation";
        case DecisionBindingError::unbound: return "unbound";
    }
    return "failure";
}

}  // namespace lumasift
