#pragma once
// The decision binding's error: why a saved decision cannot be tied to the result in front of it.
// Compared by case only; no payloads and no texts of its own.
#include "platform/core/Failure.h"

namespace lumasift {

enum class DecisionBindingError { invalid, scopeMismatch, staleSnapshot, restoredNeedsValidation, unbound };
template <> const char* failureName<DecisionBindingError>(DecisionBindingError code);

}  // namespace lumasift
