#include "StoreCore/Album/AlbumQueueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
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

namespace {

// The code and the payload of an envelope spelled exactly as sealedEnvelope writes it, the payload decoded
// from its Base64 text in place; nothing for any other spelling, which the parsed envelope then decides.
// What this accepts, the parsed envelope reads as the same code and payload.
std::optional<std::pair<std::string_view, Bytes>> canonicalEnvelope(const Bytes& sealed) {
    static constexpr std::string_view kHead = "{\"mac\":\"";
    static constexpr std::string_view kMiddle = "\",\"payload\":\"";
    static constexpr std::string_view kTail = "\"}";
    static constexpr std::size_t kMacLength = 64;
    const std::string_view text(reinterpret_cast<const char*>(sealed.data()), sealed.size());
    if (text.size() < kHead.size() + kMacLength + kMiddle.size() + kTail.size() || !text.starts_with(kHead) ||
        !text.ends_with(kTail) || text.compare(kHead.size() + kMacLength, kMiddle.size(), kMiddle) != 0) {
        return std::nullopt;
    }
    const std::string_view mac = text.substr(kHead.size(), kMacLength);
    if (!isLowerHex64(mac)) return std::nullopt;
    const std::size_t start = kHead.size() + kMacLength + kMiddle.size();
    const std::string_view encoded = text.substr(start, text.size() - start - kTail.size());

    static const std::array<int, 256> kDigits = [] {
        std::array<int, 256> table{};
        table.fill(-1);
        const std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+";
        for (std::size_t i = 0; i < alphabet.size(); ++i) {
            table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
        }
        return table;
    }();
    Bytes payload;
    payload.reserve(encoded.size() / 4 * 3);
    unsigned value = 0;
    int held = 0;  // sextets in value
    std::size_t i = 0;
    for (; i < encoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(encoded[i]);
        int digit = kDigits[c];
        if (digit < 0) {
            // "/" only as the escape the canonical form writes; "=" only as the padding at the end.
            if (c == '\\' && i + 1 < encoded.size() && encoded[i + 1] == '/') {
                digit = 63;
                ++i;
            } else {
                break;
            }
        }
        value = (value << 6) | static_cast<unsigned>(digit);
        if (++held == 4) {
            payload.push_back(static_cast<std::uint8_t>(value >> 16));
            payload.push_back(static_cast<std::uint8_t>(value >> 8));
            payload.push_back(static_cast<std::uint8_t>(value));
            value = 0;
            held = 0;
        }
    }
    const std::string_view padding = encoded.substr(i);
    if (padding.empty()) {
        if (held != 0) return std::nullopt;
    } else if (padding == "=" && held == 3 && (value & 0x3) == 0) {
        payload.push_back(static_cast<std::uint8_t>(value >> 10));
        payload.push_back(static_cast<std::uint8_t>(value >> 2));
    } else if (padding == "==" && held == 2 && (value & 0xF) == 0) {
        payload.push_back(static_cast<std::uint8_t>(value >> 4));
    } else {
        return std::nullopt;
    }
    return std::pair{mac, std::move(payload)};
}

}  // namespace

AlbumQueueState AlbumQueueStore::verifiedState(Bytes sealed, const Bytes& key) const {
    std::string mac;
    Bytes payload;
    if (auto canonical = canonicalEnvelope(sealed)) {
        mac = canonical->first;
        payload = std::move(canonical->second);
    } else {
        const json::Json envelope = json::parse(toString(sealed));
        json::requireObject(envelope, "");
        // The file is exactly the compact envelope; white space after it is outside what the code covers.
        if (sealed.back() != static_cast<std::uint8_t>('}')) invalid("bytes after the envelope");
        const std::string payloadText = json::requireString(envelope, "payload", "");
        mac = json::requireString(envelope, "mac", "");
        std::optional<Bytes> decoded = base64Decoded(payloadText);
        if (!decoded) throw json::JsonDecodeError("payload: not Base64 text");
        payload = std::move(*decoded);
    }
    sealed = Bytes();
    const std::string expected = hmacHex(payload, key);
    if (!crypto::constantTimeEqual(asBytes(expected), asBytes(mac))) invalid("authentication code");
    const std::string_view text(reinterpret_cast<const char*>(payload.data()), payload.size());
    std::optional<AlbumQueueState> state = albumQueueStateFromCanonicalText(text);
    if (!state) state = albumQueueStateFromJson(json::parse(text));
    payload = Bytes();
    state->validate(scope_, libraryContext_);
    state->migrateFingerprints(key);
    return std::move(*state);
}

std::pair<std::shared_ptr<const AlbumQueueState>, Bytes> AlbumQueueStore::loadVerified() const {
    // Forgotten until this reading succeeds: a refused file leaves nothing remembered.
    std::optional<RememberedQueue> earlier = std::exchange(remembered_, std::nullopt);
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
        if (earlier && earlier->identity == identity && earlier->key == *key) {
            remembered_ = std::move(earlier);
            return {remembered_->state, std::move(*key)};
        }
        auto state = std::make_shared<AlbumQueueState>(verifiedState(readCheckedStoredFile(*file), *key));
        remembered_ = RememberedQueue{identity, state, *key, std::move(file->handle)};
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
    auto copy = std::make_shared<AlbumQueueState>(std::move(state));
    copy->pruneCompletedOperations();
    copy->version = AlbumQueueState::kCurrentVersion;
    if (validatedBase) {
        copy->validate(scope_, libraryContext_, *validatedBase);
    } else {
        copy->validate(scope_, libraryContext_);
    }
    seal(std::move(copy), key);
}

void AlbumQueueStore::seal(std::shared_ptr<AlbumQueueState> state, const Bytes& key) const {
    const std::string payload = state->canonicalJSON();
    const Bytes bytes = sealedEnvelope(payload, hmacHex(payload, key));
    // The writer gives the new file mode 0600 and forces it and its folder entry to storage before it
    // returns: no barrier of its own is needed after it.
    writeAtomically(folder_, fileURL(), maximumBytes_, beforeCommit, bytes);
    if (beforeDurabilityBarrier) beforeDurabilityBarrier();
    // What a later load would decode from these bytes: the joined groups of an operation are never stored.
    for (AlbumOperation& operation : state->operations) operation.groups.clear();
    remember(fileURL(), std::move(state), key, static_cast<std::int64_t>(bytes.size()));
}

void AlbumQueueStore::remember(const fs::path& file, std::shared_ptr<AlbumQueueState> state, const Bytes& key,
                               std::int64_t size) const {
    // Still under the state lock that wrote it: the file there is the one just written.
    OpenedStoredFile opened = openStoredFileForReading(file);
    if (opened.error != 0) return;
    const StoredFileIdentity identity = StoredFileIdentity::of(statusOf(opened.handle));
    if (identity.size != size) return;
    remembered_ = RememberedQueue{identity, std::move(state), key, std::move(opened.handle)};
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

void AlbumQueueStore::mutateOperationsWith(const OperationsBody& body) {
    withStateLock([&] {
        auto [loaded, key] = loadShared();
        std::vector<AlbumOperation> operations = loaded->operations;
        body(operations, *loaded, key);
        if (operations == loaded->operations) return;
        if (!remembered_ || remembered_->state.get() != loaded.get() ||
            loaded->version != AlbumQueueState::kCurrentVersion) {
            // A state still to be migrated is checked and written whole.
            AlbumQueueState state = *loaded;
            state.operations = std::move(operations);
            save(std::move(state), key, loaded.get());
            return;
        }
        // Changed in place: no section but this one, under the state lock, reaches the remembered state.
        loaded.reset();
        std::shared_ptr<AlbumQueueState> state = remembered_->state;
        std::vector<AlbumOperation> earlier = std::exchange(state->operations, std::move(operations));
        try {
            state->pruneCompletedOperations();
            state->validateOperations();
        } catch (...) {
            state->operations = std::move(earlier);
            throw;
        }
        // From here the file may change: a failure leaves nothing remembered, and the next step reads it.
        remembered_.reset();
        seal(std::move(state), key);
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
