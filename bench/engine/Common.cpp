/*
 * Provides the file, JSON, digest and ground-truth helpers that the benchmark's subcommands share.
 * A failed open or a short transfer throws runtime_error instead of handing back partial data. The
 * truth list comes from parsing ground-truth.json, and the extension filter works on that parsed
 * list, so its order is kept.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <stdexcept>

#include "bench/engine/Bench.h"
#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"

namespace lumasift::bench {

Bytes readFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    std::fseek(file, 0, SEEK_END);
    const long size = std::ftell(file);
    std::fseek(file, 0, SEEK_SET);
    Bytes bytes(static_cast<std::size_t>(size));
    // An empty file skips fread; got is then 0 and matches the size check below.
    const std::size_t got = size > 0 ? std::fread(bytes.data(), 1, bytes.size(), file) : 0;
    std::fclose(file);
    if (got != bytes.size()) throw std::runtime_error("short read of " + path);
    return bytes;
}

FileBytes readFileOnce(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("cannot open " + path);
    struct stat info {};
    ::fstat(fd, &info);
    FileBytes out;
    out.size = static_cast<std::size_t>(info.st_size);
    // An empty file still gets one byte, so data is not null while size stays 0.
    out.data.reset(new std::uint8_t[out.size == 0 ? 1 : out.size]);
    std::size_t done = 0;
    // read may return fewer bytes than asked for, so each pass continues at done. End of file or
    // an error leaves the loop early and is reported as a short read.
    while (done < out.size) {
        const ssize_t n = ::read(fd, out.data.get() + done, out.size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (done != out.size) throw std::runtime_error("short read of " + path);
    return out;
}

void writeFile(const std::string& path, ByteView bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    const std::size_t put = std::fwrite(bytes.data(), 1, bytes.size(), file);
    std::fclose(file);
    if (put != bytes.size()) throw std::runtime_error("short write of " + path);
}

Json readJson(const std::string& path) {
    const Bytes bytes = readFile(path);
    return Json::parse(bytes.begin(), bytes.end());
}

std::string hexDigest(ByteView bytes) { return hexLower(crypto::sha256(bytes)); }

long peakRssKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // Linux gives ru_maxrss in KiB. It is the high-water mark of the whole process so far, so it
    // does not fall when memory is released.
    return usage.ru_maxrss;
}

std::vector<TruthFile> loadTruth(const std::string& directory) {
    const Json truth = readJson(directory + "/ground-truth.json");
    std::vector<TruthFile> files;
    for (const auto& f : truth.at("files")) {
        // The values follow the field order of TruthFile. at() and get() throw on a missing or
        // mistyped field, so a malformed entry stops the run.
        files.push_back({f.at("name").get<std::string>(), f.at("scene").get<int>(), f.at("kind").get<std::string>(),
                         f.at("captureSeconds").get<std::int64_t>(), f.at("captureDate").get<std::string>(),
                         f.at("cluster").get<std::string>()});
    }
    return files;
}

std::vector<TruthFile> selectedFiles(const Options& options) {
    auto files = loadTruth(options.directory);
    if (options.only.empty()) return files;
    const std::string suffix = "." + options.only;
    std::erase_if(files, [&](const TruthFile& f) {
        // The length test keeps the subtraction from wrapping on short names. With only set to
        // "jpg", "a.jpg" stays while "a.jpeg" and "a.JPG" go, as the comparison is case-sensitive.
        return f.name.size() < suffix.size() || f.name.compare(f.name.size() - suffix.size(), suffix.size(), suffix) != 0;
    });
    return files;
}

}  // namespace lumasift::bench
