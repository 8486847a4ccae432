// LumasiftStoreEngine: one request on standard input, one JSON reply on standard output; or, with the
// single argument "--self-test-phash", the perceptual hash's self-test: one line, exit status 0 when it
// passed, with scratch files in $LUMASIFT_DATA_DIR when that is set.
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <malloc.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "LumasiftStoreEngine/core/Engine.h"
#include "LumasiftStoreEngine/core/PhashSelfTest.h"

namespace {

bool writeAll(const std::string& text) {
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += written;
        left -= std::size_t(written);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // A runner stops a request with SIGTERM; an inherited ignore or block must not keep us alive.
    // The default action ends every worker at once; an unfinished ingest transaction is rolled back
    // by SQLite when the index is next opened.
    std::signal(SIGTERM, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    // A runner that went away makes writes fail instead of killing us mid-reply.
    std::signal(SIGPIPE, SIG_IGN);
    // A request lives for one batch, and each of its workers reads and decodes one photo after another
    // into buffers of a few to a few dozen megabytes. Mapped afresh for every photo, their pages are
    // faulted in and zeroed by the kernel each time; kept in the heap they are reused instead.
    mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);

    std::vector<std::string> arguments(argv + 1, argv + argc);
    if (arguments.size() == 1 && arguments[0] == "--self-test-phash") {
        const char* scratch = std::getenv("LUMASIFT_DATA_DIR");
        std::optional<std::filesystem::path> folder;
        if (scratch != nullptr && *scratch != '\0') folder = scratch;
        const auto outcome = lumasift::engine::runPhashSelfTest(lumasift::engine::phashSelfTestCases(), folder);
        return writeAll(outcome.line) && outcome.passed ? 0 : 1;
    }
    lumasift::engine::EngineReply reply = lumasift::engine::runEngine(arguments, STDIN_FILENO);
    return writeAll(reply.body) ? reply.exitStatus : 1;
}
