#include "StoreCore/Album/AlbumQueueStore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"
#include "platform/core/ProgrammingError.h"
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
    try {
        return *lockStoreFolder(folder_, kStateLockName, kMaximumLockFileBytes, true, StoreFolderMode::setPrivate);
    } catch (const StoreLockUnavailable& error) {
        readRefused_ = true;
        failUnavailable(AlbumWorkflowError::unavailable, error);
    } catch (...) {
        readRefused_ = true;
        throw;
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
        readRefused_ = false;
        return loaded;
    } catch (const Failure<AlbumWorkflowError>& failure) {
        readRefused_ = true;
        // The storage refusing a lock, a mode or a barrier is no verdict on the files.
        if (failure.code() != AlbumWorkflowError::unavailable) unverified_ = true;
        throw;
    } catch (const std::system_error&) {
        readRefused_ = true;
        throw;
    } catch (...) {
        readRefused_ = true;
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

// The key file checked and read, with the status it was read under; nothing when there is none. Every
// refusal names the key: its way out is not the queue file's.
struct ReadKey {
    Bytes bytes;
    struct stat status {};
};

std::optional<ReadKey> readKeyFile(const fs::path& path) {
    try {
        requireStorableTarget(path, AlbumQueueStore::kKeyBytes);
        std::optional<CheckedStoredFileHandle> file = openCheckedStoredFileHandle(path, AlbumQueueStore::kKeyBytes);
        if (!file) return std::nullopt;
        return ReadKey{readCheckedStoredFile(*file), file->status};
    } catch (const StoreFileCause&) {
        throw;
    } catch (const Failure<SavedReviewError>& failure) {
        // Over its 32 bytes, or changed while it was read.
        throw CausedFailure<SavedReviewError>(failure.code(), StoreFileCause(StoreFileProblem::damagedFile, path),
                                              failure.detail());
    } catch (const std::system_error& error) {
        // A key this account may not read is no damage: made readable again, it checks the queue as before.
        if (error.code() == std::errc::permission_denied || error.code() == std::errc::operation_not_permitted) {
            throw StoreFileSystemError(error.code().value(), error.what(),
                                       StoreFileCause(StoreFileProblem::unreadable, path));
        }
        throw;
    }
}

bool later(const struct timespec& a, const struct timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec > b.tv_nsec;
}

}  // namespace

AlbumQueueState AlbumQueueStore::verifiedState(Bytes sealed, const Bytes& key, const fs::path& codeBlames) const {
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
    if (!crypto::constantTimeEqual(asBytes(expected), asBytes(mac)))
        failWithCause(AlbumWorkflowError::invalid, StoreFileCause(StoreFileProblem::damagedFile, codeBlames),
                      "authentication code");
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
    std::optional<ReadKey> keyFile = readKeyFile(keyURL());
    std::optional<Bytes> key;
    if (keyFile) key = keyFile->bytes;
    if (file && !keyFile) {
        // A first queue is sealed under a key that takes its name only once that queue is in place (below):
        // a writer stopped between the two left its key under the new key's name, and that is the queue's key.
        std::optional<ReadKey> waiting;
        try {
            waiting = readKeyFile(newKeyURL());
        } catch (...) {
            rethrowProgrammingError();
            // Not a key a first write left: the queue's own key is what is missing.
        }
        if (waiting && waiting->bytes.size() == static_cast<std::size_t>(kKeyBytes)) {
            nameNewKey();
            keyFile = std::move(waiting);
            key = keyFile->bytes;
        }
    }
    if (file && !key)
        failWithCause(AlbumWorkflowError::invalid, StoreFileCause(StoreFileProblem::missingFile, keyURL()),
                      "queue file without its key");
    if (key && key->size() != static_cast<std::size_t>(kKeyBytes))
        failWithCause(AlbumWorkflowError::invalid, StoreFileCause(StoreFileProblem::damagedFile, keyURL()), "key size");
    if (file) {
        const StoredFileIdentity identity = StoredFileIdentity::of(file->status);
        sealedBytesHint_ = static_cast<std::size_t>(std::max<std::int64_t>(identity.size, 0));
        if (earlier && earlier->identity == identity && earlier->key == *key) {
            remembered_ = std::move(earlier);
            return {remembered_->state, std::move(*key)};
        }
        Bytes sealed = readCheckedStoredFile(*file);
        // A code that does not match is the fault of whichever of the two files changed last: the store writes
        // the key before any queue file and never again, and every save puts a new queue file in place, so a key
        // whose status changed after the queue file's was changed outside the store.
        const fs::path codeBlames = later(keyFile->status.st_ctim, file->status.st_ctim) ? keyURL() : fileURL();
        auto state = std::make_shared<AlbumQueueState>(readNamingDamage(fileURL(), AlbumWorkflowError::invalid, [&] {
            return verifiedState(std::move(sealed), *key, codeBlames);
        }));
        remembered_ = RememberedQueue{identity, state, *key, std::move(file->handle), std::nullopt};
        return {std::move(state), std::move(*key)};
    }
    const bool keyStood = key.has_value();
    if (!key) {
        // Neither file: a new key, which reaches permanent storage before any queue file refers to it, under a
        // name of its own; it takes the key's name once the first queue sealed under it is in place. A key under
        // its name has thus always had a queue beside it, whatever stopped the first write (a full disk, a kill).
        key = crypto::randomBytes(static_cast<std::size_t>(kKeyBytes));
        const BeforeCommit stillLocked = [&] { requireStateLockStands(); };
        stillLocked();
        writeAtomically(folder_, newKeyURL(), kKeyBytes, stillLocked, *key);
        setMode(newKeyURL(), 0600);
        durabilityBarrier(newKeyURL());
    }
    AlbumQueueState state = emptyState();
    save(state, *key);
    if (!keyStood) nameNewKey();
    // A key alone is where a queue stood: it was moved aside or deleted.
    if (keyStood) ++startsAnew_;
    return {std::make_shared<const AlbumQueueState>(std::move(state)), std::move(*key)};
}

void AlbumQueueStore::save(const AlbumQueueState& state, const Bytes& key) const { save(AlbumQueueState(state), key); }

void AlbumQueueStore::save(AlbumQueueState&& state, const Bytes& key) const { save(std::move(state), key, nullptr); }

namespace {

// The sorted-key compact envelope {"mac":…,"payload":…} written in one pass from the payload given in pieces,
// straight into the bytes that are stored and remembered: each piece goes into the HMAC and, as Base64 with
// each "/" escaped as the canonical encoding escapes it, into the envelope; the hex code, which needs no
// escape, takes the place kept for it at the head once the last piece is in. No piece is held past its turn,
// so the payload is never whole in memory.
class QueueEnvelopeSealer {
public:
    using Prefix = AlbumQueueStore::SealedPrefix;

    // A new envelope.
    QueueEnvelopeSealer(const Bytes& key, std::size_t expectedBytes)
        : mac_(std::make_unique<crypto::StreamingHmacSha256>(key)) {
        out_.reserve(expectedBytes);
        text(kHead);
        out_.resize(out_.size() + kMacLength, '0');
        text(kMiddle);
    }

    // An envelope that goes on from prefix, whose bytes head holds (its code is replaced at the end); the
    // prefix was sealed under the same key.
    QueueEnvelopeSealer(Bytes head, const Prefix& prefix)
        : out_(std::move(head)), mac_(prefix.mac->clone()), carry_(prefix.carry), carried_(prefix.carried) {}

    // What has been laid down so far, for a later envelope of the same start to go on from.
    Prefix prefix() const { return Prefix{out_.size(), mac_->clone(), carry_, carried_}; }

    void add(std::string_view piece) {
        mac_->update(piece);
        std::size_t i = 0;
        while (carried_ > 0 && carried_ < 3 && i < piece.size()) carry_[carried_++] = piece[i++];
        if (carried_ == 3) {
            encode(carry_.data(), 3);
            carried_ = 0;
        }
        const std::size_t whole = (piece.size() - i) / 3 * 3;
        encode(piece.data() + i, whole);
        for (i += whole; i < piece.size(); ++i) carry_[carried_++] = piece[i];
    }

    Bytes finish() && {
        if (carried_ > 0) {
            const auto byte = [&](std::size_t i) { return static_cast<unsigned>(static_cast<unsigned char>(carry_[i])); };
            const unsigned value = (byte(0) << 16) | (carried_ == 2 ? byte(1) << 8 : 0);
            char quad[4] = {kAlphabet[(value >> 18) & 63], kAlphabet[(value >> 12) & 63],
                            carried_ == 2 ? kAlphabet[(value >> 6) & 63] : '=', '='};
            escaped(quad, 4);
        }
        text(kTail);
        const std::string mac = hexLower(mac_->finish());
        std::copy(mac.begin(), mac.end(), out_.begin() + static_cast<std::ptrdiff_t>(kHead.size()));
        return std::move(out_);
    }

private:
    static constexpr std::string_view kHead = "{\"mac\":\"";
    static constexpr std::string_view kMiddle = "\",\"payload\":\"";
    static constexpr std::string_view kTail = "\"}";
    static constexpr std::size_t kMacLength = 64;
    static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

    void text(std::string_view part) { out_.insert(out_.end(), part.begin(), part.end()); }

    // Whole triples only; a block at a time through a buffer on the stack.
    void encode(const char* data, std::size_t size) {
        static constexpr std::size_t kBlock = 3 * 1024;
        char buffer[kBlock / 3 * 4];
        const auto* bytes = reinterpret_cast<const unsigned char*>(data);
        for (std::size_t start = 0; start < size; start += kBlock) {
            const std::size_t length = std::min(kBlock, size - start);
            char* to = buffer;
            for (std::size_t i = start; i < start + length; i += 3, to += 4) {
                const unsigned value = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
                to[0] = kAlphabet[value >> 18];
                to[1] = kAlphabet[(value >> 12) & 63];
                to[2] = kAlphabet[(value >> 6) & 63];
                to[3] = kAlphabet[value & 63];
            }
            escaped(buffer, static_cast<std::size_t>(to - buffer));
        }
    }

    void escaped(const char* from, std::size_t size) {
        while (size > 0) {
            const auto* slash = static_cast<const char*>(std::memchr(from, '/', size));
            const std::size_t run = slash ? static_cast<std::size_t>(slash - from) : size;
            text(std::string_view(from, run));
            if (!slash) return;
            text("\\/");
            from += run + 1;
            size -= run + 1;
        }
    }

    Bytes out_;
    std::unique_ptr<crypto::StreamingHmacSha256> mac_;
    std::array<char, 3> carry_{};
    std::size_t carried_ = 0;
};

// The first size bytes of the file open at fd; nothing when it cannot give them all.
std::optional<Bytes> queueFileHead(int fd, std::size_t size, std::size_t expectedBytes) {
    Bytes head;
    head.reserve(std::max(size, expectedBytes));
    head.resize(size);
    std::size_t done = 0;
    while (done < size) {
        const ssize_t got = ::pread(fd, head.data() + done, size - done, static_cast<off_t>(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return std::nullopt;
        done += static_cast<std::size_t>(got);
    }
    return head;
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

void AlbumQueueStore::seal(std::shared_ptr<AlbumQueueState> state, const Bytes& key,
                           std::optional<ReusedPrefix> reused) const {
    // About the size of the file it replaces, so the envelope's bytes are laid out once.
    const std::size_t expected = sealedBytesHint_ + sealedBytesHint_ / 16 + 64 * 1024;
    std::optional<QueueEnvelopeSealer> sealer;
    std::optional<SealedPrefix> prefix;
    const auto add = [&](std::string_view piece) { sealer->add(piece); };
    if (reused) {
        // The groups and the context are as that file holds them: their part of it is taken over as written.
        if (std::optional<Bytes> head = queueFileHead(reused->file.get(), reused->prefix.envelopeBytes, expected)) {
            sealer.emplace(std::move(*head), reused->prefix);
            prefix = std::move(reused->prefix);
            state->writeCanonicalJSONFromOperations(add, kSealPieceBytes);
        }
        reused.reset();
    }
    if (!sealer) {
        sealer.emplace(key, expected);
        state->writeCanonicalJSON(add, kSealPieceBytes, [&] { prefix = sealer->prefix(); });
    }
    const Bytes bytes = std::move(*sealer).finish();
    sealer.reset();
    sealedBytesHint_ = bytes.size();
    // The writer gives the new file mode 0600 and forces it and its folder entry to storage before it
    // returns: no barrier of its own is needed after it.
    // Checked again once the writer holds the folder it renames in: a folder moved aside after that check
    // takes this file along, away from the queue at the path.
    requireStateLockStands();
    const BeforeCommit commit = [&] {
        if (beforeCommit) beforeCommit();
        requireStateLockStands();
    };
    writeAtomically(folder_, fileURL(), maximumBytes_, commit, bytes);
    if (beforeDurabilityBarrier) beforeDurabilityBarrier();
    // What a later load would decode from these bytes: the joined groups of an operation are never stored.
    for (AlbumOperation& operation : state->operations) operation.groups.clear();
    remember(fileURL(), std::move(state), key, static_cast<std::int64_t>(bytes.size()), std::move(prefix));
}

void AlbumQueueStore::remember(const fs::path& file, std::shared_ptr<AlbumQueueState> state, const Bytes& key,
                               std::int64_t size, std::optional<SealedPrefix> prefix) const {
    // Still under the state lock that wrote it: the file there is the one just written.
    OpenedStoredFile opened = openStoredFileForReading(file);
    if (opened.error != 0) return;
    const StoredFileIdentity identity = StoredFileIdentity::of(statusOf(opened.handle));
    if (identity.size != size) return;
    remembered_ = RememberedQueue{identity, std::move(state), key, std::move(opened.handle), std::move(prefix)};
}

void AlbumQueueStore::requireStateLockStands() const {
    if (!stateLock_) throw std::logic_error("album queue written without its state lock");
    if (!stateLock_->standsAt(folder_ / kStateLockName)) unavailable("queue folder moved while its lock was held");
}

void AlbumQueueStore::nameNewKey() const {
    std::error_code error;
    if (const int fault = targetReplaceFault(keyURL()); fault != 0) {
        error = std::error_code(fault, std::generic_category());
    } else {
        requireStateLockStands();
        // Renamed inside the folder that holds this store's lock, so a folder moved aside meanwhile keeps its key.
        UniqueFd folder;
        do {
            folder = UniqueFd(::open(folder_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        } while (!folder.valid() && errno == EINTR);
        if (!folder.valid()) {
            error = std::error_code(errno, std::generic_category());
        } else {
            if (!stateLock_->standsIn(folder.get(), kStateLockName))
                unavailable("queue folder moved while its lock was held");
            if (::renameat(folder.get(), kNewKeyFileName, folder.get(), kKeyFileName) != 0)
                error = std::error_code(errno, std::generic_category());
        }
    }
    if (error) {
        // The rename writes the folder: one this account may no longer write, or a full disk, is named, and
        // the queue loads once it takes the rename.
        const int number = error.value();
        if (isWriteDenied(number))
            failWithCause(AlbumWorkflowError::unavailable, StoreFileCause(StoreFileProblem::readOnly, folder_),
                          "key name");
        if (isDiskFull(number))
            failWithCause(AlbumWorkflowError::unavailable, StoreFileCause(StoreFileProblem::diskFull, folder_),
                          "key name");
        unavailable("key name");
    }
    durabilityBarrier(keyURL());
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
        std::optional<ReusedPrefix> reused;
        if (remembered_->prefix) reused = ReusedPrefix{std::move(remembered_->held), std::move(*remembered_->prefix)};
        remembered_.reset();
        seal(std::move(state), key, std::move(reused));
    });
}

std::shared_ptr<AlbumExecutionLease> AlbumQueueStore::acquireExecutionLease() {
    // The execution lock comes before the state lock. It is taken without waiting, and its outcome is
    // judged only after the queue passed its check, so a queue that cannot be read still reports as such
    // before a busy or unusable lock file.
    // A lease this store handed out that is still held (an earlier send's change that may still commit) is
    // this copy's own; any other holder is another copy's.
    const auto holdsOwnLease = [&] {
        std::lock_guard guard(leaseMutex_);
        return !ownLease_.expired();
    };
    const bool ownBefore = holdsOwnLease();
    std::exception_ptr lockFailure;
    std::optional<HeldFileLock> held = [&]() -> std::optional<HeldFileLock> {
        try {
            return lockStoreFolder(folder_, kExecutionLockName, kMaximumLockFileBytes, false, StoreFolderMode::setPrivate);
        } catch (...) {
            lockFailure = std::current_exception();
            return std::nullopt;
        }
    }();
    withStateLock([&] { loadShared(); });
    if (lockFailure) {
        try {
            std::rethrow_exception(lockFailure);
        } catch (const StoreLockUnavailable& error) {
            failUnavailable(AlbumWorkflowError::unavailable, error);
        }
    }
    if (!held) {
        if (ownBefore || holdsOwnLease()) fail(AlbumWorkflowError::busy);
        failWithCause(AlbumWorkflowError::busy, StoreFileCause(StoreFileProblem::heldElsewhere, folder_),
                      "execution lock held by another copy");
    }
    auto lease = std::make_shared<AlbumExecutionLease>(std::move(*held));
    std::lock_guard guard(leaseMutex_);
    ownLease_ = lease;
    return lease;
}

}  // namespace lumasift
