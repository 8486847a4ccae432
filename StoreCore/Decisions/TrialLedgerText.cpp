// The ledger file's canonical text, written and read straight from and into a TrialLedger. A ledger of the
// whole library holds hundreds of thousands of records; building a Json tree of it to sort, write, parse
// back and hash costs many times the file's own read, hash and replace, so the file is never built as one
// when it is spelled as this writer spells it. Any other spelling goes through the Json reading in
// TrialLedger.cpp, which judges it field by field.
#include <map>
#include <stdexcept>
#include <string>

#include "platform/concurrency/Compute.h"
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

// A string value as the writer quotes it. Ids, keys and names are plain ASCII, copied as they stand; any
// other text is checked and escaped as the writer does.
void appendLedgerString(std::string& out, std::string_view text) {
    bool plain = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        plain &= u >= 0x20 && u < 0x7f && u != '"' && u != '\\' && u != '/';
    }
    if (plain) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
        return;
    }
    if (!json::isWellFormedUtf8(text)) throw std::invalid_argument("canonical JSON: text is not UTF-8");
    json::appendQuoted(out, text);
}

// The members of one object written straight into out, keys given quoted with their colon, in byte order.
class LedgerObjectText {
public:
    explicit LedgerObjectText(std::string& out) : out_(out) { out_.push_back('{'); }
    ~LedgerObjectText() { out_.push_back('}'); }
    LedgerObjectText(const LedgerObjectText&) = delete;
    LedgerObjectText& operator=(const LedgerObjectText&) = delete;

    void key(std::string_view quotedKey) {
        if (!first_) out_.push_back(',');
        first_ = false;
        out_ += quotedKey;
    }
    void string(std::string_view quotedKey, std::string_view value) {
        key(quotedKey);
        appendLedgerString(out_, value);
    }

private:
    std::string& out_;
    bool first_ = true;
};

// A change, written straight into out: a ledger holds thousands of them.
void writeChange(std::string& out, const StoredDecisionChange& change) {
    LedgerObjectText o(out);
    if (change.after) o.string(R"("after":)", localReviewDecisionName(*change.after));
    o.key(R"("at":)");
    out += json::formatDouble(change.at);
    if (change.before) o.string(R"("before":)", localReviewDecisionName(*change.before));
    o.string(R"("groupToken":)", change.groupToken);
    o.string(R"("id":)", change.id);
    o.string(R"("kind":)", decisionHistoryKindName(change.kind));
    if (change.recoveredFrom) o.string(R"("recoveredFrom":)", *change.recoveredFrom);
    if (change.sessionID) o.string(R"("sessionID":)", *change.sessionID);
    if (change.undoOf) o.string(R"("undoOf":)", *change.undoOf);
}

// An array of strings, written straight into out: a whole library binds one token per group.
void writeStrings(std::string& out, const std::vector<std::string>& values) {
    out.push_back('[');
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out.push_back(',');
        appendLedgerString(out, values[i]);
    }
    out.push_back(']');
}

void writeReceipt(CanonicalWriter& w, std::string& out, const DecisionBindingReceipt& receipt) {
    w.beginObject();
    writeString(w, "fixtureScenario", fixtureScenarioName(receipt.fixtureScenario));
    w.key("formatVersion");
    w.integer(receipt.formatVersion);
    w.key("groupTokens");
    writeStrings(out, receipt.groupTokens);
    writeString(w, "ledgerID", receipt.ledgerID);
    writeString(w, "proof", receipt.proof);
    writeString(w, "scope", reviewScopeName(receipt.scope));
    writeString(w, "snapshotID", receipt.snapshotID);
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

// The lower-case hex SHA-256 of the text without its bytes from integrityStart to integrityEnd.
std::string ledgerTextDigest(std::string_view text, std::size_t integrityStart, std::size_t integrityEnd) {
    crypto::Sha256 digest;
    digest.update(text.substr(0, integrityStart));
    digest.update(text.substr(integrityEnd));
    return hexLower(digest.finish());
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
        writeReceipt(w, out, *ledger.activeBinding);
    }
    if (ledger.history) {
        w.key("history");
        out.push_back('[');
        for (std::size_t i = 0; i < ledger.history->size(); ++i) {
            if (i != 0) out.push_back(',');
            writeChange(out, (*ledger.history)[i]);
        }
        out.push_back(']');
    }
    if (ledger.historyCompacted) {
        w.key("historyCompacted");
        w.boolean(*ledger.historyCompacted);
    }
    // "integrity" sorts right before "ledgerID". Its member has the same length either way, so its place is
    // kept now and its digest, of the text around it, written in once the rest is known.
    const std::size_t integrityAt = out.size();
    const bool afterMember = integrityAt > 1;
    if (afterMember) out.push_back(',');
    out += R"("integrity":")";
    const std::size_t digestAt = out.size();
    out.append(64, '0');
    out.push_back('"');
    if (!afterMember) out.push_back(',');
    const std::size_t integrityEnd = out.size();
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

    out.replace(digestAt, 64, ledgerTextDigest(out, integrityAt, integrityEnd));
    return out;
}

std::optional<TrialLedger> readCanonicalLedgerFile(std::string_view text) {
    constexpr std::size_t kDigestedBeside = 1 << 20;
    TrialLedger ledger;
    std::string integrity;
    std::size_t integrityStart = 0, integrityEnd = 0;
    concurrency::Joinable<std::string> digested;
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
        // The digest of the rest does not depend on what is read from here on: a large file is hashed on
        // a thread of its own meanwhile.
        if (text.size() >= kDigestedBeside) {
            digested = concurrency::startJoinable(
                [text, integrityStart, integrityEnd] { return ledgerTextDigest(text, integrityStart, integrityEnd); });
        }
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
    const std::string digest = digested.valid() ? digested.get() : ledgerTextDigest(text, integrityStart, integrityEnd);
    if (digest != integrity) fail(DecisionPolicyError::invalidState, "integrity");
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
