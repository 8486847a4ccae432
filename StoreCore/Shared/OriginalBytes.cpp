/*
 * Gives each stream error its case name through a switch over the enum; a value outside the enum
 * comes back as "failure".
 */
#include "StoreCore/Shared/OriginalBytes.h"

namespace lumasift {

template <>
const char* failureName<OriginalStreamError>(OriginalStreamError code) {
    switch (code) {
        case OriginalStreamError::resourceBudget: return "resourceBudget";
        case OriginalStreamError::resourceTimeout: return "resourceTimeout";
        case OriginalStreamError::resourceUnavailable: return "resourceUnavailable";
    }
    return "failure";
}

}  // namespace lumasift
