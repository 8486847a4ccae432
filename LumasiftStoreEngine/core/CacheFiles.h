#pragma once
// Reading cached originals strictly beneath the cache root. A cachePath is walked component by
// component with openat(O_NOFOLLOW): an absolute path, "..", "." or empty components, a symbolic link
// anywhere on the way, or anything but a regular file at the end is refused. One read of the file
// feeds both its SHA-256 check and, when asked, the decoder.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "platform/core/Bytes.h"
#include "platform/core/Crypto.h"
#include "platform/core/UniqueFd.h"

namespace lumasift::engine {

// Opens a folder given by the caller as an absolute path (its own components may be links; the
// application resolves them). Throws invalidArguments when it is not absolute or not a folder.
UniqueFd openRootFolder(const std::string& absolutePath);

// True when text is a relative path of plain components: not empty, no leading "/", no "", "." or
// ".." component, no NUL.
bool isPlainRelativePath(std::string_view text);

// Opens cachePath beneath root for reading. Throws pathRefused or fileUnavailable.
UniqueFd openConfined(int rootFd, std::string_view cachePath);

struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
    auto operator<=>(const FileIdentity&) const = default;
};

// Opens cachePath beneath root as openConfined does and returns which file it names, without reading
// it. Throws pathRefused or fileUnavailable, naming `where`.
FileIdentity identifyConfined(int rootFd, std::string_view cachePath, const std::string& where);

// A whole file's bytes, left unfilled until the read fills them: zero-filling megabytes a photo first
// would cost the ingest about as much as reading them.
class FileContent {
public:
    FileContent() = default;
    explicit FileContent(std::size_t size) : bytes_(std::make_unique_for_overwrite<std::uint8_t[]>(size)), size_(size) {}
    std::uint8_t* data() { return bytes_.get(); }
    const std::uint8_t* data() const { return bytes_.get(); }
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    ByteView view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<std::uint8_t[]> bytes_;
    std::size_t size_ = 0;
};

struct VerifiedFile {
    FileContent content;    // the whole file when keepContent was asked and it fit; else empty
    FileIdentity identity;  // to find two paths naming one file
};

// Reads the file once, checking that its size is byteCount and its SHA-256 is sha256 (fileChanged
// otherwise). The content is kept in memory only when keepContent is set and byteCount is at most
// keepLimit; larger files are hashed in chunks. `where` names the resource in error messages.
VerifiedFile readVerified(int rootFd, std::string_view cachePath, std::int64_t byteCount, const crypto::Digest& sha256,
                          bool keepContent, std::int64_t keepLimit, const std::string& where);

}  // namespace lumasift::engine
