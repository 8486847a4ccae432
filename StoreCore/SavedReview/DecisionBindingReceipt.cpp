/*
 * Checks a decision binding receipt against its rules and converts it to JSON and back. Decoding
 * settles only the shape: each key present with its type, the identifiers UUIDs, the two names
 * known. Version, token count, repeats and hexadecimal form are left to validate, so a decoded
 * receipt has to pass through it before its tokens or proof are relied on. The two JSON functions
 * must keep the same key names.
 */
#include "StoreCore/SavedReview/DecisionBindingReceipt.h"

#include <unordered_set>

#include "platform/core/Hex.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

constexpr std::size_t kMaximumTokensOutsideLibrary = 1000;

[[noreturn]] void invalid() { fail(DecisionBindingError::invalid); }

}  // namespace

// The scope bound takes photosLibrary as the last enumerator; a scope added after it would be
// refused here until the bound moves with it.
void DecisionBindingReceipt::validate() const {
    if (formatVersion != 1) invalid();
    // A scope read from anywhere but its name could hold another value of the enum's type.
    if (static_cast<int>(scope) < 0 || static_cast<int>(scope) > static_cast<int>(ReviewScope::photosLibrary)) invalid();
    // Exactly 1000 tokens still pass and 1001 fail; photosLibrary has no cap.
    if (scope != ReviewScope::photosLibrary && groupTokens.size() > kMaximumTokensOutsideLibrary) invalid();
    // Holds views into groupTokens instead of copies, which works because this const method leaves
    // the strings unchanged.
    std::unordered_set<std::string_view> seen;
    seen.reserve(groupTokens.size());
    for (const auto& token : groupTokens) {
        if (!seen.insert(token).second) invalid();
    }
    for (const auto& token : groupTokens) {
        if (!isLowerHex64(token)) invalid();
    }
    if (!isLowerHex64(proof)) invalid();
}

json::Json toJson(const DecisionBindingReceipt& value) {
    json::Json out = json::Json::object();
    out["formatVersion"] = value.formatVersion;
    out["scope"] = std::string(reviewScopeName(value.scope));
    out["snapshotID"] = value.snapshotID;
    out["ledgerID"] = value.ledgerID;
    out["fixtureScenario"] = std::string(fixtureScenarioName(value.fixtureScenario));
    out["groupTokens"] = value.groupTokens;
    out["proof"] = value.proof;
    return out;
}

DecisionBindingReceipt decisionBindingReceiptFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    DecisionBindingReceipt receipt;
    receipt.formatVersion = json::requireInt64(value, "formatVersion", path);
    const std::string scope = json::requireString(value, "scope", path);
    const auto parsedScope = reviewScopeFromName(scope);
    if (!parsedScope) throw json::JsonDecodeError(json::fieldPath(path, "scope") + ": unknown scope");
    receipt.scope = *parsedScope;
    receipt.snapshotID = json::requireUuid(value, "snapshotID", path);
    receipt.ledgerID = json::requireUuid(value, "ledgerID", path);
    const std::string scenario = json::requireString(value, "fixtureScenario", path);
    const auto parsedScenario = fixtureScenarioFromName(scenario);
    if (!parsedScenario) throw json::JsonDecodeError(json::fieldPath(path, "fixtureScenario") + ": unknown scenario");
    receipt.fixtureScenario = *parsedScenario;
    receipt.groupTokens = json::requireStringArray(value, "groupTokens", path);
    receipt.proof = json::requireString(value, "proof", path);
    return receipt;
}

}  // namespace lumasift
