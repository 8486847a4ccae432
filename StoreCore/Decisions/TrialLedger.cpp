/*
 * Decodes, checks, changes and encodes the ledger, which holds one record per group and the
 * history of changes that led there. A file passes through decodeLedgerFile, which checks its
 * digest and keys, builds the ledger and calls validate; encodedWithIntegrity runs validate again
 * before a ledger's text is handed out. Records and history have to agree, so recordChange and
 * undoLastChange update both, and the replay compares them. compactHistory drops old changes but
 * keeps references intact, and freezes the totals of sessions that lose some.
 */
#include "StoreCore/Decisions/TrialLedger.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <set>
#include <unordered_set>

#include "platform/concurrency/Compute.h"
#include "platform/core/Crypto.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

constexpr std::size_t kMaximumTitleBytes = 160;

[[noreturn]] void invalidState(std::string detail) { fail(DecisionPolicyError::invalidState, std::move(detail)); }
[[noreturn]] void staleHistory() { fail(DecisionHistoryError::staleHistory); }

// Dates count seconds from 2001, so earlier ones are negative: -1 is one second before 2001 and
// passes, while anything before 1970 is refused, as are NaN and infinity.
bool finiteSince1970(LedgerDate date) { return std::isfinite(date) && date + kSecondsFrom1970To2001 >= 0; }

// The number of bytes a scalar takes in UTF-8: U+00E9 is at or above 0x80 and below 0x800, so it
// takes 2. trimmedSessionTitle uses it to turn scalar positions into byte offsets.
std::size_t utf8Length(char32_t scalar) {
    if (scalar < 0x80) return 1;
    if (scalar < 0x800) return 2;
    if (scalar < 0x10000) return 3;
    return 4;
}

}  // namespace

std::string trimmedSessionTitle(const std::string& text) {
    auto scalars = decodeUtf8(text);
    // Text that is not valid UTF-8 is returned untrimmed; titleAcceptable refuses it later.
    if (!scalars) return text;
    std::size_t first = 0, last = scalars->size();
    while (first < last && isWhitespaceOrNewlineScalar((*scalars)[first])) ++first;
    while (last > first && isWhitespaceOrNewlineScalar((*scalars)[last - 1])) --last;
    // The ends were found in scalars, but substr counts bytes. For a space, U+00E9 and a space,
    // first is 1 and last is 2, so begin is 1 and length is 2, which cuts out both bytes of the
    // letter. Text of nothing but whitespace gives length 0 and an empty title.
    std::size_t begin = 0;
    for (std::size_t i = 0; i < first; ++i) begin += utf8Length((*scalars)[i]);
    std::size_t length = 0;
    for (std::size_t i = first; i < last; ++i) length += utf8Length((*scalars)[i]);
    return text.substr(begin, length);
}

namespace {

// The limit counts bytes, not letters: 80 two-byte letters fill it. The size is tested first, so
// an overlong title is not decoded. Surrounding whitespace is accepted as long as something
// remains after trimming.
bool titleAcceptable(const std::string& title) {
    if (title.size() > kMaximumTitleBytes) return false;
    auto scalars = decodeUtf8(title);
    if (!scalars) return false;
    if (trimmedSessionTitle(title).empty()) return false;
    return std::none_of(scalars->begin(), scalars->end(), isControlScalar);
}

// The salt is kept as 64 lower-case hex digits and used as a 32-byte HMAC key; a salt of another
// shape fails as invalidState before any key is made.
Bytes saltKey(const std::string& salt) {
    if (!isLowerHex64(salt)) invalidState("salt");
    auto bytes = bytesFromHex(salt);
    if (!bytes || bytes->size() != 32) invalidState("salt");
    return *bytes;
}

// ---- JSON form ----------------------------------------------------------------------------------------

std::optional<LocalReviewDecision> optionalDecision(const json::Json& object, std::string_view key,
                                                    std::string_view path) {
    auto name = json::optionalString(object, key, path);
    if (!name) return std::nullopt;
    auto decision = localReviewDecisionFromName(*name);
    // An unknown name is an error, not an absent decision; otherwise the group would read as
    // undecided and the next save would lose what was stored.
    if (!decision) throw json::JsonDecodeError(json::fieldPath(path, key) + ": not a decision: " + *name);
    return decision;
}

json::Json toJson(const StoredDecisionChange& change) {
    json::Json out = {{"id", change.id},
                      {"groupToken", change.groupToken},
                      {"at", change.at},
                      {"kind", std::string(decisionHistoryKindName(change.kind))}};
    // An absent value is left out instead of written as null, and changeFromJson reads a missing
    // member back as absent, so the two must stay in step.
    if (change.before) out["before"] = std::string(localReviewDecisionName(*change.before));
    if (change.after) out["after"] = std::string(localReviewDecisionName(*change.after));
    if (change.undoOf) out["undoOf"] = *change.undoOf;
    if (change.sessionID) out["sessionID"] = *change.sessionID;
    if (change.recoveredFrom) out["recoveredFrom"] = *change.recoveredFrom;
    return out;
}

// Checks only member types and the form of ids. Whether the change fits its neighbours is decided
// later, in replayChanges and validateReviewSessions.
StoredDecisionChange changeFromJson(const json::Json& value, const std::string& path) {
    json::requireObject(value, path);
    StoredDecisionChange change;
    change.id = json::requireUuid(value, "id", path);
    change.groupToken = json::requireString(value, "groupToken", path);
    change.at = json::requireDouble(value, "at", path);
    change.kind = decisionHistoryKindFromJson(value, path);
    change.before = optionalDecision(value, "before", path);
    change.after = optionalDecision(value, "after", path);
    change.undoOf = json::optionalUuid(value, "undoOf", path);
    change.sessionID = json::optionalUuid(value, "sessionID", path);
    change.recoveredFrom = json::optionalUuid(value, "recoveredFrom", path);
    return change;
}

json::Json toJson(const ReviewSessionTotals& totals) {
    return {{"savedChoices", totals.savedChoices},
            {"recoveredChoices", totals.recoveredChoices},
            {"undoCount", totals.undoCount},
            {"distinctGroups", totals.distinctGroups}};
}

json::Json toJson(const ReviewSessionRecord& session) {
    json::Json out = {{"id", session.id}, {"title", session.title}, {"startedAt", session.startedAt}};
    if (session.endedAt) out["endedAt"] = *session.endedAt;
    if (session.totals) out["totals"] = toJson(*session.totals);
    return out;
}

ReviewSessionRecord sessionFromJson(const json::Json& value, const std::string& path) {
    json::requireObject(value, path);
    ReviewSessionRecord session;
    session.id = json::requireUuid(value, "id", path);
    session.title = json::requireString(value, "title", path);
    session.startedAt = json::requireDouble(value, "startedAt", path);
    session.endedAt = json::optionalDouble(value, "endedAt", path);
    // Missing totals stay absent and do not become zeros: absence means that the session's changes
    // are still counted from the history.
    if (const json::Json* totals = json::member(value, "totals")) {
        std::string totalsPath = json::fieldPath(path, "totals");
        json::requireObject(*totals, totalsPath);
        session.totals = ReviewSessionTotals{json::requireInt64(*totals, "savedChoices", totalsPath),
                                             json::requireInt64(*totals, "recoveredChoices", totalsPath),
                                             json::requireInt64(*totals, "undoCount", totalsPath),
                                             json::requireInt64(*totals, "distinctGroups", totalsPath)};
    }
    return session;
}

// ---- File shape ---------------------------------------------------------------------------------------

bool keysAmong(const json::Json& object, std::initializer_list<std::string_view> allowed) {
    // Missing keys pass, extra ones do not. toJson writes only the members it knows, so an unknown
    // key that was let through would vanish at the next save.
    for (const auto& item : object.items()) {
        if (std::find(allowed.begin(), allowed.end(), item.key()) == allowed.end()) return false;
    }
    return true;
}

void requireObjectsWithKeys(const json::Json& document, std::string_view key,
                            std::initializer_list<std::string_view> allowed) {
    auto found = document.find(key);
    // A missing list passes, because older schema versions have none; validate decides which
    // version must have one.
    if (found == document.end()) return;
    if (!found->is_array()) invalidState(std::string(key) + " is not an array");
    for (const json::Json& element : *found) {
        if (!element.is_object() || !keysAmong(element, allowed)) invalidState(std::string(key) + " element keys");
    }
}

}  // namespace

std::string_view localReviewDecisionName(LocalReviewDecision decision) {
    // These names are stored in ledger files, and localReviewDecisionFromName must accept the same
    // ones. A further decision would be written as "reviewLater" here until both functions know
    // it.
    return decision == LocalReviewDecision::keepBoth ? "keepBoth" : "reviewLater";
}

std::optional<LocalReviewDecision> localReviewDecisionFromName(std::string_view name) {
    if (name == "keepBoth") return LocalReviewDecision::keepBoth;
    if (name == "reviewLater") return LocalReviewDecision::reviewLater;
    return std::nullopt;
}

// A recovered save counts twice, as a save and as a recovery. For one group with a save, its undo
// and a recovery of that save, the totals are 2 saved, 1 undone, 1 recovered and 1 distinct group.
ReviewSessionTotals ReviewSessionTotals::counting(const std::vector<const StoredDecisionChange*>& changes) {
    ReviewSessionTotals totals;
    std::unordered_set<std::string_view> groups;
    for (const StoredDecisionChange* change : changes) {
        if (change->kind == LocalDecisionHistoryKind::save) ++totals.savedChoices;
        if (change->kind == LocalDecisionHistoryKind::undo) ++totals.undoCount;
        if (change->recoveredFrom) ++totals.recoveredChoices;
        // The set holds views into the changes, which the caller keeps alive for the length of the
        // call.
        groups.insert(change->groupToken);
    }
    totals.distinctGroups = static_cast<std::int64_t>(groups.size());
    return totals;
}

ReviewSessionTotals ReviewSessionTotals::counting(const std::vector<StoredDecisionChange>& changes) {
    std::vector<const StoredDecisionChange*> pointers;
    pointers.reserve(changes.size());
    for (const auto& change : changes) pointers.push_back(&change);
    return counting(pointers);
}

// ---- JSON of the whole document ----------------------------------------------------------------------

json::Json toJson(const TrialLedger& ledger) {
    json::Json records = json::Json::object();
    for (const auto& [key, record] : ledger.records) {
        json::Json object = json::Json::object();
        // A group whose decision was undone is written as an empty object, so its key survives and
        // can still be matched with its history.
        if (record.decision) object["decision"] = std::string(localReviewDecisionName(*record.decision));
        records[key] = std::move(object);
    }
    json::Json out = {{"schemaVersion", ledger.schemaVersion},
                      {"scope", std::string(reviewScopeName(ledger.scope))},
                      {"ledgerID", ledger.ledgerID},
                      {"salt", ledger.salt},
                      {"records", std::move(records)}};
    if (ledger.activeBinding) out["activeBinding"] = toJson(*ledger.activeBinding);
    // An empty history is written as an empty array and an absent one not at all; validate treats
    // the two differently.
    if (ledger.history) {
        json::Json history = json::Json::array();
        for (const auto& change : *ledger.history) history.push_back(toJson(change));
        out["history"] = std::move(history);
    }
    if (ledger.reviewSessions) {
        json::Json sessions = json::Json::array();
        for (const auto& session : *ledger.reviewSessions) sessions.push_back(toJson(session));
        out["reviewSessions"] = std::move(sessions);
    }
    if (ledger.historyCompacted) out["historyCompacted"] = *ledger.historyCompacted;
    return out;
}

// Builds the ledger from members of the right type without judging their meaning. The integrity
// member is not read here, since decodeLedgerFile has removed it; validate must follow before the
// ledger is used.
TrialLedger trialLedgerFromJson(const json::Json& document) {
    json::requireObject(document, "");
    TrialLedger ledger;
    ledger.schemaVersion = json::requireInt64(document, "schemaVersion", "");
    std::string scope = json::requireString(document, "scope", "");
    auto parsedScope = reviewScopeFromName(scope);
    if (!parsedScope) throw json::JsonDecodeError("scope: unknown scope: " + scope);
    ledger.scope = *parsedScope;
    ledger.ledgerID = json::requireUuid(document, "ledgerID", "");
    ledger.salt = json::requireString(document, "salt", "");
    const json::Json& records = json::requireObjectMember(document, "records", "");
    for (const auto& item : records.items()) {
        std::string path = json::fieldPath("records", item.key());
        json::requireObject(item.value(), path);
        ledger.records[item.key()] = DecisionRecord{optionalDecision(item.value(), "decision", path)};
    }
    if (const json::Json* binding = json::member(document, "activeBinding")) {
        ledger.activeBinding = decisionBindingReceiptFromJson(*binding, "activeBinding");
    }
    if (json::member(document, "history")) {
        const json::Json& history = json::requireArrayMember(document, "history", "");
        // Created even for an empty array, so that presence survives the round trip.
        ledger.history.emplace();
        ledger.history->reserve(history.size());
        for (std::size_t i = 0; i < history.size(); ++i) {
            ledger.history->push_back(changeFromJson(history[i], json::indexPath("history", i)));
        }
    }
    if (json::member(document, "reviewSessions")) {
        const json::Json& sessions = json::requireArrayMember(document, "reviewSessions", "");
        ledger.reviewSessions.emplace();
        for (std::size_t i = 0; i < sessions.size(); ++i) {
            ledger.reviewSessions->push_back(sessionFromJson(sessions[i], json::indexPath("reviewSessions", i)));
        }
    }
    ledger.historyCompacted = json::optionalBool(document, "historyCompacted", "");
    return ledger;
}

TrialLedger decodeLedgerFile(const json::Json& parsed, ReviewScope storeScope) {
    if (!parsed.is_object()) invalidState("not an object");
    if (!keysAmong(parsed, {"schemaVersion", "scope", "ledgerID", "salt", "records", "activeBinding", "history",
                            "reviewSessions", "historyCompacted", "integrity"})) {
        invalidState("unknown top-level key");
    }
    auto integrity = parsed.find("integrity");
    if (integrity == parsed.end() || !integrity->is_string()) invalidState("integrity missing");
    // The digest cannot cover itself, so it is taken over a copy without that member. What is
    // hashed is the canonical text of the parsed document, not the bytes of the file.
    json::Json document = parsed;
    document.erase("integrity");
    if (sha256DigestHex(json::canonical(document)) != integrity->get<std::string>()) invalidState("integrity");

    // The shape is checked before decoding because trialLedgerFromJson looks up members by name
    // and would pass over extra keys without a word.
    auto records = document.find("records");
    if (records == document.end() || !records->is_object()) invalidState("records");
    for (const auto& item : records->items()) {
        if (!item.value().is_object() || !keysAmong(item.value(), {"decision"})) invalidState("record keys");
    }
    requireObjectsWithKeys(document, "history",
                           {"id", "groupToken", "at", "kind", "before", "after", "undoOf", "sessionID", "recoveredFrom"});
    requireObjectsWithKeys(document, "reviewSessions", {"id", "title", "startedAt", "endedAt", "totals"});
    if (auto binding = document.find("activeBinding"); binding != document.end()) {
        static const std::set<std::string> kReceiptKeys = {"formatVersion",   "scope",       "snapshotID", "ledgerID",
                                                           "fixtureScenario", "groupTokens", "proof"};
        if (!binding->is_object()) invalidState("activeBinding");
        std::set<std::string> keys;
        for (const auto& item : binding->items()) keys.insert(item.key());
        // Unlike keysAmong, this asks for equality: a missing key is refused as well as an extra
        // one.
        if (keys != kReceiptKeys) invalidState("activeBinding keys");
    }

    TrialLedger ledger = trialLedgerFromJson(document);
    ledger.validate(storeScope);
    return ledger;
}

// ---- Replay ------------------------------------------------------------------------------------------

namespace {

// The history replayed: each group's decision at the end and its unreversed saves, chained from the
// newest down through positions of the history.
struct Replay {
    // The largest size_t, which cannot be a position in a history, marks the end of a chain.
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    struct Group {
        std::optional<LocalReviewDecision> decision;
        std::size_t top = kNone;  // the newest unreversed save
    };
    // The keys are views of the history's group tokens, so the replay must not be used after the
    // history is changed or moved.
    std::unordered_map<std::string_view, Group> groups;
    // One array serves as the stacks of all groups. If a group saves at positions 0, 3 and 5, top
    // is 5, below[5] is 3, below[3] is 0 and below[0] is kNone; an undo then just sets top to 3.
    std::vector<std::size_t> below;  // for a save on a stack, the save under it

    // A group's unreversed saves, oldest first.
    std::vector<const StoredDecisionChange*> stack(const std::vector<StoredDecisionChange>& history,
                                                   const Group& group) const {
        std::vector<const StoredDecisionChange*> saves;
        for (std::size_t at = group.top; at != kNone; at = below[at]) saves.push_back(&history[at]);
        std::reverse(saves.begin(), saves.end());
        return saves;
    }
};

// Replays the history from the start and checks every step of it.
Replay replayChanges(const TrialLedger& ledger) {
    Replay replay;
    if (!ledger.history) return replay;
    const std::vector<StoredDecisionChange>& history = *ledger.history;
    replay.below.assign(history.size(), Replay::kNone);
    std::unordered_map<std::string_view, std::size_t> walked;
    walked.reserve(history.size());
    replay.groups.reserve(history.size());
    for (std::size_t at = 0; at < history.size(); ++at) {
        const StoredDecisionChange& change = history[at];
        if (!isLowerHex64(change.groupToken)) invalidState("history group key");
        // The change is entered before its own references are looked up, so a recovery that names
        // itself is found in the table and needs the test against its own position below.
        if (!walked.try_emplace(change.id, at).second) invalidState("repeated change id");
        if (!finiteSince1970(change.at)) invalidState("change time");
        // A group's first change supplies the starting decision, because its record may be older
        // than the history or compaction may have cut what came before. From the second change on,
        // before must equal the decision reached so far.
        auto [state, first] = replay.groups.try_emplace(change.groupToken, Replay::Group{change.before});
        Replay::Group& group = state->second;
        if (change.before != group.decision) invalidState("broken before chain");
        // A recovery must be a save that names an earlier save of the same group with the same
        // resulting decision.
        if (change.recoveredFrom) {
            auto source = walked.find(*change.recoveredFrom);
            if (change.kind != LocalDecisionHistoryKind::save || source == walked.end() || source->second == at ||
                history[source->second].kind != LocalDecisionHistoryKind::save ||
                history[source->second].groupToken != change.groupToken || history[source->second].after != change.after) {
                invalidState("recovery does not fit");
            }
        }
        // Only the newest unreversed save can be undone, and the undo must lead back to the
        // decision that save replaced. If the save went from none to keepBoth, its undo goes from
        // keepBoth to none.
        if (change.kind == LocalDecisionHistoryKind::undo) {
            const StoredDecisionChange* top = group.top == Replay::kNone ? nullptr : &history[group.top];
            if (!top || !change.undoOf || *change.undoOf != top->id || top->after != group.decision ||
                change.after != top->before) {
                invalidState("undo does not fit");
            }
            // Taking the save off the stack exposes the one under it, which the next undo must
            // name.
            group.top = replay.below[group.top];
        } else {
            // A save must set a decision that differs from the current one; recordChange adds no
            // change for a repeated choice.
            if (change.undoOf || !change.after || change.after == group.decision) invalidState("save does not fit");
            replay.below[at] = group.top;
            group.top = at;
        }
        group.decision = change.after;
    }
    return replay;
}

// Counts the records of replayed groups, and whether each holds its group's decision at the end of the
// history, as a walk over the records meets them: one walk in their order instead of a tree search for each
// group, which would jump through memory with a miss of the cache at nearly every step.
struct ReplayedRecords {
    std::size_t matched = 0;
    bool fit = true;
    void meet(const Replay& replay, std::string_view key, const DecisionRecord& record) {
        auto group = replay.groups.find(key);
        // A record without changes in the history is passed over: it may date from before the
        // history was kept, or its changes may have been compacted away.
        if (group == replay.groups.end()) return;
        fit &= record.decision == group->second.decision;
        ++matched;
    }
    void require(const Replay& replay) const {
        // The count catches a group that has changes but no record: with 3 replayed groups and 2
        // records met, fit may still be true, yet 2 differs from 3.
        if (!fit || matched != replay.groups.size()) invalidState("record differs from history");
    }
};

// The replay, its end checked against the records.
Replay replayHistory(const TrialLedger& ledger) {
    Replay replay = replayChanges(ledger);
    ReplayedRecords met;
    for (const auto& [key, record] : ledger.records) met.meet(replay, key, record);
    met.require(replay);
    return replay;
}

// The newest save of one group that no undo reversed, from that group's changes alone: a save goes on its
// stack, an undo takes the save it names off the top. Null when none is left. The rest of the history is
// not looked at: a change ends in a save, and the save checks the whole history again before it writes.
const StoredDecisionChange* newestUnreversedSave(const TrialLedger& ledger, std::string_view groupToken) {
    if (!ledger.history) return nullptr;
    std::vector<const StoredDecisionChange*> stack;
    for (const StoredDecisionChange& change : *ledger.history) {
        if (change.groupToken != groupToken) continue;
        if (change.kind == LocalDecisionHistoryKind::save) {
            stack.push_back(&change);
        } else if (stack.empty() || change.undoOf != stack.back()->id) {
            // An undo without undoOf ends here too, since an absent value does not equal an id.
            invalidState("undo does not fit");
        } else {
            stack.pop_back();
        }
    }
    // The result points into the ledger's history and does not outlast an append to it.
    return stack.empty() ? nullptr : stack.back();
}

}  // namespace

// ---- Validation --------------------------------------------------------------------------------------

void TrialLedger::validate(ReviewScope storeScope) const {
    // The version limits what a ledger may hold: a binding needs version 2, a history version 3,
    // sessions and links to them version 4, and the compaction mark version 5. From version 3 on
    // the history must be present, even if empty.
    if (schemaVersion < 1 || schemaVersion > 5) invalidState("schemaVersion");
    if (scope != storeScope) invalidState("scope");
    if (!isLowerHex64(salt)) invalidState("salt");
    // The history is replayed first so that one walk over the records checks their keys and meets the
    // replayed groups; a failed replay is reported in its place below, after the checks before it.
    Replay replay;
    std::exception_ptr replayFailure;
    if (history) {
        try {
            replay = replayChanges(*this);
        } catch (...) {
            replayFailure = std::current_exception();
        }
    }
    const bool meetReplay = history && !replayFailure;
    bool keysFit = true;
    ReplayedRecords met;
    for (const auto& [key, record] : records) {
        keysFit &= isLowerHex64(key);
        if (meetReplay) met.meet(replay, key, record);
    }
    if (!keysFit) invalidState("record key");
    if (schemaVersion <= 2) {
        if (history) invalidState("history before version 3");
        for (const auto& [key, record] : records) {
            // A record becomes undecided through an undo, which leaves a change in the history, so
            // a version without history cannot explain one.
            if (!record.decision) invalidState("undecided record before version 3");
        }
    } else if (!history) {
        invalidState("history missing");
    }
    if (historyCompacted) {
        // The mark is either absent or true; a stored false is refused.
        if (!*historyCompacted || schemaVersion != 5) invalidState("historyCompacted");
    } else {
        // Without compaction an undecided record must have at least one change that explains it.
        // After compaction that change may be gone, so the test is left out.
        std::unordered_set<std::string_view> changed;
        if (history) {
            for (const auto& change : *history) changed.insert(change.groupToken);
        }
        for (const auto& [key, record] : records) {
            if (!record.decision && !changed.contains(key)) invalidState("undecided record without history");
        }
    }
    if (replayFailure) std::rethrow_exception(replayFailure);
    if (history) met.require(replay);
    if (schemaVersion <= 3) {
        if (reviewSessions) invalidState("sessions before version 4");
        if (history) {
            for (const auto& change : *history) {
                if (change.sessionID || change.recoveredFrom) invalidState("session link before version 4");
            }
        }
    }
    validateReviewSessions();
    if (activeBinding) {
        activeBinding->validate();
        if (schemaVersion < 2) invalidState("binding in version 1");
        // A binding counts only for the ledger it was made for: both the scope and the ledger id
        // must match, so one carried over from another ledger is refused.
        if (activeBinding->scope != storeScope) invalidState("binding scope");
        if (activeBinding->ledgerID != ledgerID) invalidState("binding of another ledger");
    }
}

void TrialLedger::validateReviewSessions() const {
    // Changes of a session id that no session holds are refused below too, also without a session list.
    std::unordered_map<std::string_view, const ReviewSessionRecord*> byID;
    std::size_t open = 0;
    if (reviewSessions) {
        for (const auto& session : *reviewSessions) {
            if (!byID.emplace(session.id, &session).second) invalidState("repeated session id");
            if (!session.endedAt) ++open;
            if (!titleAcceptable(session.title)) invalidState("session title");
            if (!finiteSince1970(session.startedAt)) invalidState("session start");
            // The test for a finite end is needed because NaN compares false with everything and
            // would pass the second test. An end equal to the start is allowed.
            if (session.endedAt && (!std::isfinite(*session.endedAt) || *session.endedAt < session.startedAt)) {
                invalidState("session end");
            }
        }
    }
    // Changes are assigned to the session that openSessionID finds, which would be ambiguous with
    // two open ones.
    if (open > 1) invalidState("two open sessions");

    // The changes of each session are gathered only when a session's frozen totals need them.
    const bool anyTotals = reviewSessions &&
                           std::any_of(reviewSessions->begin(), reviewSessions->end(),
                                       [](const ReviewSessionRecord& s) { return s.totals.has_value(); });
    std::unordered_map<std::string_view, std::vector<const StoredDecisionChange*>> bySession;
    if (history) {
        for (const auto& change : *history) {
            if (!change.sessionID) continue;
            auto found = byID.find(*change.sessionID);
            if (found == byID.end()) invalidState("change of an unknown session");
            const ReviewSessionRecord& session = *found->second;
            // Both limits are inclusive, so a change at the very start or end of its session fits.
            // sessionEventDate picks times that respect this.
            if (change.at < session.startedAt) invalidState("change before its session");
            if (session.endedAt && change.at > *session.endedAt) invalidState("change after its session");
            if (anyTotals) bySession[session.id].push_back(&change);
        }
    }
    if (!reviewSessions) return;
    for (const auto& session : *reviewSessions) {
        if (!session.totals) continue;
        // Totals are frozen only when compaction removes changes of a session, and it keeps the
        // changes of the open one; totals on an open session or in an uncompacted ledger therefore
        // cannot be right.
        if (historyCompacted != true || !session.endedAt) invalidState("session totals");
        auto counted = ReviewSessionTotals::counting(bySession[session.id]);
        const auto& stored = *session.totals;
        // The history may hold fewer changes than were counted when the totals were frozen, but
        // not more: stored savedChoices of 10 fit a history that still has 4, while 3 would be
        // refused.
        if (stored.savedChoices < counted.savedChoices || stored.recoveredChoices < counted.recoveredChoices ||
            stored.undoCount < counted.undoCount || stored.distinctGroups < counted.distinctGroups) {
            invalidState("session totals below the history");
        }
    }
}

// ---- Keys and encoding -------------------------------------------------------------------------------

std::string TrialLedger::recordKey(std::string_view identity) const {
    if (!isValidToken(identity)) fail(DecisionPolicyError::invalidGroup);
    // A whole library binds and checks one key per group under the same salt: the salt's keyed state is
    // made once per thread and salt, not once per key.
    struct SaltedHmac {
        std::string salt;
        std::unique_ptr<crypto::HmacSha256> hmac;
    };
    thread_local SaltedHmac last;
    if (!last.hmac || last.salt != salt) {
        // The key is made first, so a malformed salt throws before the thread's remembered pair is
        // touched. Comparing the salt above makes a thread that switches between ledgers rebuild
        // the state.
        Bytes key = saltKey(salt);
        last.hmac = std::make_unique<crypto::HmacSha256>(key);
        last.salt = salt;
    }
    return hexLower(last.hmac->of(identity));
}

std::string TrialLedger::proof(const ProofPayloadWriter& writer) const {
    Bytes key = saltKey(salt);
    return streamedHmacHex(key, writer);
}

// Picks the version from what the ledger contains, testing the most demanding feature first. A
// bare ledger gets 2, one with a history 3, one with sessions or links to them 4 and a compacted
// one 5.
void TrialLedger::deriveVersion() {
    bool linked = false;
    if (history) {
        linked = std::any_of(history->begin(), history->end(),
                             [](const StoredDecisionChange& c) { return c.sessionID || c.recoveredFrom; });
    }
    if (historyCompacted == true) {
        schemaVersion = 5;
    } else if (reviewSessions || linked) {
        schemaVersion = 4;
    } else {
        schemaVersion = history ? 3 : 2;
    }
    // validate demands a history from version 3 on. A ledger whose first session has just started
    // has none yet, so it gets an empty one.
    if (schemaVersion >= 4 && !history) history.emplace();
}

std::string TrialLedger::encodedWithIntegrity(ReviewScope storeScope) {
    // This may change the ledger, so it has to finish before the check is started on another
    // thread.
    deriveVersion();
    // Checking and writing only read the ledger: a large one is checked on a thread of its own while its
    // text is written here. A failed check still comes first, as when the two ran in turn.
    constexpr std::size_t kCheckedBeside = 4096;
    const std::size_t size = records.size() + (history ? history->size() : 0) +
                             (activeBinding ? activeBinding->groupTokens.size() : 0);
    if (size < kCheckedBeside) {
        validate(storeScope);
        return ledgerFileText(*this);
    }
    concurrency::Joinable<void> checked = concurrency::startJoinable([&] { validate(storeScope); });
    std::string text;
    std::exception_ptr writeFailure;
    try {
        text = ledgerFileText(*this);
    } catch (...) {
        writeFailure = std::current_exception();
    }
    // Waits for the check and throws its failure, which drops the text. A write failure is
    // reported only when the check passed.
    checked.get();
    if (writeFailure) std::rethrow_exception(writeFailure);
    return text;
}

// ---- History -----------------------------------------------------------------------------------------

void TrialLedger::recordChange(LocalReviewDecision decision, const std::string& groupToken, LedgerDate now) {
    std::optional<LocalReviewDecision> before;
    if (auto found = records.find(groupToken); found != records.end()) before = found->second.decision;
    records[groupToken].decision = decision;
    // Choosing the same decision again leaves no change. For a new group, keepBoth adds a change
    // from none to keepBoth; keepBoth once more ends here.
    if (before == decision) return;
    StoredDecisionChange change;
    change.id = newUuid();
    change.groupToken = groupToken;
    change.kind = LocalDecisionHistoryKind::save;
    change.before = before;
    change.after = decision;
    // Set before the time, because sessionEventDate needs the session to keep the time within it.
    change.sessionID = openSessionID();
    change.at = sessionEventDate(change.sessionID, now);
    if (!history) history.emplace();
    history->push_back(std::move(change));
}

DecisionUndoStacks TrialLedger::undoStacks() const {
    DecisionUndoStacks stacks;
    // The full replay is used here, so an inconsistent history or record fails as invalidState
    // before any stack is built.
    const Replay replay = replayHistory(*this);
    for (const auto& [token, group] : replay.groups) {
        std::vector<StoredDecisionChange>& stack = stacks[std::string(token)];
        // The changes are copied, so the result does not depend on the ledger's lifetime. A group
        // whose saves were all undone still appears, with an empty list.
        for (const StoredDecisionChange* change : replay.stack(*history, group)) stack.push_back(*change);
    }
    return stacks;
}

// The id returned here is what undoLastChange expects back as expectedID.
std::optional<std::string> TrialLedger::undoableChangeID(const std::string& groupToken) const {
    const StoredDecisionChange* top = newestUnreversedSave(*this, groupToken);
    if (!top) return std::nullopt;
    return top->id;
}

std::optional<LocalReviewDecision> TrialLedger::undoLastChange(const std::string& groupToken,
                                                               const std::string& expectedID, LedgerDate now) {
    const StoredDecisionChange* found = newestUnreversedSave(*this, groupToken);
    if (!found) fail(DecisionHistoryError::nothingToUndo);
    // A copy: the change appended below may move the history.
    const StoredDecisionChange top = *found;
    // The caller names the save it means to undo; if another save or undo came in between, the ids
    // differ and nothing is changed.
    if (top.id != expectedID) staleHistory();
    auto record = records.find(groupToken);
    // The record must still show what the save set, or the appended undo would break the chain
    // that replayChanges checks.
    if (record == records.end() || record->second.decision != top.after) staleHistory();
    // The record stays even when this leaves it undecided, because a group with history needs a
    // record.
    record->second.decision = top.before;

    StoredDecisionChange change;
    change.id = newUuid();
    change.groupToken = groupToken;
    change.kind = LocalDecisionHistoryKind::undo;
    // Before and after are those of the undone save, swapped: undoing a save from reviewLater to
    // keepBoth records keepBoth to reviewLater.
    change.before = top.after;
    change.after = top.before;
    change.undoOf = top.id;
    change.sessionID = openSessionID();
    change.at = sessionEventDate(change.sessionID, now);
    history->push_back(std::move(change));
    return top.before;
}

bool TrialLedger::recoverDecision(const std::string& groupToken, const std::string& expectedLatestID,
                                  const std::string& sourceID, LedgerDate now) {
    const StoredDecisionChange* latest = nullptr;
    const StoredDecisionChange* source = nullptr;
    if (history) {
        for (const auto& change : *history) {
            if (change.groupToken != groupToken) continue;
            // Ends as the group's newest change of either kind, so an undo made since the caller
            // looked also makes the request stale.
            latest = &change;
            if (change.id == sourceID) source = &change;
        }
    }
    if (!latest || latest->id != expectedLatestID) staleHistory();
    if (!source || source->kind != LocalDecisionHistoryKind::save || !source->after) staleHistory();
    // Copied out because recordChange appends to the history, which may move it and leave source
    // dangling.
    const LocalReviewDecision restored = *source->after;
    const std::string sourceKey = source->id;
    // The decision is already in place. Returning false leaves the ledger as it was, which
    // saveChange relies on to skip writing.
    if (auto record = records.find(groupToken); record != records.end() && record->second.decision == restored) {
        return false;
    }
    recordChange(restored, groupToken, now);
    // The restored decision differs from the record's, so recordChange has appended a change and
    // the last one is the one to mark.
    history->back().recoveredFrom = sourceKey;
    return true;
}

std::vector<LocalDecisionHistoryEntry> TrialLedger::historyEntries(const std::string& groupToken) const {
    std::vector<LocalDecisionHistoryEntry> entries;
    if (!history) return entries;
    // Walks backwards, so the newest change comes first in the result.
    for (auto it = history->rbegin(); it != history->rend(); ++it) {
        if (it->groupToken != groupToken) continue;
        entries.push_back({it->id, it->at, it->kind, it->before, it->after, it->recoveredFrom});
    }
    return entries;
}

bool TrialLedger::compactHistory(std::int64_t maximumChanges, std::int64_t keepPerGroup) {
    if (!history || history->empty()) return false;
    const std::vector<StoredDecisionChange>& changes = *history;
    const std::optional<std::string> open = openSessionID();
    // A keepPerGroup of 0 or less acts as 1.
    const std::int64_t keep = std::max<std::int64_t>(keepPerGroup, 1);

    struct Group {
        std::vector<std::size_t> positions;  // history positions, oldest first
        // The group index from which changes must stay; the cut does not pass it.
        std::int64_t protectedStart = 0;
        // How many of the group's oldest changes are to go.
        std::int64_t cut = 0;
        bool bound = false;
    };
    std::unordered_map<std::string_view, Group> groups;
    groups.reserve(changes.size());
    std::vector<std::int64_t> indexInGroup(changes.size());
    for (std::size_t i = 0; i < changes.size(); ++i) {
        Group& group = groups[changes[i].groupToken];
        indexInGroup[i] = static_cast<std::int64_t>(group.positions.size());
        group.positions.push_back(i);
    }

    // A whole library binds every group: the binding's tokens are looked up among the history's groups
    // rather than gathered into a set of their own.
    if (activeBinding) {
        for (const std::string& token : activeBinding->groupTokens) {
            if (auto found = groups.find(token); found != groups.end()) found->second.bound = true;
        }
    }
    std::int64_t retained = 0;
    for (auto& [token, group] : groups) {
        const auto count = static_cast<std::int64_t>(group.positions.size());
        std::int64_t firstOpen = count;
        if (open) {
            for (std::int64_t k = 0; k < count; ++k) {
                // From the first change made in the open session on, the whole rest of the group
                // is kept, so an open session needs no frozen totals.
                if (changes[group.positions[k]].sessionID == open) {
                    firstOpen = k;
                    break;
                }
            }
        }
        // A bound group also keeps its newest change. With 40 changes and keep at 32, an unbound
        // group with no open session has protectedStart 40 and cut 8; if the open session began at
        // index 5, both become 5.
        group.protectedStart = std::min(firstOpen, group.bound ? count - 1 : count);
        group.cut = std::min(std::max<std::int64_t>(0, count - keep), group.protectedStart);
        retained += count - group.cut;
    }
    if (retained > maximumChanges) {
        // Over the total limit, unbound groups lose more, oldest first across the history. The
        // index must equal the cut, so each group loses a run from its start without gaps. At 8195
        // retained and a limit of 8192, three more go if they are unprotected. The total can stay
        // above the limit when the rest is protected or bound.
        for (std::size_t i = 0; i < changes.size() && retained > maximumChanges; ++i) {
            Group& group = groups[changes[i].groupToken];
            if (group.bound) continue;
            if (indexInGroup[i] == group.cut && indexInGroup[i] < group.protectedStart) {
                ++group.cut;
                --retained;
            }
        }
    }

    // A kept change must never refer to a removed one: move each cut until no reference crosses it. A
    // reference is looked up among its own group's changes (a reference to another group's change counts
    // as one to nowhere): a few are searched in turn, a long group through a table of its ids.
    std::vector<bool> removed(changes.size(), false);
    bool any = false;
    constexpr std::int64_t kSearchedInTurn = 16;
    std::unordered_map<std::string_view, std::int64_t> indexByID;
    for (auto& [token, group] : groups) {
        const auto count = static_cast<std::int64_t>(group.positions.size());
        if (count > kSearchedInTurn) {
            indexByID.clear();
            // emplace keeps the first index of an id, the same answer as the search in turn below.
            for (std::int64_t k = 0; k < count; ++k) indexByID.emplace(changes[group.positions[k]].id, k);
        }
        const auto indexOf = [&](std::string_view id) -> std::int64_t {
            if (count > kSearchedInTurn) {
                auto found = indexByID.find(id);
                return found == indexByID.end() ? -1 : found->second;
            }
            for (std::int64_t k = 0; k < count; ++k) {
                if (changes[group.positions[k]].id == id) return k;
            }
            return -1;
        };
        // The reference of the change at group index k that crosses r: its group index, or -1 when it
        // points outside the group (or nowhere); nothing when it does not cross.
        auto crossing = [&](std::int64_t k, std::int64_t r) -> std::optional<std::int64_t> {
            const StoredDecisionChange& change = changes[group.positions[k]];
            for (const std::optional<std::string>* reference : {&change.undoOf, &change.recoveredFrom}) {
                if (!*reference) continue;
                const std::int64_t target = indexOf(**reference);
                // An id that is not found gives -1, which is below r even when r is 0, so a
                // dangling reference counts as crossing as well.
                if (target < r) return target;
            }
            return std::nullopt;
        };
        auto firstCrossing = [&](std::int64_t r) -> std::optional<std::pair<std::int64_t, std::int64_t>> {
            for (std::int64_t k = r; k < count; ++k) {
                if (auto target = crossing(k, r)) return std::make_pair(k, *target);
            }
            return std::nullopt;
        };
        std::int64_t r = std::min(group.cut, group.protectedStart);
        auto found = firstCrossing(r);
        // The referring change is itself removable, so it goes too, with what lies before it. With
        // r at 2, protectedStart at 5 and change 3 undoing change 1, r becomes 4. It cannot pass
        // protectedStart.
        while (found && found->first < group.protectedStart) {
            r = found->first + 1;
            found = firstCrossing(r);
        }
        // The referring change is protected, so the cut moves back to keep its target: if change 5
        // refers to 1, r becomes 1. The changes kept again may hold references of their own, hence
        // the new search. r shrinks at each step, so the loop ends; a target of -1 stops it, as no
        // cut could bring it back.
        while (found && found->second >= 0) {
            r = found->second;
            found = firstCrossing(r);
        }
        for (std::int64_t k = 0; k < r; ++k) removed[group.positions[k]] = true;
        if (r > 0) any = true;
    }
    // Up to here the ledger is untouched, so false means that an encoding made before the call is
    // still current.
    if (!any) return false;

    if (reviewSessions) {
        std::unordered_set<std::string_view> touched;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (removed[i] && changes[i].sessionID) touched.insert(*changes[i].sessionID);
        }
        for (auto& session : *reviewSessions) {
            // Existing totals stay, since they were counted when the history still had more of the
            // session.
            if (session.totals || !touched.contains(session.id)) continue;
            std::vector<const StoredDecisionChange*> own;
            // Counts the session's kept changes along with those about to go, so this must run
            // before the history is shortened.
            for (const auto& change : changes) {
                if (change.sessionID == session.id) own.push_back(&change);
            }
            session.totals = ReviewSessionTotals::counting(own);
        }
    }
    // Closes the gaps in place and keeps the order. The views in groups and touched refer to
    // strings that are moved or dropped here, and must not be used from this point on.
    std::size_t kept = 0;
    for (std::size_t i = 0; i < history->size(); ++i) {
        if (removed[i]) continue;
        if (kept != i) (*history)[kept] = std::move((*history)[i]);
        ++kept;
    }
    history->resize(kept);
    historyCompacted = true;
    schemaVersion = 5;
    return true;
}

// ---- Sessions ----------------------------------------------------------------------------------------

std::optional<std::string> TrialLedger::openSessionID() const {
    if (!reviewSessions) return std::nullopt;
    // Searches from the newest session, where an open one is normally found at once.
    for (auto it = reviewSessions->rbegin(); it != reviewSessions->rend(); ++it) {
        if (!it->endedAt) return it->id;
    }
    return std::nullopt;
}

// Gives a time that validateReviewSessions accepts even if the clock was set back. For a session
// started at 100 with its latest change at 180, a clock reading of 150 gives 180 and one of 200
// gives 200. Without a session the clock's time is used as it is.
LedgerDate TrialLedger::sessionEventDate(const std::optional<std::string>& sessionID, LedgerDate now) const {
    if (!sessionID || !reviewSessions) return now;
    auto session = std::find_if(reviewSessions->begin(), reviewSessions->end(),
                                [&](const ReviewSessionRecord& s) { return s.id == *sessionID; });
    if (session == reviewSessions->end()) return now;
    LedgerDate latest = std::max(now, session->startedAt);
    if (history) {
        for (const auto& change : *history) {
            if (change.sessionID == sessionID) latest = std::max(latest, change.at);
        }
    }
    return latest;
}

}  // namespace lumasift
