#include "LumasiftStoreEngine/core/CacheFiles.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "LumasiftStoreEngine/core/EngineError.h"

namespace lumasift::engine {
namespace {

constexpr std::size_t kChunkBytes = 1 << 20;

// ELOOP (a link met with O_NOFOLLOW) and ENOTDIR (a link or file where a folder should be) are path
// refusals; a missing file is unavailable.
[[noreturn]] void failOpen(int error, const std::string& where) {
    if (error == ELOOP || error == ENOTDIR || error == EMLINK)
        fail(EngineError::pathRefused, where + ": cache path is not a plain file beneath the cache root");
    fail(EngineError::fileUnavailable, where + ": cached file cannot be opened");
}

UniqueFd openNamed(int rootFd, std::string_view cachePath, const std::string& where) {
    try {
        return openConfined(rootFd, cachePath);
    } catch (const Failure<EngineError>& failure) {
        fail(failure.code(), where + ": " + failure.detail());
    }
}

}  // namespace

UniqueFd openRootFolder(const std::string& absolutePath) {
    if (absolutePath.empty() || absolutePath.front() != '/' || absolutePath.find('\0') != std::string::npos) {
        fail(EngineError::invalidArguments, "folder argument must be an absolute path");
    }
    int fd = ::open(absolutePath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail(EngineError::invalidArguments, "folder argument does not name a readable folder");
    return UniqueFd(fd);
}

bool isPlainRelativePath(std::string_view text) {
    if (text.empty() || text.front() == '/' || text.find('\0') != std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = text.find('/', start);
        std::string_view component =
            text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (slash == std::string_view::npos) return true;
        start = slash + 1;
    }
}

UniqueFd openConfined(int rootFd, std::string_view cachePath) {
    const std::string where = "cachePath";
    if (!isPlainRelativePath(cachePath))
        fail(EngineError::pathRefused,
             "cache path must be relative to the cache root, without \"..\", \".\" or empty components");
    UniqueFd current;
    int parent = rootFd;
    std::size_t start = 0;
    while (true) {
        std::size_t slash = cachePath.find('/', start);
        bool last = slash == std::string_view::npos;
        std::string component(cachePath.substr(start, last ? std::string_view::npos : slash - start));
        // O_NONBLOCK keeps a FIFO planted in the cache from blocking the open; it is refused below.
        int flags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | (last ? O_NONBLOCK : O_DIRECTORY);
        int fd = ::openat(parent, component.c_str(), flags);
        if (fd < 0) failOpen(errno, where);
        current = UniqueFd(fd);
        parent = current.get();
        if (last) break;
        start = slash + 1;
    }
    struct stat info {};
    if (::fstat(current.get(), &info) != 0) fail(EngineError::fileUnavailable, "cached file cannot be inspected");
    if (!S_ISREG(info.st_mode)) fail(EngineError::pathRefused, "cache path does not name a regular file");
    int flags = ::fcntl(current.get(), F_GETFL);
    if (flags >= 0) ::fcntl(current.get(), F_SETFL, flags & ~O_NONBLOCK);
    return current;
}

FileIdentity identifyConfined(int rootFd, std::string_view cachePath, const std::string& where) {
    UniqueFd file = openNamed(rootFd, cachePath, where);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) fail(EngineError::fileUnavailable, where + ": cached file cannot be inspected");
    return {info.st_dev, info.st_ino};
}

namespace {

// Asks for the buffer's whole 2 MiB pages to be backed by huge pages. Each request is a fresh process
// whose workers touch their buffers for the first time, and a page fault for every 4 KiB of the photos
// read costs the ingest several percent of its CPU. Only advice: without huge pages nothing changes.
void adviseHugePagesForContent(std::uint8_t* data, std::size_t size) {
    constexpr std::uintptr_t kHugePage = std::uintptr_t(2) << 20;
    const std::uintptr_t begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace

VerifiedFile readVerified(int rootFd, std::string_view cachePath, std::int64_t byteCount, const crypto::Digest& sha256,
                          bool keepContent, std::int64_t keepLimit, const std::string& where) {
    UniqueFd file = openNamed(rootFd, cachePath, where);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0) fail(EngineError::fileUnavailable, where + ": cached file cannot be inspected");
    if (std::int64_t(info.st_size) != byteCount)
        fail(EngineError::fileChanged, where + ": cached file size differs from byteCount");

    VerifiedFile result;
    result.identity = {info.st_dev, info.st_ino};
    const bool keep = keepContent && byteCount <= keepLimit;
    crypto::Sha256 hasher;
    Bytes chunk;
    if (keep) {
        result.content = FileContent(std::size_t(byteCount));
        adviseHugePagesForContent(result.content.data(), result.content.size());
    } else {
        // Sized to the file (plus a probe byte for growth): a full chunk zero-filled for each of thousands
        // of small files costs more than reading them.
        chunk.resize(std::min<std::size_t>(kChunkBytes, std::size_t(byteCount) + 1));
    }
    std::int64_t done = 0;
    while (true) {
        std::uint8_t* target;
        std::size_t room;
        std::uint8_t probe = 0;
        if (keep) {
            // Past the declared size, read one probe byte: a file that grew is a changed file.
            target = done < byteCount ? result.content.data() + done : &probe;
            room = done < byteCount ? std::size_t(byteCount - done) : 1;
        } else {
            target = chunk.data();
            room = chunk.size();
        }
        ssize_t got = ::read(file.get(), target, room);
        if (got < 0) {
            if (errno == EINTR) continue;
            fail(EngineError::fileUnavailable, where + ": cached file cannot be read");
        }
        if (got == 0) break;
        if (!keep) hasher.update(ByteView(chunk.data(), std::size_t(got)));
        done += got;
        if (done > byteCount) fail(EngineError::fileChanged, where + ": cached file size differs from byteCount");
    }
    if (done != byteCount) fail(EngineError::fileChanged, where + ": cached file size differs from byteCount");
    crypto::Digest digest = keep ? crypto::sha256(result.content.view()) : hasher.finish();
    if (digest != sha256) fail(EngineError::fileChanged, where + ": cached file digest differs from sha256");
    return result;
}

}  // namespace lumasift::engine
