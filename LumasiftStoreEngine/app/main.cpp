// LumasiftStoreEngine: one request on standard input, one JSON reply on standard output.
#include <csignal>
#include <cerrno>
#include <string>
#include <unistd.h>
#include <vector>

#include "LumasiftStoreEngine/core/Engine.h"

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

    std::vector<std::string> arguments(argv + 1, argv + argc);
    lumasift::engine::EngineReply reply = lumasift::engine::runEngine(arguments, STDIN_FILENO);
    const char* data = reply.body.data();
    std::size_t left = reply.body.size();
    while (left > 0) {
        ssize_t written = ::write(STDOUT_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            return 1;
        }
        data += written;
        left -= std::size_t(written);
    }
    return reply.exitStatus;
}
