/*
 * Turns the album queue's state into JSON and back, checks it against the queue's rules, and
 * changes its groups and operations. Reading has two paths: a forward reader for the exact
 * canonical text, which gives up on anything else, and a tree decoder that takes other spellings
 * and names what is wrong. Both check form only; validate then checks how groups, operations and
 * history fit together. Operations name their groups by id, so whatever needs the groups
 * themselves joins them first. Writing streams the canonical bytes without a tree, in one string
 * or in pieces, and can start again at the operations.
 */
#include "StoreCore/Album/AlbumQueueState.h"

#include <algorithm>
#include <charconv>
#include <unordered_map>
#include <unordered_set>

#include "platform/core/Hex.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/Token.h"

namespace lumasift {

namespace {

// Broken rules of the queue end here, with the detail naming the rule. As it does not return, the
// code after a check may rely on what was checked.
[[noreturn]] void invalid(std::string detail) { fail(AlbumWorkflowError::invalid, std::move(detail)); }

// Each element is decoded under its own path, made from the array's path and the index, so that an
// error from decode can say which element failed. The order of the array is kept, and a decode
// that throws leaves the caller with no partial list.
template <typename T, typename Decode>
std::vector<T> decodeArray(const json::Json& object, std::string_view key, std::string_view path, Decode decode) {
    const json::Json& array = json::requireArrayMember(object, key, path);
    const std::string arrayPath = json::fieldPath(path, key);
    std::vector<T> out;
    out.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) out.push_back(decode(array[i], json::indexPath(arrayPath, i)));
    return out;
}

json::Json stringArray(const std::vector<std::string>& values) {
    json::Json out = json::Json::array();
    for (const auto& value : values) out.push_back(value);
    return out;
}

}  // namespace

// In a group of three with two members marked for the album this is 2; validateGroup accepts a
// group only when the count lies between 1 and one less than its members.
std::int64_t AlbumQueuedGroup::selectedCount() const {
    return std::count_if(members.begin(), members.end(), [](const AlbumQueueMember& m) { return m.sendToAlbum; });
}

// These names are the stored form of a phase. Changing one makes text written with the old name
// fail to decode, since albumOperationPhaseFromName compares with the same names.
std::string_view albumOperationPhaseName(AlbumOperationPhase phase) {
    switch (phase) {
        case AlbumOperationPhase::prepared: return "prepared";
        case AlbumOperationPhase::creating: return "creating";
        case AlbumOperationPhase::adding: return "adding";
        case AlbumOperationPhase::uncertain: return "uncertain";
        case AlbumOperationPhase::completed: return "completed";
    }
    // Reached only by a value outside the enumerators; the switch has no default, so a compiler
    // can still warn about an enumerator it lacks.
    return "prepared";
}

// Searches the phases by the names albumOperationPhaseName gives, so the two directions cannot
// disagree. A new phase has to be added to this list too, or it could be written and then not read
// back.
std::optional<AlbumOperationPhase> albumOperationPhaseFromName(std::string_view name) {
    for (AlbumOperationPhase phase :
         {AlbumOperationPhase::prepared, AlbumOperationPhase::creating, AlbumOperationPhase::adding,
          AlbumOperationPhase::uncertain, AlbumOperationPhase::completed}) {
        if (albumOperationPhaseName(phase) == name) return phase;
    }
    return std::nullopt;
}

// ---- JSON form ------------------------------------------------------------------------------------------

json::Json toJson(const AlbumQueueMember& member) {
    const NativeAssetSource& s = member.source;
    return {{"source",
             {{"nativeID", s.nativeID},
              {"resourceRole", s.resourceRole},
              {"digest", s.digest},
              {"byteCount", s.byteCount},
              {"metadataRevision", s.metadataRevision}}},
            {"assetToken", member.assetToken},
            {"resourceToken", member.resourceToken},
            {"sendToAlbum", member.sendToAlbum}};
}

json::Json toJson(const AlbumQueuedGroup& group) {
    json::Json members = json::Json::array();
    for (const auto& member : group.members) members.push_back(toJson(member));
    return {{"id", group.id}, {"groupToken", group.groupToken}, {"members", std::move(members)}};
}

// The optional fields are left out when they have no value, not written as null. An empty before
// or after list is still written, as [], and so stays distinct from one that was not recorded.
json::Json toJson(const StoredSelectionChange& change) {
    json::Json out = {{"id", change.id},
                      {"groupToken", change.groupToken},
                      {"sourceFingerprint", change.sourceFingerprint},
                      {"at", change.at},
                      {"kind", std::string(decisionHistoryKindName(change.kind))}};
    if (change.before) out["before"] = stringArray(*change.before);
    if (change.after) out["after"] = stringArray(*change.after);
    if (change.undoOf) out["undoOf"] = *change.undoOf;
    if (change.recoveredFrom) out["recoveredFrom"] = *change.recoveredFrom;
    if (change.overrideReason) out["overrideReason"] = std::string(keeperOverrideReasonName(*change.overrideReason));
    if (change.sessionID) out["sessionID"] = *change.sessionID;
    return out;
}

// The kind is told by which key is present, new or existing; there is no separate kind field, and
// the decoder insists on exactly one of the two.
json::Json toJson(const AlbumDestination& destination) {
    if (destination.kind == AlbumDestination::Kind::newAlbum) return {{"new", {{"title", destination.value}}}};
    return {{"existing", {{"collectionID", destination.value}}}};
}

// Only the ids of the groups are written. The joined groups that operationWithGroups fills in are
// left out, as the state holds them once in its own list.
json::Json toJson(const AlbumOperation& operation) {
    json::Json out = {{"id", operation.id},
                      {"fingerprint", operation.fingerprint},
                      {"groupIDs", stringArray(operation.groupIDs)},
                      {"destination", toJson(operation.destination)},
                      {"phase", std::string(albumOperationPhaseName(operation.phase))}};
    if (operation.collectionID) out["collectionID"] = *operation.collectionID;
    return out;
}

json::Json toJson(const AlbumQueueState& state) {
    json::Json groups = json::Json::array();
    for (const auto& group : state.groups) groups.push_back(toJson(group));
    json::Json operations = json::Json::array();
    for (const auto& operation : state.operations) operations.push_back(toJson(operation));
    json::Json out = {{"version", state.version},
                      {"scope", std::string(reviewScopeName(state.scope))},
                      {"libraryContext", state.libraryContext},
                      {"groups", std::move(groups)},
                      {"operations", std::move(operations)}};
    // An empty history is written as [] and an absent one not at all. The difference counts:
    // validation refuses a version 1 state that has a history, even an empty one.
    if (state.selectionHistory) {
        json::Json history = json::Json::array();
        for (const auto& change : *state.selectionHistory) history.push_back(toJson(change));
        out["selectionHistory"] = std::move(history);
    }
    return out;
}

AlbumQueueMember albumQueueMemberFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    AlbumQueueMember member;
    member.source =
        nativeAssetSourceFromJson(json::requireObjectMember(value, "source", path), json::fieldPath(path, "source"));
    member.assetToken = json::requireString(value, "assetToken", path);
    member.resourceToken = json::requireString(value, "resourceToken", path);
    member.sendToAlbum = json::requireBool(value, "sendToAlbum", path);
    return member;
}

AlbumQueuedGroup albumQueuedGroupFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    AlbumQueuedGroup group;
    group.id = json::requireUuid(value, "id", path);
    group.groupToken = json::requireString(value, "groupToken", path);
    group.members = decodeArray<AlbumQueueMember>(value, "members", path, albumQueueMemberFromJson);
    return group;
}

// Identifiers are read as UUIDs, while groupToken and sourceFingerprint are taken as plain strings
// here.
StoredSelectionChange storedSelectionChangeFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    StoredSelectionChange change;
    change.id = json::requireUuid(value, "id", path);
    change.groupToken = json::requireString(value, "groupToken", path);
    change.sourceFingerprint = json::requireString(value, "sourceFingerprint", path);
    change.at = json::requireDouble(value, "at", path);
    change.kind = decisionHistoryKindFromJson(value, path);
    change.before = json::optionalStringArray(value, "before", path);
    change.after = json::optionalStringArray(value, "after", path);
    change.undoOf = json::optionalUuid(value, "undoOf", path);
    change.recoveredFrom = json::optionalUuid(value, "recoveredFrom", path);
    // An unknown reason fails the decode instead of being dropped, since a dropped reason would be
    // lost for good at the next write.
    if (auto reason = json::optionalString(value, "overrideReason", path)) {
        change.overrideReason = keeperOverrideReasonFromName(*reason);
        if (!change.overrideReason) {
            throw json::JsonDecodeError(json::fieldPath(path, "overrideReason") + ": not a reason: " + *reason);
        }
    }
    change.sessionID = json::optionalUuid(value, "sessionID", path);
    return change;
}

AlbumDestination albumDestinationFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    const json::Json* created = json::member(value, "new");
    const json::Json* existing = json::member(value, "existing");
    // The comparison is true when both keys are missing or both are present, so {} and an object
    // with new and existing are refused alike, and past this point exactly one pointer is set.
    if ((created == nullptr) == (existing == nullptr)) {
        throw json::JsonDecodeError(std::string(path.empty() ? "$" : path) +
                                    ": Invalid number of keys found, expected one.");
    }
    if (created) {
        const std::string inner = json::fieldPath(path, "new");
        json::requireObject(*created, inner);
        return AlbumDestination::newAlbum(json::requireString(*created, "title", inner));
    }
    const std::string inner = json::fieldPath(path, "existing");
    json::requireObject(*existing, inner);
    return AlbumDestination::existing(json::requireString(*existing, "collectionID", inner));
}

// Accepts two forms of an operation: one that names its groups by id, and one that carries whole
// groups under the key groups. Both end up as groupIDs, so the rest of the code deals with one
// form.
AlbumOperation albumOperationFromJson(const json::Json& value, std::string_view path) {
    json::requireObject(value, path);
    AlbumOperation operation;
    operation.id = json::requireUuid(value, "id", path);
    operation.fingerprint = json::requireString(value, "fingerprint", path);
    if (json::member(value, "groupIDs")) {
        // With both keys the two lists could disagree, and nothing would tell which one counts.
        if (json::member(value, "groups")) invalid("operation with both groupIDs and groups");
        operation.groupIDs = decodeArray<std::string>(value, "groupIDs", path, json::asUuid);
    } else {
        // The embedded groups are decoded in full, so a malformed one fails the operation although
        // only its id is kept. What they say about members is dropped; the state's own groups
        // count.
        for (const auto& group : decodeArray<AlbumQueuedGroup>(value, "groups", path, albumQueuedGroupFromJson)) {
            operation.groupIDs.push_back(group.id);
        }
    }
    operation.destination = albumDestinationFromJson(json::requireObjectMember(value, "destination", path),
                                                     json::fieldPath(path, "destination"));
    const std::string phase = json::requireString(value, "phase", path);
    auto decoded = albumOperationPhaseFromName(phase);
    if (!decoded) throw json::JsonDecodeError(json::fieldPath(path, "phase") + ": not a phase: " + phase);
    operation.phase = *decoded;
    operation.collectionID = json::optionalString(value, "collectionID", path);
    return operation;
}

// Checks the form only. The version number, the limits, repeated ids and the replay of the history
// are left to validate, so a decoded state has yet to pass it.
AlbumQueueState albumQueueStateFromJson(const json::Json& value) {
    json::requireObject(value, "");
    AlbumQueueState state;
    state.version = json::requireInt64(value, "version", "");
    const std::string scope = json::requireString(value, "scope", "");
    auto decodedScope = reviewScopeFromName(scope);
    if (!decodedScope) throw json::JsonDecodeError("scope: not a review scope: " + scope);
    state.scope = *decodedScope;
    state.libraryContext = json::requireString(value, "libraryContext", "");
    state.groups = decodeArray<AlbumQueuedGroup>(value, "groups", "", albumQueuedGroupFromJson);
    state.operations = decodeArray<AlbumOperation>(value, "operations", "", albumOperationFromJson);
    if (json::member(value, "selectionHistory")) {
        state.selectionHistory =
            decodeArray<StoredSelectionChange>(value, "selectionHistory", "", storedSelectionChangeFromJson);
    }
    return state;
}

// ---- Canonical text, read without a tree ------------------------------------------------------------------

namespace {

using json::CanonicalReader;

// Each reader takes exactly what the tree decoder takes for the same text; anything else it leaves to that
// decoder, to accept (another spelling) or to name.
void require(CanonicalReader& r, std::string_view key) {
    // Keys are asked for in byte order, the order StateWriter writes them in, and not in the order
    // of the struct's fields. A required key that is not next ends the whole canonical read.
    if (!r.member(key)) CanonicalReader::mismatch();
}

// Takes only the upper-case spelling. A lower-case UUID is a mismatch here, not an error: the tree
// decoder decides about it.
std::string readUuid(CanonicalReader& r) {
    std::string text = r.string();
    if (!isUpperUuid(text)) CanonicalReader::mismatch();
    return text;
}

// With uuids set each element must be an upper-case UUID, as for an operation's groupIDs; the
// before and after lists of a change are read as plain strings.
std::vector<std::string> readStrings(CanonicalReader& r, bool uuids) {
    std::vector<std::string> out;
    r.beginArray();
    while (r.nextElement()) out.push_back(uuids ? readUuid(r) : r.string());
    return out;
}

// source sorts last among the member's keys, so its object is read at the end and two objects
// close in a row: first the source, then the member.
AlbumQueueMember readMember(CanonicalReader& r) {
    AlbumQueueMember member;
    r.beginObject();
    require(r, "assetToken");
    member.assetToken = r.string();
    require(r, "resourceToken");
    member.resourceToken = r.string();
    require(r, "sendToAlbum");
    member.sendToAlbum = r.boolean();
    require(r, "source");
    NativeAssetSource& source = member.source;
    r.beginObject();
    require(r, "byteCount");
    source.byteCount = r.integer();
    require(r, "digest");
    source.digest = r.string();
    require(r, "metadataRevision");
    source.metadataRevision = r.string();
    require(r, "nativeID");
    source.nativeID = r.string();
    require(r, "resourceRole");
    source.resourceRole = r.string();
    r.endObject();
    r.endObject();
    return member;
}

AlbumQueuedGroup readGroup(CanonicalReader& r) {
    AlbumQueuedGroup group;
    r.beginObject();
    require(r, "groupToken");
    group.groupToken = r.string();
    require(r, "id");
    group.id = readUuid(r);
    require(r, "members");
    r.beginArray();
    while (r.nextElement()) group.members.push_back(readMember(r));
    r.endObject();
    return group;
}

// Reads only the form with groupIDs. An operation that carries whole groups fails at that key, and
// the text then goes to the tree decoder, which knows both forms.
AlbumOperation readOperation(CanonicalReader& r) {
    AlbumOperation operation;
    r.beginObject();
    if (r.member("collectionID")) operation.collectionID = r.string();
    require(r, "destination");
    // Two objects are nested here: the outer one has a single key for the kind, the inner one a
    // single value. For {"existing":{"collectionID":"A"}} created is false, existing is required
    // in its place, and collectionID is the inner key, which gives an existing destination with
    // the value A.
    r.beginObject();
    const bool created = r.member("new");
    if (!created) require(r, "existing");
    r.beginObject();
    require(r, created ? "title" : "collectionID");
    operation.destination = created ? AlbumDestination::newAlbum(r.string()) : AlbumDestination::existing(r.string());
    r.endObject();
    r.endObject();
    require(r, "fingerprint");
    operation.fingerprint = r.string();
    require(r, "groupIDs");
    operation.groupIDs = readStrings(r, true);
    require(r, "id");
    operation.id = readUuid(r);
    require(r, "phase");
    const std::optional<AlbumOperationPhase> phase = albumOperationPhaseFromName(r.string());
    if (!phase) CanonicalReader::mismatch();
    operation.phase = *phase;
    r.endObject();
    return operation;
}

// The optional keys stand between the required ones where byte order puts them: after precedes at
// because f sorts before t, and undoOf comes last.
StoredSelectionChange readChange(CanonicalReader& r) {
    StoredSelectionChange change;
    r.beginObject();
    if (r.member("after")) change.after = readStrings(r, false);
    require(r, "at");
    change.at = r.number();
    if (r.member("before")) change.before = readStrings(r, false);
    require(r, "groupToken");
    change.groupToken = r.string();
    require(r, "id");
    change.id = readUuid(r);
    require(r, "kind");
    const std::string kind = r.string();
    // The text save assigns nothing and leaves the kind at its initial value, so that initial
    // value has to stand for a save. Any other word than these two is a mismatch.
    if (kind == "undo") {
        change.kind = LocalDecisionHistoryKind::undo;
    } else if (kind != "save") {
        CanonicalReader::mismatch();
    }
    if (r.member("overrideReason")) {
        change.overrideReason = keeperOverrideReasonFromName(r.string());
        if (!change.overrideReason) CanonicalReader::mismatch();
    }
    if (r.member("recoveredFrom")) change.recoveredFrom = readUuid(r);
    if (r.member("sessionID")) change.sessionID = readUuid(r);
    require(r, "sourceFingerprint");
    change.sourceFingerprint = r.string();
    if (r.member("undoOf")) change.undoOf = readUuid(r);
    r.endObject();
    return change;
}

}  // namespace

// An empty result means only that the text is not in the canonical form; it does not say that the
// text is damaged. A partly filled state is dropped with it. Other exceptions than NotCanonical
// pass through to the caller, and a state that is returned still has to be validated.
std::optional<AlbumQueueState> albumQueueStateFromCanonicalText(std::string_view text) {
    AlbumQueueState state;
    try {
        CanonicalReader r(text);
        r.beginObject();
        require(r, "groups");
        r.beginArray();
        while (r.nextElement()) state.groups.push_back(readGroup(r));
        require(r, "libraryContext");
        state.libraryContext = r.string();
        require(r, "operations");
        r.beginArray();
        while (r.nextElement()) state.operations.push_back(readOperation(r));
        require(r, "scope");
        const std::optional<ReviewScope> scope = reviewScopeFromName(r.string());
        if (!scope) CanonicalReader::mismatch();
        state.scope = *scope;
        if (r.member("selectionHistory")) {
            // Made before the first element is read, so that an empty array gives a history that
            // is present and empty, as the tree decoder does.
            state.selectionHistory.emplace();
            r.beginArray();
            while (r.nextElement()) state.selectionHistory->push_back(readChange(r));
        }
        require(r, "version");
        state.version = r.integer();
        r.endObject();
        r.finish();
    } catch (const CanonicalReader::NotCanonical&) {
        return std::nullopt;
    }
    return state;
}

namespace {

// The state's sorted-key compact JSON written straight into one string: the same bytes as the canonical
// encoding of toJson(state), without building the document tree of a whole-library queue first. Keys are
// written in byte order.
class StateWriter {
public:
    // The text written so far, or with a sink the part not yet handed on.
    std::string out;
    // When set, out is handed on and emptied whenever a listed item leaves it over pieceBytes.
    const std::function<void(std::string_view)>* sink = nullptr;
    // A threshold and not a limit: it is tested after an item is written. With 65536, a buffer of
    // 65000 bytes that takes an item of 900 is handed on as one piece of 65900.
    std::size_t pieceBytes = 0;

    // The sink sees a view of out that is emptied right after the call, so it has to use or copy
    // the bytes before it returns. A piece may end inside a group, between two members; only all
    // pieces joined in order are JSON.
    void flushIfFull() {
        if (sink && out.size() >= pieceBytes) {
            (*sink)(out);
            out.clear();
        }
    }

    // Writes the comma that separates this key from the one before it, so the first key of each
    // object has to say so: key("id") gives ,"id": and key("id", true) gives "id": alone.
    void key(std::string_view name, bool first = false) {
        if (!first) out.push_back(',');
        json::appendQuoted(out, name);
        out.push_back(':');
    }
    void text(std::string_view value) { json::appendQuoted(out, value); }
    void integer(std::int64_t value) {
        // The longest 64-bit value, -9223372036854775808, takes 20 characters, so the conversion
        // cannot run out of room and its error code need not be looked at.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
        out.append(buffer, end);
    }
    // Writes the strings without a flush between them, unlike list, so one array of ids stays
    // within a single piece however long it is.
    void texts(const std::vector<std::string>& values) {
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out.push_back(',');
            text(values[i]);
        }
        out.push_back(']');
    }
    // The comma goes by the index and not by what out holds, because the flush after the previous
    // item may have just emptied it. The flush comes after the item and before the next comma, so
    // a piece may begin with a comma.
    template <typename T, typename Write>
    void list(const std::vector<T>& values, Write write) {
        out.push_back('[');
        for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) out.push_back(',');
            write(values[i]);
            flushIfFull();
        }
        out.push_back(']');
    }

    // Writes the keys in the order readMember asks for them. A field added to toJson for a member
    // has to be added here and in readMember at its sorted place, or the texts differ and the
    // canonical read gives up.
    void member(const AlbumQueueMember& member) {
        const NativeAssetSource& s = member.source;
        out.push_back('{');
        key("assetToken", true);
        text(member.assetToken);
        key("resourceToken");
        text(member.resourceToken);
        key("sendToAlbum");
        out += member.sendToAlbum ? "true" : "false";
        key("source");
        out.push_back('{');
        key("byteCount", true);
        integer(s.byteCount);
        key("digest");
        text(s.digest);
        key("metadataRevision");
        text(s.metadataRevision);
        key("nativeID");
        text(s.nativeID);
        key("resourceRole");
        text(s.resourceRole);
        out += "}}";
    }
    void group(const AlbumQueuedGroup& group) {
        out.push_back('{');
        key("groupToken", true);
        text(group.groupToken);
        key("id");
        text(group.id);
        key("members");
        // The nested list flushes after each member, so a group with very many members does not
        // have to fit in the buffer as a whole.
        list(group.members, [&](const AlbumQueueMember& m) { member(m); });
        out.push_back('}');
    }
    void operation(const AlbumOperation& operation) {
        out.push_back('{');
        // collectionID sorts first but may be missing, so the key that opens the object is known
        // only at run time. Without it the text starts {"destination": and with it
        // {"collectionID":"A","destination": where the exchange has turned first to false and so
        // brings the comma.
        bool first = true;
        if (operation.collectionID) {
            key("collectionID", std::exchange(first, false));
            text(*operation.collectionID);
        }
        key("destination", std::exchange(first, false));
        out.push_back('{');
        if (operation.destination.kind == AlbumDestination::Kind::newAlbum) {
            key("new", true);
            out.push_back('{');
            key("title", true);
        } else {
            key("existing", true);
            out.push_back('{');
            key("collectionID", true);
        }
        text(operation.destination.value);
        out += "}}";
        key("fingerprint");
        text(operation.fingerprint);
        key("groupIDs");
        texts(operation.groupIDs);
        key("id");
        text(operation.id);
        key("phase");
        text(albumOperationPhaseName(operation.phase));
        out.push_back('}');
    }
    void change(const StoredSelectionChange& change) {
        out.push_back('{');
        // The same device as in operation: at is the first key unless after was written before it.
        // From at onwards a key has gone before in either case, so the rest take their comma
        // without asking.
        bool first = true;
        if (change.after) {
            key("after", std::exchange(first, false));
            texts(*change.after);
        }
        key("at", std::exchange(first, false));
        // The number has to be spelled as the canonical encoder spells it; another spelling of the
        // same value would break the equality of the bytes with toJson's encoding.
        out += json::formatDouble(change.at);
        if (change.before) {
            key("before");
            texts(*change.before);
        }
        key("groupToken");
        text(change.groupToken);
        key("id");
        text(change.id);
        key("kind");
        text(decisionHistoryKindName(change.kind));
        if (change.overrideReason) {
            key("overrideReason");
            text(keeperOverrideReasonName(*change.overrideReason));
        }
        if (change.recoveredFrom) {
            key("recoveredFrom");
            text(*change.recoveredFrom);
        }
        if (change.sessionID) {
            key("sessionID");
            text(*change.sessionID);
        }
        key("sourceFingerprint");
        text(change.sourceFingerprint);
        if (change.undoOf) {
            key("undoOf");
            text(*change.undoOf);
        }
        out.push_back('}');
    }
};

// The whole state, or (fromOperations) only what follows the operations' opening bracket; atOperations runs
// once everything before the first operation is handed on.
void writeQueueStateJSON(const AlbumQueueState& state, StateWriter& writer, bool fromOperations,
                         const std::function<void()>& atOperations) {
    // With fromOperations the text begins just behind the bracket that opens the operations. Put
    // after a prefix that ends in that bracket, it completes the document.
    if (!fromOperations) {
        writer.out.push_back('{');
        writer.key("groups", true);
        writer.list(state.groups, [&](const AlbumQueuedGroup& g) { writer.group(g); });
        writer.key("libraryContext");
        writer.text(state.libraryContext);
        writer.key("operations");
        writer.out.push_back('[');
        if (atOperations) {
            // Whatever is waiting is handed on even when it is under pieceBytes, so that at the
            // time of atOperations the sink has received exactly the prefix up to and including
            // the bracket. A caller that counts bytes can note the place there.
            if (writer.sink && !writer.out.empty()) {
                (*writer.sink)(writer.out);
                writer.out.clear();
            }
            atOperations();
        }
    }
    // Written out instead of through list, since list would add the opening bracket again, which
    // belongs to the prefix. With no operations the part from here starts with the closing
    // bracket.
    for (std::size_t i = 0; i < state.operations.size(); ++i) {
        if (i > 0) writer.out.push_back(',');
        writer.operation(state.operations[i]);
        writer.flushIfFull();
    }
    writer.out.push_back(']');
    writer.key("scope");
    writer.text(reviewScopeName(state.scope));
    if (state.selectionHistory) {
        writer.key("selectionHistory");
        writer.list(*state.selectionHistory, [&](const StoredSelectionChange& c) { writer.change(c); });
    }
    writer.key("version");
    writer.integer(state.version);
    writer.out.push_back('}');
}

}  // namespace

std::string AlbumQueueState::canonicalJSON() const {
    StateWriter writer;
    // An estimate of the room, to avoid growing the string again and again: 1000 groups and 500
    // changes reserve 1024 + 1400000 + 200000 = 1601024 bytes. Operations are not counted, and a
    // text that turns out longer just grows the string.
    writer.out.reserve(1024 + groups.size() * 1400 + (selectionHistory ? selectionHistory->size() * 400 : 0));
    writeQueueStateJSON(*this, writer, false, nullptr);
    // The move is needed: out is a member of a local object, not a local itself, so a plain return
    // would copy the whole text.
    return std::move(writer.out);
}

namespace {

// Shared by both ways of writing in pieces. The writer keeps only a pointer to the sink, which
// works because the writer lives no longer than this call.
void writeQueueStateJSONPieces(const AlbumQueueState& state, const std::function<void(std::string_view)>& sink,
                               std::size_t pieceBytes, bool fromOperations, const std::function<void()>& atOperations) {
    StateWriter writer;
    writer.sink = &sink;
    writer.pieceBytes = pieceBytes;
    // The 16 KiB above the threshold leave room for the item that crosses it, so that a usual item
    // does not make the buffer grow.
    writer.out.reserve(pieceBytes + 16 * 1024);
    writeQueueStateJSON(state, writer, fromOperations, atOperations);
    // Hands on the rest. The closing brace is written after the last flush, so the sink receives
    // at least one piece, and the last one may be shorter than pieceBytes.
    if (!writer.out.empty()) sink(writer.out);
}

}  // namespace

// The pieces joined give the same bytes as canonicalJSON. atOperations may be empty; then no extra
// cut is made before the operations.
void AlbumQueueState::writeCanonicalJSON(const std::function<void(std::string_view)>& sink, std::size_t pieceBytes,
                                         const std::function<void()>& atOperations) const {
    writeQueueStateJSONPieces(*this, sink, pieceBytes, false, atOperations);
}

// Leaves out the groups and the library context. Joined to a prefix written earlier, it gives this
// state's document only while those two are what they were when the prefix was written.
void AlbumQueueState::writeCanonicalJSONFromOperations(const std::function<void(std::string_view)>& sink,
                                                       std::size_t pieceBytes) const {
    writeQueueStateJSONPieces(*this, sink, pieceBytes, true, nullptr);
}

// Leaves out assetToken and resourceToken, which may differ between sessions for the same photos.
// Order counts, and the form of equal with both ends makes lists of different length unequal
// instead of reading past the shorter one.
bool sameMembersAcrossSessions(const std::vector<AlbumQueueMember>& a, const std::vector<AlbumQueueMember>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const AlbumQueueMember& x, const AlbumQueueMember& y) {
        return x.source == y.source && x.sendToAlbum == y.sendToAlbum;
    });
}

// The text a fingerprint is made from. It leaves out what may differ between two requests for the
// same send: group ids and the members' tokens are not in it, and the groups are sorted by token,
// so groups given as B, A read the same as A, B. The order of members within a group still counts,
// as do the target and the context.
std::string AlbumQueueInput::canonicalJSON() const {
    // Pointers are sorted, so neither the input's order changes nor are its groups copied.
    std::vector<const AlbumQueuedGroup*> ordered;
    for (const auto& group : groups) ordered.push_back(&group);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const AlbumQueuedGroup* a, const AlbumQueuedGroup* b) { return a->groupToken < b->groupToken; });
    json::Json groupsJson = json::Json::array();
    for (const AlbumQueuedGroup* group : ordered) {
        json::Json members = json::Json::array();
        for (const auto& member : group->members) {
            // Builds the whole member to take its source from it, so the source has one JSON form;
            // the tokens go with the rest.
            json::Json full = toJson(member);
            members.push_back({{"source", std::move(full["source"])}, {"sendToAlbum", member.sendToAlbum}});
        }
        groupsJson.push_back({{"groupToken", group->groupToken}, {"members", std::move(members)}});
    }
    return json::canonical(
        json::Json{{"groups", std::move(groupsJson)}, {"target", toJson(target)}, {"context", context}});
}

// Whole groups in the order given, with their ids and the members' tokens. migrateFingerprints
// uses it to recognise a stored fingerprint made from this text, so a change of a single byte here
// would leave such fingerprints unrecognised.
std::string AlbumQueueInput::legacyCanonicalJSON() const {
    json::Json groupsJson = json::Json::array();
    for (const auto& group : groups) groupsJson.push_back(toJson(group));
    return json::canonical(
        json::Json{{"groups", std::move(groupsJson)}, {"target", toJson(target)}, {"context", context}});
}

// Depends on the key as well as on the input: fingerprints made with different keys cannot be
// compared to find the same send.
std::string AlbumQueueInput::fingerprint(const Bytes& key) const { return hmacHex(canonicalJSON(), key); }

// ---- Validation -----------------------------------------------------------------------------------------

namespace {

// wholeLibrary lifts only the upper bound on members; the other rules hold in either case.
void validateGroup(const AlbumQueuedGroup& group, bool wholeLibrary) {
    if (!isLowerHex64(group.groupToken)) invalid("group token");
    if (group.members.size() < 2 || (!wholeLibrary && group.members.size() > AlbumQueueState::kMaximumMembers)) {
        invalid("member count");
    }
    const std::int64_t selected = group.selectedCount();
    // At least one member goes to the album and at least one stays out of it. Of three members one
    // or two may be selected, while none or all three fail. The cast keeps the comparison between
    // signed numbers.
    if (selected < 1 || selected >= static_cast<std::int64_t>(group.members.size())) invalid("selection");
    // Holds views into the members' own strings, which stay unchanged during the check, so no
    // identifier is copied.
    std::unordered_set<std::string_view> nativeIDs;
    for (const auto& member : group.members) {
        if (!nativeIDs.insert(member.source.nativeID).second) invalid("repeated native identifier");
        const NativeAssetSource& source = member.source;
        if (!isValidToken(source.nativeID) || !isValidToken(source.resourceRole) ||
            !isValidToken(source.metadataRevision) || source.byteCount < 1 || !isLowerHex64(source.digest) ||
            !isLowerHex64(member.assetToken) || !isLowerHex64(member.resourceToken)) {
            invalid("member");
        }
    }
}

// What base, a state that passed validation, lets the check of state skip: nothing when state dropped a
// group or changed history that base holds.
std::optional<SelectionReplayScope> trustedPart(const AlbumQueueState& state, const AlbumQueueState& base) {
    // Stands in for an absent history, so that both references below can bind without a copy. It
    // is static and const: it outlives them, and both arms of each choice have the same type.
    static const std::vector<StoredSelectionChange> kNone;
    const auto& history = state.selectionHistory ? *state.selectionHistory : kNone;
    const auto& earlier = base.selectionHistory ? *base.selectionHistory : kNone;
    // The sizes have to be compared first: the equality test below is given no end for the new
    // history and would read past it if it were the shorter one.
    if (state.groups.size() < base.groups.size() || history.size() < earlier.size()) return std::nullopt;
    if (!std::equal(earlier.begin(), earlier.end(), history.begin())) return std::nullopt;
    SelectionReplayScope scope;
    scope.trustedEntries = earlier.size();
    // A token with new changes is replayed from its first change, so they meet its whole chain.
    for (std::size_t i = earlier.size(); i < history.size(); ++i) scope.tokens.insert(history[i].groupToken);
    // Groups are compared place by place. With A, B in base and A, B2, C in state, A is left out,
    // the second place adds the tokens of both B2 and B, and C is added as new. Both tokens of a
    // changed place count because one token may have left it and another come in.
    for (std::size_t i = 0; i < state.groups.size(); ++i) {
        if (i < base.groups.size() && state.groups[i] == base.groups[i]) continue;
        scope.tokens.insert(state.groups[i].groupToken);
        if (i < base.groups.size()) scope.tokens.insert(base.groups[i].groupToken);
    }
    return scope;
}

// Checks the cheap facts of the whole state first, then groups, operations and history, and fails
// at the first broken rule. A base shortens the checks within groups and the replay of the
// history; the header, the uniqueness of groups and the operations are checked in full either way.
void validateAgainst(const AlbumQueueState& state, ReviewScope storeScope, std::string_view storeLibraryContext,
                     const AlbumQueueState* base) {
    using Limits = AlbumQueueState;
    const std::int64_t version = state.version;
    const auto& groups = state.groups;
    const auto& operations = state.operations;
    const auto& selectionHistory = state.selectionHistory;
    // Version 1 passes only without a history. Other versions run from 2 to kCurrentVersion, so 0
    // and negative numbers fail in the second branch.
    if (version == 1) {
        if (selectionHistory) invalid("version 1 with a selection history");
    } else if (version < 2 || version > Limits::kCurrentVersion) {
        invalid("version");
    }
    if (state.scope != storeScope) invalid("scope");
    if (state.libraryContext != storeLibraryContext || !isValidToken(state.libraryContext)) invalid("library context");
    const bool wholeLibrary = state.scope == ReviewScope::photosLibrary;
    // A photo library scope has no cap on groups or operations here; the other scopes have both.
    if (!wholeLibrary && (groups.size() > Limits::kMaximumGroups || operations.size() > Limits::kMaximumOperations)) {
        invalid("too many groups or operations");
    }
    std::optional<SelectionReplayScope> trusted;
    // Without a base, or when trustedPart finds that base cannot vouch for this state, trusted
    // stays empty and everything is checked.
    if (base) trusted = trustedPart(state, *base);

    // Runs over all groups even with a base, because a new group could repeat the id or token of
    // one that did not change.
    std::unordered_set<std::string_view> groupIDs, groupTokens;
    groupIDs.reserve(groups.size());
    groupTokens.reserve(groups.size());
    for (const auto& group : groups) {
        if (!groupIDs.insert(group.id).second || !groupTokens.insert(group.groupToken).second) {
            invalid("repeated group");
        }
    }

    for (std::size_t i = 0; i < groups.size(); ++i) {
        // A group that base holds at the same place passed these checks there.
        if (trusted && i < base->groups.size() && !trusted->tokens.contains(groups[i].groupToken)) continue;
        validateGroup(groups[i], wholeLibrary);
    }
    state.validateOperations();

    // A reason, a session or a recovery source needs version 3 or later. In practice this concerns
    // version 2, as a version 1 state with a history has failed above.
    if (version <= 2 && selectionHistory) {
        for (const auto& change : *selectionHistory) {
            if (change.recoveredFrom || change.overrideReason || change.sessionID) invalid("history fields of version 3");
        }
    }
    // Comes last, so the replay meets only groups and operations that have passed their own
    // checks. A null scope asks for no part to be taken on trust.
    StoredSelectionChange::replay(state, false, trusted ? &*trusted : nullptr);
}

}  // namespace

// Looks at the operations alone. It does not ask whether the groups they name are still in the
// state: an operation may outlast its groups, and operationWithGroups then returns nothing for it.
void AlbumQueueState::validateOperations() const {
    if (scope != ReviewScope::photosLibrary && operations.size() > kMaximumOperations) invalid("too many operations");
    std::unordered_set<std::string_view> operationIDs, fingerprints;
    for (const auto& operation : operations) {
        // Two operations with one fingerprint would stand for the same send twice, so the
        // fingerprint has to be as unique as the id.
        if (!operationIDs.insert(operation.id).second || !fingerprints.insert(operation.fingerprint).second) {
            invalid("repeated operation");
        }
    }
    for (const auto& operation : operations) {
        validateAlbumField(operation.destination.value, operation.destination.kind == AlbumDestination::Kind::existing);
        if (operation.groupIDs.empty()) invalid("operation without groups");
        if (!isLowerHex64(operation.fingerprint)) invalid("operation fingerprint");
        // A set drops repeats, so it is smaller than the list exactly when an id occurs twice: G1,
        // G2, G1 gives 2 against 3.
        std::unordered_set<std::string_view> named(operation.groupIDs.begin(), operation.groupIDs.end());
        if (named.size() != operation.groupIDs.size()) invalid("operation names a group twice");
        // A missing collection is allowed only for a new album that is prepared, creating or
        // uncertain. An existing album has its identifier from the start, and it must equal the
        // destination's value; for a new album that value is the title, so there the two are not
        // compared.
        if (!operation.collectionID) {
            if (operation.destination.kind != AlbumDestination::Kind::newAlbum) invalid("existing without collection");
            if (operation.phase == AlbumOperationPhase::adding || operation.phase == AlbumOperationPhase::completed) {
                invalid("operation past creation without collection");
            }
        } else if (!isValidToken(*operation.collectionID) ||
                   (operation.destination.kind == AlbumDestination::Kind::existing &&
                    *operation.collectionID != operation.destination.value)) {
            invalid("collection identifier");
        }
    }
}

// The full check, for a state with no earlier one to lean on, such as one just decoded.
void AlbumQueueState::validate(ReviewScope storeScope, std::string_view storeLibraryContext) const {
    validateAgainst(*this, storeScope, storeLibraryContext, nullptr);
}

// base must itself have passed validation for the same scope and library context; its groups and
// history are relied on without another look. When this state dropped a group or rewrote an
// earlier change, the check is as full as without a base.
void AlbumQueueState::validate(ReviewScope storeScope, std::string_view storeLibraryContext,
                               const AlbumQueueState& base) const {
    validateAgainst(*this, storeScope, storeLibraryContext, &base);
}

// ---- Operations and groups ------------------------------------------------------------------------------

std::optional<AlbumOperation> AlbumQueueState::operationWithGroups(const AlbumOperation& operation) const {
    // The first of a repeated id counts. An operation of a few groups finds them by one pass each, which
    // costs less than indexing a whole library's groups for every lookup of a send.
    static constexpr std::size_t kScannedGroups = 8;
    // Filled only for more than eight ids. emplace keeps the first group of a repeated id, which
    // is also the one the scan below finds, so both ways agree.
    std::unordered_map<std::string_view, const AlbumQueuedGroup*> byID;
    if (operation.groupIDs.size() > kScannedGroups) {
        for (const auto& group : groups) byID.emplace(group.id, &group);
    }
    // Returns a pointer into the state's groups, used at once and not kept. Three ids among 1000
    // groups cost at most 3000 comparisons by the scan.
    const auto find = [&](const std::string& id) -> const AlbumQueuedGroup* {
        if (operation.groupIDs.size() > kScannedGroups) {
            auto found = byID.find(id);
            return found == byID.end() ? nullptr : found->second;
        }
        auto found =
            std::find_if(groups.begin(), groups.end(), [&](const AlbumQueuedGroup& group) { return group.id == id; });
        return found == groups.end() ? nullptr : &*found;
    };
    // Works on a copy, so neither the state nor the given operation changes. The groups come out
    // in the order of groupIDs, not in the order of the queue.
    AlbumOperation joined = operation;
    joined.groups.clear();
    for (const auto& id : operation.groupIDs) {
        const AlbumQueuedGroup* found = find(id);
        // One missing group makes the whole join fail; a caller does not get an operation with
        // part of its groups.
        if (!found) return std::nullopt;
        joined.groups.push_back(*found);
    }
    return joined;
}

// Drops operations whose groups have left the queue, by a rule that depends on the phase. The
// groups and the history stay as they are.
void AlbumQueueState::pruneCompletedOperations() {
    if (operations.empty()) return;
    // Only the ids the operations name are looked for among the groups.
    std::unordered_set<std::string_view> named, queued;
    for (const auto& operation : operations) named.insert(operation.groupIDs.begin(), operation.groupIDs.end());
    // queued takes its views from the groups and not from the operations, because the erase below
    // moves operations about while it still looks ids up.
    for (const auto& group : groups) {
        if (named.contains(group.id)) queued.insert(group.id);
    }
    std::erase_if(operations, [&](const AlbumOperation& operation) {
        const auto present = [&](const std::string& id) { return queued.contains(id); };
        // A completed operation goes as soon as one of its groups is missing, a prepared one only
        // when all are. With G1 queued and G2 gone, an operation on both is dropped if completed
        // and kept if prepared. Creating, adding and uncertain ones stay whatever is queued, since
        // an album may already exist for them.
        switch (operation.phase) {
            case AlbumOperationPhase::completed:
                return !std::all_of(operation.groupIDs.begin(), operation.groupIDs.end(), present);
            case AlbumOperationPhase::prepared:
                return std::none_of(operation.groupIDs.begin(), operation.groupIDs.end(), present);
            default: return false;
        }
    });
}

// Replaces fingerprints made from the legacy text by those of the current text. The version is
// read but not raised here, which is left to the caller. A second run changes nothing more in an
// operation already moved, as its fingerprint no longer matches the legacy text.
void AlbumQueueState::migrateFingerprints(const Bytes& key) {
    if (version >= 5) return;
    // Holds copies and not views, because the loop below overwrites the fingerprints it was filled
    // from.
    std::unordered_set<std::string> taken;
    for (const auto& operation : operations) taken.insert(operation.fingerprint);
    for (auto& operation : operations) {
        std::optional<AlbumOperation> joined = operationWithGroups(operation);
        // Without all its groups neither text can be rebuilt, so the operation keeps the
        // fingerprint it has.
        if (!joined) continue;
        const AlbumQueueInput input{joined->groups, operation.destination, libraryContext};
        // Only a fingerprint that the present groups reproduce is replaced. If a group was changed
        // since, the legacy text differs, and a new fingerprint would tie the operation to a
        // choice it was not made for.
        if (hmacHex(input.legacyCanonicalJSON(), key) != operation.fingerprint) continue;
        std::string current = input.fingerprint(key);
        // Another operation may already have the current fingerprint; taking it twice would make
        // validateOperations refuse the state, so this operation keeps its own. The insert also
        // reserves the new one against the operations still to come.
        if (!taken.insert(current).second) continue;
        operation.fingerprint = std::move(current);
    }
}

// Sets the phase without asking whether the step from the old one makes sense. A collection
// identifier has to be in place by the time an operation that is adding or completed is validated.
// An unknown id fails and changes nothing.
void setOperationPhase(std::vector<AlbumOperation>& operations, AlbumOperationPhase phase,
                       const std::string& operationID) {
    auto found = std::find_if(operations.begin(), operations.end(),
                              [&](const AlbumOperation& operation) { return operation.id == operationID; });
    if (found == operations.end()) invalid("no operation for a phase change");
    found->phase = phase;
}

void AlbumQueueState::setPhase(AlbumOperationPhase phase, const std::string& operationID) {
    setOperationPhase(operations, phase, operationID);
}

// Puts a group's choice into the queue under its token, with one of three results: an equal choice
// keeps the group and its id, a different one takes its place under a new id, and an unknown token
// is added at the end. The last two also go to the selection history when recordSelectionChange
// has something to record.
AlbumQueuedGroup AlbumQueueState::upsertGroup(const std::string& groupToken, std::vector<AlbumQueueMember> members,
                                              std::optional<KeeperOverrideReason> overrideReason,
                                              std::optional<std::string> sessionID, LedgerDate now) {
    auto found = std::find_if(groups.begin(), groups.end(),
                              [&](const AlbumQueuedGroup& group) { return group.groupToken == groupToken; });
    // Keeping the id matters here: operations that name the group still find it. No change is
    // recorded on this path, so the reason and session passed in are not used.
    if (found != groups.end() && sameMembersAcrossSessions(found->members, members)) {
        found->members = std::move(members);  // the same group; only the tokens may be this session's
        return *found;
    }
    // A changed choice gets a new id even in the old place, so operations made for the earlier
    // choice no longer find their group, and pruneCompletedOperations can drop the completed ones.
    AlbumQueuedGroup next{newUuid(), groupToken, std::move(members)};
    // Points at the group still in the list, so the change has to be recorded before that place is
    // overwritten; afterwards the earlier choice would be gone.
    const AlbumQueuedGroup* previous = found != groups.end() ? &*found : nullptr;
    if (recordSelectionChange(previous, next, now)) {
        // True means that the new entry is the last of the history, so the reason and the session
        // are added to that one. On false there is no new entry, and an older one must not be
        // touched.
        StoredSelectionChange& recorded = selectionHistory->back();
        if (overrideReason) recorded.overrideReason = overrideReason;
        if (sessionID) recorded.sessionID = std::move(sessionID);
    }
    // recordSelectionChange may have grown the history but never touches groups, so found stays valid.
    if (found != groups.end()) {
        *found = next;
    } else {
        groups.push_back(next);
    }
    return next;
}

}  // namespace lumasift
