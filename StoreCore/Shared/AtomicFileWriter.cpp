#include "StoreCore/Shared/AtomicFileWriter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <limits>
#include <string>
#include <system_error>

#include "platform/core/Identifiers.h"

namespace lumasift {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void throwErrno(int error, const char* what) {
    throw std::system_error(error, std::generic_category(), what);
}

// Absolute, lexically normal, without a trailing separator (the standardized path).
fs::path standardized(const fs::path& path) {
    fs::path absolute = path.is_absolute() ? path : fs::current_path() / path;
    fs::path normal = absolute.lexically_normal();
    std::string text = normal.native();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return fs::path(text);
}

void makeFolders(const fs::path& folder) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "mkdir");
        return;
    }
    fs::path prefix;
    for (const auto& component : folder) {
        prefix /= component;
        if (::mkdir(prefix.c_str(), 0700) == 0) {
            // mkdir applies the umask; folders we create get exactly 0700.
            if (::chmod(prefix.c_str(), 0700) != 0) throwErrno(errno, "chmod");
            continue;
        }
        int error = errno;
        if (error == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        throwErrno(error == EEXIST ? ENOTDIR : error, "mkdir");
    }
}

// Removes the temporary file on every exit unless disarmed after the rename.
class PendingFile {
public:
    explicit PendingFile(fs::path path) : path_(std::move(path)) {}
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;
    ~PendingFile() {
        if (armed_) ::unlink(path_.c_str());
    }
    const fs::path& path() const { return path_; }
    void arm() { armed_ = true; }
    void disarm() { armed_ = false; }

private:
    fs::path path_;
    bool armed_ = false;
};

void writeAtomicallyWith(const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                         const BeforeCommit& beforeCommit, const StreamingWriter& writer) {
    requireCanonicalFolder(folder);
    if (maximumBytes < 0) fail(SavedReviewError::invalid, "negative cap");
    makeFolders(standardized(folder));
    requireStorableTarget(target, maximumBytes);

    PendingFile pending(folder / (std::string(kPendingFilePrefix) + newUuid()));
    int fd;
    do {
        fd = ::open(pending.path().c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwErrno(errno, "open");  // not ours: nothing to remove
    pending.arm();
    UniqueFd handle(fd);
    if (::fchmod(handle.get(), 0600) != 0) throwErrno(errno, "fchmod");

    std::int64_t written = 0;
    std::exception_ptr sinkError;
    ByteSink sink = [&](ByteView chunk) {
        if (sinkError) std::rethrow_exception(sinkError);
        try {
            writeBounded(handle, chunk, written, maximumBytes);
        } catch (...) {
            sinkError = std::current_exception();
            throw;
        }
    };
    writer(sink);
    // A writer that swallowed the sink's failure still fails the write.
    if (sinkError) std::rethrow_exception(sinkError);
    handle.synchronize();
    handle.close();

    if (beforeCommit) beforeCommit();

    if (::rename(pending.path().c_str(), target.c_str()) != 0) fail(SavedReviewError::unavailable, "rename");
    pending.disarm();
}

}  // namespace

void makePrivateFolders(const fs::path& folder) { makeFolders(standardized(folder)); }

namespace {

// Refuses any symbolic link (dangling or not) among the leading components of path that exist. A missing
// component ends the walk.
void refuseLinksAlong(const fs::path& path) {
    fs::path prefix;
    for (const auto& component : path) {
        prefix /= component;
        struct stat st {};
        if (::lstat(prefix.c_str(), &st) != 0) break;
        if (S_ISLNK(st.st_mode)) fail(SavedReviewError::invalid, "folder path contains a symbolic link");
    }
}

}  // namespace

void requireCanonicalFolder(const fs::path& folder) {
    if (folder.empty()) fail(SavedReviewError::invalid, "empty folder path");
    // Walk the components as given, before any lexical clean-up: "link/.." would otherwise vanish from
    // the standardized path while the system still resolves it through the link. Any symbolic link
    // (dangling or not) means the path differs from its resolved form.
    refuseLinksAlong(folder);
    // The walk above stops at a missing component, but "missing/../link" cleans up lexically to "link",
    // and the folders are created along the standardized path: walk that one too.
    refuseLinksAlong(standardized(folder));
}

void requireStorableTarget(const fs::path& target, std::int64_t maximumBytes) {
    struct stat followed {};
    if (::stat(target.c_str(), &followed) == 0) {
        struct stat own {};
        if (::lstat(target.c_str(), &own) != 0) throwErrno(errno, "lstat");
        if (S_ISLNK(own.st_mode)) fail(SavedReviewError::invalid, "target is a symbolic link");
        if (!S_ISREG(own.st_mode)) fail(SavedReviewError::invalid, "target is not a regular file");
        if (own.st_size < 0 || maximumBytes < 0 || own.st_size > maximumBytes)
            fail(SavedReviewError::invalid, "target larger than the cap");
        return;
    }
    // Nothing reachable at the path: refuse a dangling symbolic link; ignore an error reading it.
    struct stat own {};
    if (::lstat(target.c_str(), &own) == 0 && S_ISLNK(own.st_mode))
        fail(SavedReviewError::invalid, "target is a dangling symbolic link");
}

void writeBounded(UniqueFd& handle, ByteView data, std::int64_t& written, std::int64_t limit) {
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (limit < 0 || written < 0 || data.size() > kMax || written > limit - static_cast<std::int64_t>(data.size()))
        fail(SavedReviewError::invalid, "content exceeds the cap");
    handle.write(data);
    written += static_cast<std::int64_t>(data.size());
}

void writeAtomically(const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                     const BeforeCommit& beforeCommit, ByteView data) {
    writeAtomicallyWith(folder, target, maximumBytes, beforeCommit, [data](const ByteSink& sink) { sink(data); });
}

void writeAtomicallyStreaming(const fs::path& folder, const fs::path& target, std::int64_t maximumBytes,
                              const BeforeCommit& beforeCommit, const StreamingWriter& writer) {
    writeAtomicallyWith(folder, target, maximumBytes, beforeCommit, writer);
}

}  // namespace lumasift
