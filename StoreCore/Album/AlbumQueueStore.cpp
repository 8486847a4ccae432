#include "StoreCore/Album/AlbumQueueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/core/Crypto.h"
#include "StoreCore/Shared/Base64.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void unavailable(std::string detail) { fail(AlbumWorkflowError::unavailable, std::move(detail)); }
[[noreturn]] void invalid(std::string detail) { fail(AlbumWorkflowError::invalid, std::move(detail)); }

void setMode(const fs::path& path, mode_t mode) {
    if (::chmod(path.c_str(), mode) != 0) unavailable("file mode");
}

// fsync of a descriptor opened read-only without following a link; any failure is unavailable.
void synchronize(const fs::path& path, int flags, const char* what) {
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | flags);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) unavailable(what);
    UniqueFd handle(fd);
    if (::fsync(fd) != 0) unavailable(what);
    if (::close(handle.release()) != 0) unavailable(what);
}

}  // namespace

AlbumQueueStore::AlbumQueueStore(fs::path folder, ReviewScope scope, std::string libraryContext)
    : folder_(std::move(folder)),
      scope_(scope),
      libraryContext_(std::move(libraryContext)),
      maximumBytes_(scope == ReviewScope::photosLibrary ? kLibraryMaximumBytes : kMaximumBytes) {}

HeldFileLock AlbumQueueStore::lockState() const {
    requireCanonicalFolder(folder_);
    makePrivateFolders(folder_);
    setMode(folder_, 0700);
    try {
        return *lockFileExclusively(folder_ / kStateLockName, kMaximumLockFileBytes, true);
    } catch (const std::system_error&) {
        unavailable("state lock");
    }
}

AlbumQueueState AlbumQueueStore::emptyState() const {
    AlbumQueueState state;
    state.version = AlbumQueueState::kCurrentVersion;
    state.scope = scope_;
    state.libraryContext = libraryContext_;
    return state;
}

std::pair<AlbumQueueState, Bytes> AlbumQueueStore::load() const {
    auto [state, key] = loadShared();
    return {*state, std::move(key)};
}

std::pair<std::shared_ptr<const AlbumQueueState>, Bytes> AlbumQueueStore::loadShared() const {
    try {
        auto loaded = loadVerified();
        unverified_ = false;
        return loaded;
    } catch (const Failure<AlbumWorkflowError>& failure) {
        // The storage refusing a lock, a mode or a barrier is no verdict on the files.
        if (failure.code() != AlbumWorkflowError::unavailable) unverified_ = true;
        throw;
    } catch (const std::system_error&) {
        throw;
    } catch (...) {
        unverified_ = true;
        throw;
    }
}

AlbumQueueState AlbumQueueStore::verifiedState(const Bytes& sealed, const Bytes& key) const {
    const json::Json envelope = json::parse(toString(sealed));
    json::requireObject(envelope, "");
    // The file is exactly the compact envelope; white space after it is outside what the code covers.
    if (sealed.back() != static_cast<std::uint8_t>('}')) invalid("bytes after the envelope");
    const std::string payloadText = json::requireString(envelope, "payload", "");
    const std::string mac = json::requireString(envelope, "mac", "");
    std::optional<Bytes> payload = base64Decoded(payloadText);
    if (!payload) throw json::JsonDecodeError("payload: not Base64 text");
    const std::string expected = hmacHex(*payload, key);
    if (!crypto::constantTimeEqual(asBytes(expected), asBytes(mac))) invalid("authentication code");
    AlbumQueueState state = albumQueueStateFromJson(json::parse(toString(*payload)));
    state.validate(scope_, libraryContext_);
    state.migrateFingerprints(key);
    return state;
}

std::pair<std::shared_ptr<const AlbumQueueState>, Bytes> AlbumQueueStore::loadVerified() const {
    // Forgotten until this reading succeeds: a refused file leaves nothing remembered.
    std::optional<RememberedQueue> earlier = std::exchange(remembered_, std::nullopt);
    const struct timespec began = readingBeganNow();
    requireCanonicalFolder(folder_);
    // One descriptor serves the checks, the status and the read, so the file that passed them is the file
    // decoded.
    std::optional<CheckedStoredFileHandle> file = openCheckedStoredFileHandle(fileURL(), maximumBytes_);
    requireCanonicalFolder(folder_);
    requireStorableTarget(keyURL(), kKeyBytes);
    std::optional<Bytes> key = readStoredFile(keyURL(), kKeyBytes);

    if (file && !key) invalid("queue file without its key");
    if (key && key->size() != static_cast<std::size_t>(kKeyBytes)) invalid("key size");
    if (file) {
        const StoredFileIdentity identity = StoredFileIdentity::of(file->status);
        const bool sameFile = earlier && earlier->identity == identity && earlier->key == *key;
        if (sameFile && !earlier->unsettledBytes) {
            remembered_ = std::move(earlier);
            return {remembered_->state, std::move(*key)};
        }
        Bytes sealed = readCheckedStoredFile(*file);
        std::shared_ptr<const AlbumQueueState> state =
            sameFile && *earlier->unsettledBytes == sealed
                ? earlier->state
                : std::make_shared<const AlbumQueueState>(verifiedState(sealed, *key));
        std::optional<Bytes> unsettled;
        if (!settledWhenReadingBegan(identity, began)) unsettled = std::move(sealed);
        remembered_ = RememberedQueue{identity, state, *key, std::move(unsettled)};
        return {std::move(state), std::move(*key)};
    }
    if (!key) {
        // Neither file: the key reaches permanent storage before any queue file refers to it.
        key = crypto::randomBytes(static_cast<std::size_t>(kKeyBytes));
        writeAtomically(folder_, keyURL(), kKeyBytes, nullptr, *key);
        setMode(keyURL(), 0600);
        durabilityBarrier(keyURL());
    }
    AlbumQueueState state = emptyState();
    save(state, *key);
    return {std::make_shared<const AlbumQueueState>(std::move(state)), std::move(*key)};
}

void AlbumQueueStore::save(const AlbumQueueState& state, const Bytes& key) const { save(AlbumQueueState(state), key); }

void AlbumQueueStore::save(AlbumQueueState&& state, const Bytes& key) const { save(std::move(state), key, nullptr); }

namespace {

// The sorted-key compact envelope {"mac":…,"payload":…} written in one pass, straight into the bytes that
// are stored and remembered: the payload's Base64 text, each "/" of it escaped as the canonical encoding
// escapes it, and the hex code, which needs no escape.
Bytes sealedEnvelope(const std::string& payload, const std::string& mac) {
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    Bytes out;
    const std::size_t encoded = (payload.size() + 2) / 3 * 4;
    out.reserve(32 + mac.size() + encoded + encoded / 32);
    const auto text = [&out](std::string_view part) { out.insert(out.end(), part.begin(), part.end()); };
    text("{\"mac\":\"");
    text(mac);
    text("\",\"payload\":\"");
    const auto put = [&](unsigned sextet, bool present) {
        if (!present) {
            out.push_back('=');
        } else if (sextet == 63) {
            text("\\/");
        } else {
            out.push_back(static_cast<std::uint8_t>(kAlphabet[sextet]));
        }
    };
    const auto* data = reinterpret_cast<const unsigned char*>(payload.data());
    const std::size_t size = payload.size();
    std::size_t i = 0;
    for (; i + 3 <= size; i += 3) {
        const unsigned value = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
        put((value >> 18) & 63, true);
        put((value >> 12) & 63, true);
        put((value >> 6) & 63, true);
        put(value & 63, true);
    }
    if (const std::size_t rest = size - i; rest > 0) {
        const unsigned value = (data[i] << 16) | (rest == 2 ? data[i + 1] << 8 : 0);
        put((value >> 18) & 63, true);
        put((value >> 12) & 63, true);
        put((value >> 6) & 63, rest == 2);
        put(0, false);
    }
    text("\"}");
    return out;
}

}  // namespace

void AlbumQueueStore::save(AlbumQueueState&& state, const Bytes& key, const AlbumQueueState* validatedBase) const {
    remembered_.reset();
    const struct timespec began = readingBeganNow();
    auto copy = std::make_shared<AlbumQueueState>(std::move(state));
    copy->pruneCompletedOperations();
    copy->version = AlbumQueueState::kCurrentVersion;
    if (validatedBase) {
        copy->validate(scope_, libraryContext_, *validatedBase);
    } else {
        copy->validate(scope_, libraryContext_);
    }
    const std::string payload = copy->canonicalJSON();
    Bytes bytes = sealedEnvelope(payload, hmacHex(payload, key));
    writeAtomically(folder_, fileURL(), maximumBytes_, beforeCommit, bytes);
    setMode(fileURL(), 0600);
    durabilityBarrier(fileURL());
    // What a later load would decode from these bytes: the joined groups of an operation are never stored.
    for (AlbumOperation& operation : copy->operations) operation.groups.clear();
    remember(fileURL(), std::move(copy), key, std::move(bytes), began);
}

void AlbumQueueStore::remember(const fs::path& file, std::shared_ptr<const AlbumQueueState> state, const Bytes& key,
                               Bytes bytes, const struct timespec& began) const {
    OpenedStoredFile opened = openStoredFileForReading(file);
    if (opened.error != 0) return;
    const StoredFileIdentity identity = StoredFileIdentity::of(statusOf(opened.handle));
    if (identity.size != static_cast<std::int64_t>(bytes.size())) return;
    std::optional<Bytes> unsettled;
    if (!settledWhenReadingBegan(identity, began)) unsettled = std::move(bytes);
    remembered_ = RememberedQueue{identity, std::move(state), key, std::move(unsettled)};
}

void AlbumQueueStore::durabilityBarrier(const fs::path& file) const {
    if (beforeDurabilityBarrier) beforeDurabilityBarrier();
    synchronize(folder_, O_DIRECTORY, "folder barrier");
    // fsync on Linux flushes the file's data through the drive's cache, as a full flush does elsewhere.
    synchronize(file, 0, "file barrier");
}

std::vector<AlbumQueuedGroup> AlbumQueueStore::queuedGroups() {
    return withStateLock([&] { return loadShared().first->groups; });
}

SelectionSessionTotals AlbumQueueStore::readSelectionTotals(const std::string& sessionID) {
    return withStateLock([&] { return loadShared().first->selectionSessionTotals(sessionID); });
}

void AlbumQueueStore::mutateWith(const std::function<void(AlbumQueueState&, const Bytes&)>& body) {
    withStateLock([&] {
        auto [before, key] = loadShared();
        AlbumQueueState state = *before;
        body(state, key);
        // The state as loaded passed validation: what it holds unchanged is not checked item by item again.
        if (!(state == *before)) save(std::move(state), key, before.get());
    });
}

std::shared_ptr<AlbumExecutionLease> AlbumQueueStore::acquireExecutionLease() {
    return withStateLock([&] {
        loadShared();
        std::optional<HeldFileLock> held = [&] {
            try {
                return lockFileExclusively(folder_ / kExecutionLockName, kMaximumLockFileBytes, false);
            } catch (const std::system_error&) {
                unavailable("execution lock");
            }
        }();
        if (!held) fail(AlbumWorkflowError::busy);
        return std::make_shared<AlbumExecutionLease>(std::move(*held));
    });
}

}  // namespace lumasift
