// The ledger file's canonical text, written and read straight from and into a TrialLedger. A ledger of the
// whole library holds hundreds of thousands of records; building a Json tree of it to sort, write, parse
// back and hash costs many times the file's own read, hash and replace, so the file is never built as one
// when it is spelled as this writer spells it. Any other spelling goes through the Json reading in
// TrialLedger.cpp, which judges it field by field.
#include <map>
#include <stdexcept>
#include <string>

#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

namespace {

using json::CanonicalReader;
using json::CanonicalWriter;

constexpr std::string_view kIntegrityKey = "integrity";

// ---- Writing -----------------------------------------------------------------------------------------

void writeString(CanonicalWriter& w, std::string_view key, std::string_view value) {
    w.key(key);
    w.string(value);
}

void writeOptional(CanonicalWriter& w, std::string_view key, const std::optional<std::string>& value) {
    if (value) writeString(w, key, *value);
}

void writeOptional(CanonicalWriter& w, std::string_view key, const std::optional<LocalReviewDecision>& value) {
    if (value) writeString(w, key, localReviewDecisionName(*value));
}

void writeReceipt(CanonicalWriter& w, const DecisionBindingReceipt& receipt) {
    w.beginObject();
    writeString(w, "fixtureScenario", fixtureScenarioName(receipt.fixtureScenario));
    w.key("formatVersion");
    w.integer(receipt.formatVersion);
    w.key("groupTokens");
    w.beginArray();
    for (const auto& token : receipt.groupTokens) w.string(token);
    w.endArray();
    writeString(w, "ledgerID", receipt.ledgerID);
    writeString(w, "proof", receipt.proof);
    writeString(w, "scope", reviewScopeName(receipt.scope));
    writeString(w, "snapshotID", receipt.snapshotID);
    w.endObject();
}

void writeChange(CanonicalWriter& w, const StoredDecisionChange& change) {
    w.beginObject();
    writeOptional(w, "after", change.after);
    w.key("at");
    w.number(change.at);
    writeOptional(w, "before", change.before);
    writeString(w, "groupToken", change.groupToken);
    writeString(w, "id", change.id);
    writeString(w, "kind", decisionHistoryKindName(change.kind));
    writeOptional(w, "recoveredFrom", change.recoveredFrom);
    writeOptional(w, "sessionID", change.sessionID);
    writeOptional(w, "undoOf", change.undoOf);
    w.endObject();
}

void writeSession(CanonicalWriter& w, const ReviewSessionRecord& session) {
    w.beginObject();
    if (session.endedAt) {
        w.key("endedAt");
        w.number(*session.endedAt);
    }
    writeString(w, "id", session.id);
    w.key("startedAt");
    w.number(session.startedAt);
    writeString(w, "title", session.title);
    if (session.totals) {
        const ReviewSessionTotals& totals = *session.totals;
        w.key("totals");
        w.beginObject();
        for (auto [key, value] : {std::pair<std::string_view, std::int64_t>{"distinctGroups", totals.distinctGroups},
                                  {"recoveredChoices", totals.recoveredChoices},
                                  {"savedChoices", totals.savedChoices},
                                  {"undoCount", totals.undoCount}}) {
            w.key(key);
            w.integer(value);
        }
        w.endObject();
    }
    w.endObject();
}

// ---- Reading -----------------------------------------------------------------------------------------

// A value the Json decoder refuses is left to it too, to name.
std::string readUuid(CanonicalReader& r) {
    std::string text = r.string();
    if (!isUpperUuid(text)) CanonicalReader::mismatch();
    return text;
}

LocalReviewDecision readDecision(CanonicalReader& r) {
    auto decision = localReviewDecisionFromName(r.string());
    if (!decision) CanonicalReader::mismatch();
    return *decision;
}

void require(CanonicalReader& r, std::string_view key) {
    if (!r.member(key)) CanonicalReader::mismatch();
}

DecisionBindingReceipt readReceipt(CanonicalReader& r) {
    DecisionBindingReceipt receipt;
    r.beginObject();
    require(r, "fixtureScenario");
    auto scenario = fixtureScenarioFromName(r.string());
    if (!scenario) CanonicalReader::mismatch();
    receipt.fixtureScenario = *scenario;
    require(r, "formatVersion");
    receipt.formatVersion = r.integer();
    require(r, "groupTokens");
    r.beginArray();
    while (r.nextElement()) receipt.groupTokens.push_back(r.string());
    require(r, "ledgerID");
    receipt.ledgerID = readUuid(r);
    require(r, "proof");
    receipt.proof = r.string();
    require(r, "scope");
    auto scope = reviewScopeFromName(r.string());
    if (!scope) CanonicalReader::mismatch();
    receipt.scope = *scope;
    require(r, "snapshotID");
    receipt.snapshotID = readUuid(r);
    r.endObject();
    return receipt;
}

StoredDecisionChange readChange(CanonicalReader& r) {
    StoredDecisionChange change;
    r.beginObject();
    if (r.member("after")) change.after = readDecision(r);
    require(r, "at");
    change.at = r.number();
    if (r.member("before")) change.before = readDecision(r);
    require(r, "groupToken");
    change.groupToken = r.string();
    require(r, "id");
    change.id = readUuid(r);
    require(r, "kind");
    const std::string kind = r.string();
    if (kind == "undo") {
        change.kind = LocalDecisionHistoryKind::undo;
    } else if (kind != "save") {
        CanonicalReader::mismatch();
    }
    if (r.member("recoveredFrom")) change.recoveredFrom = readUuid(r);
    if (r.member("sessionID")) change.sessionID = readUuid(r);
    if (r.member("undoOf")) change.undoOf = readUuid(r);
    r.endObject();
    return change;
}

ReviewSessionRecord readSession(CanonicalReader& r) {
    ReviewSessionRecord session;
    r.beginObject();
    if (r.member("endedAt")) session.endedAt = r.number();
    require(r, "id");
    session.id = readUuid(r);
    require(r, "startedAt");
    session.startedAt = r.number();
    require(r, "title");
    session.title = r.string();
    if (r.member("totals")) {
        ReviewSessionTotals totals;
        r.beginObject();
        for (auto [key, value] : {std::pair<std::string_view, std::int64_t*>{"distinctGroups", &totals.distinctGroups},
                                  {"recoveredChoices", &totals.recoveredChoices},
                                  {"savedChoices", &totals.savedChoices},
                                  {"undoCount", &totals.undoCount}}) {
            require(r, key);
            *value = r.integer();
        }
        r.endObject();
        session.totals = totals;
    }
    r.endObject();
    return session;
}

// Room for the whole text, so that it is never moved while it grows. An estimate above the size costs
// nothing: pages the text never reaches are never touched.
std::size_t estimatedSize(const TrialLedger& ledger) {
    std::size_t size = 1024;
    size += ledger.records.size() * 128;
    if (ledger.history) size += ledger.history->size() * 512;
    if (ledger.reviewSessions) {
        for (const auto& session : *ledger.reviewSessions) size += 512 + 6 * session.title.size();
    }
    if (ledger.activeBinding) size += 512 + ledger.activeBinding->groupTokens.size() * 128;
    return size;
}

// The records object, written straight into out: a whole-library ledger holds one record per group. The
// map keeps its keys in byte order and once each, as the canonical form has them; a key of 64 lower-case
// hex digits needs no escape, any other is checked and quoted as the writer does.
void writeRecords(std::string& out, const std::map<std::string, DecisionRecord, std::less<>>& records) {
    out.push_back('{');
    bool first = true;
    for (const auto& [key, record] : records) {
        if (!first) out.push_back(',');
        first = false;
        if (isLowerHex64(key)) {
            out.push_back('"');
            out += key;
            out += "\":";
        } else {
            if (!json::isWellFormedUtf8(key)) throw std::invalid_argument("canonical JSON: text is not UTF-8");
            json::appendQuoted(out, key);
            out.push_back(':');
        }
        if (!record.decision) {
            out += "{}";
        } else if (*record.decision == LocalReviewDecision::keepBoth) {
            out += R"({"decision":"keepBoth"})";
        } else {
            out += R"({"decision":"reviewLater"})";
        }
    }
    out.push_back('}');
}

}  // namespace

std::string ledgerFileText(const TrialLedger& ledger) {
    std::string out;
    out.reserve(estimatedSize(ledger));
    CanonicalWriter w(out);
    w.beginObject();
    if (ledger.activeBinding) {
        w.key("activeBinding");
        writeReceipt(w, *ledger.activeBinding);
    }
    if (ledger.history) {
        w.key("history");
        w.beginArray();
        for (const auto& change : *ledger.history) writeChange(w, change);
        w.endArray();
    }
    if (ledger.historyCompacted) {
        w.key("historyCompacted");
        w.boolean(*ledger.historyCompacted);
    }
    // "integrity" sorts right before "ledgerID"; it goes in there once the digest of the rest is known.
    const std::size_t integrityAt = out.size();
    writeString(w, "ledgerID", ledger.ledgerID);
    w.key("records");
    writeRecords(out, ledger.records);
    if (ledger.reviewSessions) {
        w.key("reviewSessions");
        w.beginArray();
        for (const auto& session : *ledger.reviewSessions) writeSession(w, session);
        w.endArray();
    }
    writeString(w, "salt", ledger.salt);
    w.key("schemaVersion");
    w.integer(ledger.schemaVersion);
    writeString(w, "scope", reviewScopeName(ledger.scope));
    w.endObject();

    std::string member = "\"integrity\":\"";
    member += sha256DigestHex(out);
    member += '"';
    // The comma goes between it and the member before, or, with none before, between it and "ledgerID".
    if (out[integrityAt] == ',') {
        member.insert(member.begin(), ',');
    } else {
        member.push_back(',');
    }
    out.insert(integrityAt, member);
    return out;
}

std::optional<TrialLedger> readCanonicalLedgerFile(std::string_view text) {
    TrialLedger ledger;
    std::string integrity;
    std::size_t integrityStart = 0, integrityEnd = 0;
    try {
        CanonicalReader r(text);
        r.beginObject();
        if (r.member("activeBinding")) ledger.activeBinding = readReceipt(r);
        if (r.member("history")) {
            ledger.history.emplace();
            r.beginArray();
            while (r.nextElement()) ledger.history->push_back(readChange(r));
        }
        if (r.member("historyCompacted")) ledger.historyCompacted = r.boolean();
        require(r, kIntegrityKey);
        // From its key's opening quote through the comma before "ledgerID", which always follows.
        integrityStart = r.offset() - kIntegrityKey.size() - 3;
        integrity = r.string();
        integrityEnd = r.offset() + 1;
        require(r, "ledgerID");
        ledger.ledgerID = readUuid(r);
        require(r, "records");
        r.beginObject();
        while (std::optional<std::string> key = r.nextKey()) {
            DecisionRecord record;
            r.beginObject();
            if (r.member("decision")) record.decision = readDecision(r);
            r.endObject();
            // Keys come in byte order, each after the last.
            ledger.records.emplace_hint(ledger.records.end(), std::move(*key), record);
        }
        r.endObject();
        if (r.member("reviewSessions")) {
            ledger.reviewSessions.emplace();
            r.beginArray();
            while (r.nextElement()) ledger.reviewSessions->push_back(readSession(r));
        }
        require(r, "salt");
        ledger.salt = r.string();
        require(r, "schemaVersion");
        ledger.schemaVersion = r.integer();
        require(r, "scope");
        auto scope = reviewScopeFromName(r.string());
        if (!scope) CanonicalReader::mismatch();
        ledger.scope = *scope;
        r.endObject();
        r.finish();
    } catch (const CanonicalReader::NotCanonical&) {
        return std::nullopt;
    }
    // The text is canonical, so without the "integrity" member it is the canonical text the digest covers.
    crypto::Sha256 digest;
    digest.update(text.substr(0, integrityStart));
    digest.update(text.substr(integrityEnd));
    if (digestHexBytes(digest.finish()) != integrity) fail(DecisionPolicyError::invalidState, "integrity");
    return ledger;
}

TrialLedger decodeLedgerText(std::string_view text, ReviewScope storeScope) {
    if (std::optional<TrialLedger> ledger = readCanonicalLedgerFile(text)) {
        ledger->validate(storeScope);
        return std::move(*ledger);
    }
    return decodeLedgerFile(json::parse(text), storeScope);
}

}  // namespace lumasift
