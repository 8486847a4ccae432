/*
 * Keeps JPEG renditions as files named after asset, side and revision, so the folder itself is the
 * index and lookups parse file names. A write goes to a temporary file, is renamed into place,
 * removes the asset's entries of other revisions, and then updates a running byte count. When that
 * count passes the bound, the least recently used entries are deleted and the count is replaced by
 * a measured total. Only the count is guarded by the mutex; file operations run without it and
 * rely on rename and on tolerating files that vanish.
 */
#include "platform/photos/DerivativeCache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <vector>

#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"
#include "platform/core/Paths.h"

namespace lumasift::photos {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kExtension = ".jpg";
// Cannot occur in a finished entry's name, whose parts are hex digits, a number and a plain
// revision, so evict can tell temporaries by it.
constexpr std::string_view kTemporaryMark = ".tmp-";
// A temporary file this old belongs to a writer that died.
constexpr auto kAbandonedTemporary = std::chrono::minutes(10);

// Letters and digits only: a revision that passes can bring no slash, dot or dash into the file
// name, and its length stays bounded.
bool isPlainName(const std::string& text) {
    return !text.empty() && text.size() <= 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

std::optional<Bytes> readWhole(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    Bytes out;
    struct stat st {};
    // The size is only a reservation; the loop below reads until end of file, whatever fstat said.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
    std::uint8_t buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        out.insert(out.end(), buffer, buffer + n);
    }
    ::close(fd);
    return out;
}

// The side and revision of an entry of the asset whose key prefix ("<key>-") is given; none for any
// other file.
struct EntryName {
    std::int64_t side = 0;
    std::string revision;
};
// With the prefix removed, "<key>-512-r7.jpg" leaves "512-r7": the dash at index 3 gives side 512
// and revision "r7". Temporaries start with a dot and so never match the prefix.
std::optional<EntryName> parseEntry(const std::string& name, const std::string& prefix) {
    if (name.rfind(prefix, 0) != 0 || name.size() <= prefix.size() + kExtension.size() ||
        name.compare(name.size() - kExtension.size(), kExtension.size(), kExtension) != 0) {
        return std::nullopt;
    }
    const std::string rest = name.substr(prefix.size(), name.size() - prefix.size() - kExtension.size());
    const auto dash = rest.find('-');
    // At most six digits are accepted for the side, so stoll below cannot overflow.
    if (dash == std::string::npos || dash == 0 || dash > 6 || dash + 1 == rest.size()) return std::nullopt;
    const std::string sideText = rest.substr(0, dash);
    if (!std::all_of(sideText.begin(), sideText.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return EntryName{std::stoll(sideText), rest.substr(dash + 1)};
}

// The folder itself, made when missing, inside a parent that must already exist: a cache never makes the
// folder it lives in, so one whose library was moved away leaves nothing behind at the old path.
bool madeInExistingParent(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    if (paths::makeDirectory(path)) return true;
    // Made by another writer meanwhile: good if it is a folder.
    return errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A null time argument sets both timestamps to now. Failure is ignored, as it only affects the
// eviction order.
void markUsed(const fs::path& path) {
    // The eviction order is by modification time: a hit counts as a use.
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
}

}  // namespace

DerivativeCache::DerivativeCache(fs::path folder, std::uint64_t boundBytes)
    : folder_(std::move(folder)), bound_(boundBytes) {}

// The fixed length matters: no asset's "<key>-" prefix can be the beginning of another asset's
// longer key.
std::string DerivativeCache::assetKey(const std::string& assetID) const { return sha256Hex(assetID).substr(0, 32); }

// For key "ab12…", side 512 and revision "r7" the path is ab/ab12…-512-r7.jpg under the folder. A
// revision that is not a plain name is replaced by 32 digits of its hash. All renditions of an
// asset share one subfolder, which lets readSmaller and write scan just that one.
fs::path DerivativeCache::entryPath(const std::string& assetID, const std::string& revision, std::int64_t side) const {
    const std::string key = assetKey(assetID);
    const std::string rev = isPlainName(revision) ? revision : sha256Hex(revision).substr(0, 32);
    return folder_ / key.substr(0, 2) / (key + "-" + std::to_string(side) + "-" + rev + std::string(kExtension));
}

std::optional<Bytes> DerivativeCache::read(const std::string& assetID, const std::string& revision,
                                           std::int64_t side) const {
    const fs::path path = entryPath(assetID, revision, side);
    auto bytes = readWhole(path);
    // An empty file counts as a miss, just like a missing or unreadable one, and is not marked as
    // used.
    if (!bytes || bytes->empty()) return std::nullopt;
    markUsed(path);
    return bytes;
}

// Finds the largest stored side below the one asked for: with 256, 512 and 2048 on disk, a request
// for 1024 gets 512. A missing subfolder sets the error code, which skips the loop and gives none.
std::optional<std::pair<std::int64_t, Bytes>> DerivativeCache::readSmaller(const std::string& assetID,
                                                                           const std::string& revision,
                                                                           std::int64_t side) const {
    const fs::path wanted = entryPath(assetID, revision, side);
    const std::string prefix = assetKey(assetID) + "-";
    // Taken from the built name because a revision may be stored hashed; comparing the raw
    // argument would then never match.
    const std::string rev = parseEntry(wanted.filename().string(), prefix)->revision;
    std::optional<std::int64_t> best;
    std::error_code error;
    for (fs::directory_iterator it(wanted.parent_path(), error), end; !error && it != end; it.increment(error)) {
        const auto entry = parseEntry(it->path().filename().string(), prefix);
        if (entry && entry->revision == rev && entry->side < side && (!best || entry->side > *best)) best = entry->side;
    }
    if (!best) return std::nullopt;
    // Going through read marks the entry as used. The file may have been deleted since the scan,
    // which gives none.
    auto bytes = read(assetID, revision, *best);
    if (!bytes) return std::nullopt;
    return std::make_pair(*best, std::move(*bytes));
}

bool DerivativeCache::write(const std::string& assetID, const std::string& revision, std::int64_t side, ByteView jpeg) {
    // A bound of 0 turns storing off. An entry larger than the whole bound is refused because
    // evict spares the entry just written and could never get below the bound.
    if (jpeg.empty() || bound_ == 0 || jpeg.size() > bound_) return false;
    const fs::path path = entryPath(assetID, revision, side);
    const fs::path directory = path.parent_path();
    if (!madeInExistingParent(folder_) || !madeInExistingParent(directory)) return false;
    // The random part and O_EXCL keep concurrent writers of one entry apart. The temporary sits in
    // the entry's own directory so that the rename stays within one file system.
    std::string temporaryName(1, '.');
    temporaryName.append(path.filename().string()).append(kTemporaryMark).append(hexLower(crypto::randomBytes(6)));
    const fs::path temporary = directory / temporaryName;
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::size_t written = 0;
    // write may accept fewer bytes than offered, so the loop continues from where it stopped.
    while (written < jpeg.size()) {
        const ssize_t n = ::write(fd, jpeg.data() + written, jpeg.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
    }
    // No fsync: after a crash an entry may read as damaged, and a damaged entry is removed and made again.
    const bool closed = ::close(fd) == 0;
    // The rename comes only after every byte was accepted and close succeeded; it replaces an
    // older file in one step, so readers never meet a half-written entry under the final name.
    if (written != jpeg.size() || !closed || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    // The asset's renditions of other revisions are stale for good.
    const std::string prefix = assetKey(assetID) + "-";
    const std::string rev = parseEntry(path.filename().string(), prefix)->revision;
    std::uint64_t removed = 0;
    std::error_code error;
    for (fs::directory_iterator it(directory, error), end; !error && it != end; it.increment(error)) {
        const auto entry = parseEntry(it->path().filename().string(), prefix);
        if (!entry || entry->revision == rev) continue;
        std::error_code sizeError;
        const auto size = fs::file_size(it->path(), sizeError);
        // The size has to be read before the unlink, and it counts only if this call did the
        // deleting.
        if (::unlink(it->path().c_str()) == 0 && !sizeError) removed += size;
    }
    bool overBound = false;
    {
        std::lock_guard lock(mutex_);
        if (!counted_) {
            // The first write measures the folder, which already holds the new entry and lacks the
            // stale ones, so nothing is added or subtracted.
            counted_ = bytesOnDisk();
        } else {
            *counted_ = *counted_ + jpeg.size() - std::min<std::uint64_t>(*counted_ + jpeg.size(), removed);
        }
        // The subtraction above is capped so the unsigned count cannot wrap: 100 counted, 20
        // written and 150 removed gives 0.
        overBound = *counted_ > bound_;
    }
    // evict locks mutex_ itself, so it is called after the block above has released it.
    if (overBound) evict(path);
    return true;
}

void DerivativeCache::remove(const std::string& assetID, const std::string& revision, std::int64_t side) {
    ::unlink(entryPath(assetID, revision, side).c_str());
}

// Takes no lock, since write calls it while holding mutex_. Temporaries are included; files whose
// size cannot be read are left out.
std::uint64_t DerivativeCache::bytesOnDisk() const {
    std::uint64_t total = 0;
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        std::error_code sizeError;
        if (it->is_regular_file(sizeError)) {
            const auto size = it->file_size(sizeError);
            if (!sizeError) total += size;
        }
    }
    return total;
}

// Measures the folder afresh, then deletes the oldest entries until the total is at or below the
// goal. The entry at keep counts towards the total but is never a candidate.
void DerivativeCache::evict(const fs::path& keep) {
    struct Found {
        fs::path path;
        std::uint64_t size;
        fs::file_time_type used;
    };
    std::vector<Found> entries;
    std::uint64_t total = 0;
    const auto now = fs::file_time_type::clock::now();
    std::error_code error;
    for (fs::recursive_directory_iterator it(folder_, error), end; !error && it != end; it.increment(error)) {
        std::error_code statError;
        if (!it->is_regular_file(statError)) continue;
        const auto size = it->file_size(statError);
        const auto used = it->last_write_time(statError);
        if (statError) continue;
        // Young temporaries may still be in use by a writer, so they are neither deleted nor
        // counted.
        if (it->path().filename().string().find(kTemporaryMark) != std::string::npos) {
            if (now - used > kAbandonedTemporary) ::unlink(it->path().c_str());
            continue;
        }
        total += size;
        // The entry just written is the newest whatever the clock's granularity says.
        if (it->path() != keep) entries.push_back({it->path(), size, used});
    }
    std::sort(entries.begin(), entries.end(), [](const Found& a, const Found& b) { return a.used < b.used; });
    // Stopping at nine tenths, such as 900 for a bound of 1000, leaves room so that the next write
    // does not start another full walk. Dividing first avoids overflow.
    const std::uint64_t goal = bound_ / 10 * 9;
    for (const Found& entry : entries) {
        if (total <= goal) break;
        // An entry that could not be deleted stays in the total, and the loop moves on to the next
        // oldest.
        if (::unlink(entry.path.c_str()) == 0) total -= entry.size;
    }
    std::lock_guard lock(mutex_);
    counted_ = total;
}

}  // namespace lumasift::photos
