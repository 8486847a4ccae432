#pragma once
// The words both histories share: the decision ledger's and the album queue's member-selection history
// record each change with a kind (save or undo) and a date in the ledger's form. Plain values.
//
// Errors: decisionHistoryKindFromJson throws json::JsonDecodeError.
#include <string_view>

#include "platform/core/CanonicalJson.h"

namespace lumasift {

// Dates are seconds since 2001-01-01T00:00:00Z, as the ledger stores them.
using LedgerDate = double;
inline constexpr double kSecondsFrom1970To2001 = 978307200.0;
// The system's wall clock in that form.
LedgerDate currentLedgerDate();

enum class LocalDecisionHistoryKind { save, undo };
std::string_view decisionHistoryKindName(LocalDecisionHistoryKind kind);
// The kind named by the member "kind" of a stored change object; a JsonDecodeError for any other name.
LocalDecisionHistoryKind decisionHistoryKindFromJson(const json::Json& change, std::string_view path);

}  // namespace lumasift
