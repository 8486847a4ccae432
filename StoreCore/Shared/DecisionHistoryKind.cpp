/*
 * Maps a history change's kind to its stored word and back, and gives the current time in ledger
 * seconds. Both directions use the same two words, so a kind that was written reads back as
 * itself.
 */
#include "StoreCore/Shared/DecisionHistoryKind.h"

#include <chrono>
#include <string>

#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

std::string_view decisionHistoryKindName(LocalDecisionHistoryKind kind) {
    return kind == LocalDecisionHistoryKind::save ? "save" : "undo";
}

LocalDecisionHistoryKind decisionHistoryKindFromJson(const json::Json& change, std::string_view path) {
    const std::string kind = json::requireString(change, "kind", path);
    if (kind == "save") return LocalDecisionHistoryKind::save;
    if (kind == "undo") return LocalDecisionHistoryKind::undo;
    throw json::JsonDecodeError(json::fieldPath(path, "kind") + ": not a change kind: " + kind);
}

LedgerDate currentLedgerDate() {
    auto since1970 = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // For example, Unix time 978307260 gives 60.0.
    return since1970 - kSecondsFrom1970To2001;
}

}  // namespace lumasift
