/*
 * Checks that perceptual hashing still gives known results: each case builds an encoded image in
 * memory, and its 64-bit hash must equal a constant stored beside it. With a scratch folder, the
 * bytes first go through a file there, and what was read back is hashed instead. Cases run in
 * order and the first failure ends the run, its reason returned as text in the outcome.
 */
#include "LumasiftStoreEngine/core/PhashSelfTest.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <system_error>

#include "LumasiftStoreEngine/imaging/PerceptualHash.h"
#include "LumasiftStoreEngine/imaging/synth/ImageSynth.h"
#include "platform/core/Paths.h"
#include "platform/core/UniqueFd.h"

namespace lumasift::engine {
namespace {

// Zero-padded to 16 digits, so 0x2a becomes "000000000000002a"; the 17th char holds the
// terminator.
std::string hex16(std::uint64_t value) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, value);
    return text;
}

PhashSelfTestOutcome failed(const std::string& why) { return {false, "phash self-test failed: " + why + "\n"}; }

// Writes the bytes to a new file in the folder, reads them back and removes the file; the bytes read, or
// the reason they could not be had.
std::optional<Bytes> roundTrip(const std::filesystem::path& folder, const std::string& name, ByteView data,
                               std::string& why) {
    const std::filesystem::path file = folder / name;
    // O_EXCL makes an existing file of that name an error, and this early return leaves that file
    // in place; the unlinks below are reached only once this call has created its own.
    UniqueFd out(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) {
        why = "scratch file " + file.string() + ": " + std::strerror(errno);
        return std::nullopt;
    }
    Bytes back;
    try {
        out.write(data);
        out.close();
        UniqueFd in(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        // Thrown rather than returned, so that open and read errors share the handler that removes
        // the file.
        if (!in) throw std::system_error(errno, std::generic_category());
        std::uint8_t buffer[65536];
        for (;;) {
            const ssize_t got = ::read(in.get(), buffer, sizeof buffer);
            // A signal may interrupt the read before any data arrives; that is retried, while 0
            // means end of file.
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) throw std::system_error(errno, std::generic_category());
            if (got == 0) break;
            back.insert(back.end(), buffer, buffer + got);
        }
    } catch (const std::system_error& error) {
        why = "scratch file " + file.string() + ": " + error.code().message();
        ::unlink(file.c_str());
        return std::nullopt;
    }
    ::unlink(file.c_str());
    return back;
}

}  // namespace

// The expected values depend on the generator arguments, the encoder and the hash together, so
// changing a size, seed or quality here needs a new constant.
std::vector<PhashSelfTestCase> phashSelfTestCases() {
    using namespace synth;
    return {
        {"near fixture disc PNG", "png", [] { return encodePng(makeNearFixture(0)); }, 0x8649363e59b1cec9},
        {"near fixture checkerboard PNG", "png", [] { return encodePng(makeNearFixture(2)); }, 0x802b2aab0aaf2aff},
        {"photo PNG 320x240", "png", [] { return encodePng(makePhoto(320, 240, 1)); }, 0xb4e86377ce85252a},
        {"photo JPEG q90 200x150", "jpeg", [] { return encodeJpeg(makePhoto(200, 150, 4), 90); }, 0xb4a5e8690dd30b6b},
    };
}

PhashSelfTestOutcome runPhashSelfTest(const std::vector<PhashSelfTestCase>& cases,
                                      const std::optional<std::filesystem::path>& scratchFolder) {
    // An empty list would otherwise skip the loop and report a pass with nothing checked.
    if (cases.empty()) return failed("no images to check");
    if (scratchFolder && !paths::makeDirectories(*scratchFolder)) {
        return failed("scratch folder " + scratchFolder->string() + ": " + std::strerror(errno));
    }
    for (std::size_t index = 0; index < cases.size(); ++index) {
        const PhashSelfTestCase& check = cases[index];
        Bytes encoded = check.encode();
        if (scratchFolder) {
            std::string why;
            // Process id and index keep names apart between concurrent runs and cases: process
            // 4242, index 2 gives "phash-self-test-4242-2.png".
            const std::string name = "phash-self-test-" + std::to_string(::getpid()) + "-" + std::to_string(index) + "." +
                                     check.extension;
            std::optional<Bytes> back = roundTrip(*scratchFolder, name, encoded, why);
            if (!back) return failed(check.name + ": " + why);
            encoded = std::move(*back);
        }
        const ImageHash hash = perceptualHash(encoded);
        // Tested before the comparison so that an undecodable image is not reported as a hash
        // mismatch.
        if (hash.outcome != HashOutcome::ok) return failed(check.name + ": not decoded");
        if (hash.hash != check.expected) {
            return failed(check.name + ": expected " + hex16(check.expected) + ", got " + hex16(hash.hash));
        }
    }
    return {true, "phash self-test passed: " + std::to_string(cases.size()) + " images match their fixed hashes\n"};
}

}  // namespace lumasift::engine
