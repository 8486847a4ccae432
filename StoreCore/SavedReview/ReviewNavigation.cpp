/*
 * Remembers the selected group in a hint file and decides whether a stored hint still applies.
 * Saving takes the identity of the saved review on disk, builds the payload, hashes its canonical
 * text and hands both to the atomic writer. Loading goes the other way: read, decode, hash again,
 * then compare scope, digest and identity, with the saved selection as fallback. The saved review
 * must therefore be in place before its hint is saved. The only shared state is an atomic switch
 * for tests.
 */
#include "StoreCore/SavedReview/ReviewNavigation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <atomic>
#include <exception>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

// Read by fileIdentity for saving and matching alike, so a hint saved under one setting may not
// match under the other.
std::atomic<bool> birthTimeIgnored{false};

// Builds both the payload that is stored and the text that is hashed; any change to its keys or
// values makes hints already on disk fail the seal. No selection means no key, not a null.
json::Json hintJson(const ReviewNavigation::Hint& hint) {
    json::Json payload = {{"version", hint.version},
                          {"scope", std::string(reviewScopeName(hint.scope))},
                          {"snapshotDigest", hint.snapshotDigest},
                          {"fileIdentity", hint.fileIdentity}};
    if (hint.selectedGroup) payload["selectedGroup"] = *hint.selectedGroup;
    return payload;
}

// Hashes the hint encoded anew, not the bytes of the file, so spacing, key order and extra members
// there do not affect the seal.
std::string integrityOf(const ReviewNavigation::Hint& hint) {
    return hexLower(crypto::sha256(ReviewNavigation::canonicalHintData(hint)));
}

// Required members as written by save; other members are ignored. Throws on anything else.
ReviewNavigation::Envelope decodeEnvelope(const Bytes& bytes) {
    json::Json document = json::parse(toString(bytes));
    json::requireObject(document, "");
    const json::Json& payload = json::requireObjectMember(document, "payload", "");
    ReviewNavigation::Envelope envelope;
    envelope.integrity = json::requireString(document, "integrity", "");
    envelope.payload.version = json::requireInt64(payload, "version", "payload");
    std::string scope = json::requireString(payload, "scope", "payload");
    auto decodedScope = reviewScopeFromName(scope);
    if (!decodedScope) throw json::JsonDecodeError("payload.scope: not a review scope: " + scope);
    envelope.payload.scope = *decodedScope;
    envelope.payload.snapshotDigest = json::requireString(payload, "snapshotDigest", "payload");
    envelope.payload.fileIdentity = json::requireString(payload, "fileIdentity", "payload");
    envelope.payload.selectedGroup = json::optionalInt64(payload, "selectedGroup", "payload");
    return envelope;
}

}  // namespace

std::optional<std::string> ReviewNavigation::fileIdentity(const fs::path& folder) {
    const fs::path file = folder / kSavedReviewFileName;
    struct statx status {};
    if (::statx(AT_FDCWD, file.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &status) != 0)
        return std::nullopt;
    // With the bit cleared, identityFromStatus takes the same path as on a file system without
    // creation times.
    if (birthTimeIgnored.load()) status.stx_mask &= ~static_cast<std::uint32_t>(STATX_BTIME);
    return identityFromStatus(status);
}

std::optional<std::string> ReviewNavigation::identityFromStatus(const struct statx& status) {
    // The mask says which fields were filled in, so each one is tested before its value is used. A
    // symbolic link ends here too, since the status taken is that of the link itself.
    if ((status.stx_mask & STATX_TYPE) == 0 || !S_ISREG(status.stx_mode)) return std::nullopt;
    if ((status.stx_mask & STATX_INO) == 0) return std::nullopt;
    const bool hasBirthTime = (status.stx_mask & STATX_BTIME) != 0;
    if (!hasBirthTime && (status.stx_mask & STATX_CTIME) == 0) return std::nullopt;
    const struct statx_timestamp& time = hasBirthTime ? status.stx_btime : status.stx_ctime;
    // Device 8:1 gives 2049; a number above the signed 32-bit range comes out negative, and the
    // text must stay the same or saved hints stop matching.
    const auto device = static_cast<std::int32_t>(makedev(status.stx_dev_major, status.stx_dev_minor));
    return std::to_string(device) + ":" + std::to_string(static_cast<std::uint64_t>(status.stx_ino)) + ":" +
           std::to_string(static_cast<std::int64_t>(time.tv_sec)) + ":" +
           std::to_string(static_cast<std::int64_t>(time.tv_nsec));
}

Bytes ReviewNavigation::canonicalHintData(const Hint& hint) {
    std::string text = json::canonical(hintJson(hint));
    return Bytes(text.begin(), text.end());
}

std::optional<Bytes> ReviewNavigation::readHintFile(const fs::path& folder) {
    requireCanonicalFolder(folder);
    OpenedStoredFile file = openStoredFileForReading(folder / kFileName);
    if (file.error != 0) return std::nullopt;
    // The status comes from the open descriptor, not the path, so it describes the very file that
    // is read even if the name is replaced meanwhile.
    struct stat before {};
    if (::fstat(file.handle.get(), &before) != 0) return std::nullopt;
    if (!S_ISREG(before.st_mode) || before.st_size < 0 || before.st_size > kMaximumBytes) return std::nullopt;
    // Asks for one byte more than the cap, so that a file of 4096 bytes that has grown yields 4097
    // and fails the size comparison below.
    Bytes bytes = readUpTo(file.handle, static_cast<std::size_t>(kMaximumBytes) + 1);
    if (bytes.size() != static_cast<std::size_t>(before.st_size)) return std::nullopt;
    struct stat after {};
    if (::fstat(file.handle.get(), &after) != 0) return std::nullopt;
    // Catches a rewrite in place that kept the size, which the byte count alone would let through.
    if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec)
        return std::nullopt;
    return bytes;
}

std::optional<ReviewNavigation::Hint> ReviewNavigation::matchingHint(const fs::path& folder, ReviewScope scope,
                                                                     std::string_view fileDigest,
                                                                     std::size_t groupCount) noexcept {
    try {
        std::optional<Bytes> bytes = readHintFile(folder);
        if (!bytes) return std::nullopt;
        Envelope envelope = decodeEnvelope(*bytes);
        const Hint& hint = envelope.payload;
        // The seal is checked first, so the comparisons below work on fields that are as they were
        // written.
        if (integrityOf(hint) != envelope.integrity) return std::nullopt;
        if (hint.version != kVersion || hint.scope != scope) return std::nullopt;
        if (hint.snapshotDigest != fileDigest) return std::nullopt;
        // The digest alone would accept another file with the same content; the identity ties the
        // hint to this one file.
        std::optional<std::string> identity = fileIdentity(folder);
        if (!identity || *identity != hint.fileIdentity) return std::nullopt;
        // With 3 groups, 0 to 2 pass. An absent selection passes as well and means that no group
        // is open.
        if (hint.selectedGroup &&
            (*hint.selectedGroup < 0 || static_cast<std::uint64_t>(*hint.selectedGroup) >= groupCount))
            return std::nullopt;
        return hint;
    } catch (const std::exception&) {
        // A hint that cannot be read or decoded is no hint.
        return std::nullopt;
    }
}

SavedReviewResult ReviewNavigation::apply(SavedReviewResult result, std::string_view fileDigest,
                                          const fs::path& folder) noexcept {
    result.selectedGroup = selection(result, fileDigest, folder);
    return result;
}

std::optional<std::int64_t> ReviewNavigation::selection(const SavedReviewResult& result, std::string_view fileDigest,
                                                        const fs::path& folder) noexcept {
    // A matching hint without a selection returns nothing on purpose: the user closed the group.
    // Only when no hint matches does the saved selection count.
    if (auto hint = matchingHint(folder, result.scope, fileDigest, result.groups.size())) return hint->selectedGroup;
    return result.selectedGroup;
}

// The digest is checked for form only, so the caller must pass that of the saved review now in the
// folder. The group has no upper bound here; matchingHint tests it against the group count.
void ReviewNavigation::save(const fs::path& folder, ReviewScope scope, std::string_view fileDigest,
                            std::optional<std::int64_t> selectedGroup, const BeforeCommit& beforeCommit) {
    if (!isLowerHex64(fileDigest)) fail(SavedReviewError::invalid, "file digest is not 64 lower-case hex digits");
    if (selectedGroup && *selectedGroup < 0) fail(SavedReviewError::invalid, "negative selected group");
    // Taken from the file as it is now; if the saved review is replaced afterwards, this hint no
    // longer matches and has to be saved again.
    std::optional<std::string> identity = fileIdentity(folder);
    if (!identity) fail(SavedReviewError::invalid, "saved review has no file identity");

    Hint hint{kVersion, scope, std::string(fileDigest), *identity, selectedGroup};
    json::Json envelope = {{"payload", hintJson(hint)}, {"integrity", integrityOf(hint)}};
    std::string text = json::canonical(envelope);
    writeAtomically(folder, folder / kFileName, kMaximumBytes, beforeCommit, asBytes(text));
}

// Holds for the whole process until it is called again with false.
void ReviewNavigation::ignoreBirthTimeForTesting(bool ignore) noexcept { birthTimeIgnored.store(ignore); }

}  // namespace lumasift
