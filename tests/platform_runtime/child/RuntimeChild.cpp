// A tiny child for the process tests. The first argument names the behaviour. Modes that take a file
// write it (whole, through a rename) once they are ready, so a test waits for an event, not a time.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process/Process.h"

namespace {

bool writeAll(const char* data, size_t size) {
    while (size > 0) {
        ssize_t n = ::write(STDOUT_FILENO, data, size);
        if (n < 0) return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

std::string readAll() {
    std::string input;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<size_t>(n));
    }
    return input;
}

void flood(size_t bytes) {
    std::vector<char> block(65536, 'x');
    while (bytes > 0) {
        size_t n = bytes < block.size() ? bytes : block.size();
        if (!writeAll(block.data(), n)) std::exit(3);
        bytes -= n;
    }
}

[[noreturn]] void sleepForever() {
    for (;;) ::pause();
}

// Writes text to path in one step (rename), so a reader never sees a part of it.
void announce(const std::string& path, const std::string& text) {
    const std::string pending = path + ".pending";
    FILE* file = std::fopen(pending.c_str(), "w");
    if (file == nullptr) std::exit(5);
    std::fputs(text.c_str(), file);
    if (std::fclose(file) != 0 || std::rename(pending.c_str(), path.c_str()) != 0) std::exit(5);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "echo") {  // stdin back to stdout, after reading it all
        std::string input = readAll();
        return writeAll(input.data(), input.size()) ? 0 : 3;
    }
    if (mode == "flood" && argc > 2) {  // N bytes to stdout, stdin untouched
        flood(std::strtoull(argv[2], nullptr, 10));
        return 0;
    }
    if (mode == "flood-then-echo" && argc > 2) {  // N bytes first, then stdin: deadlocks a naive parent
        flood(std::strtoull(argv[2], nullptr, 10));
        std::string input = readAll();
        return writeAll(input.data(), input.size()) ? 0 : 3;
    }
    if (mode == "sleep") sleepForever();
    if (mode == "ignore-term") {  // [file]: written once SIGTERM is ignored
        ::signal(SIGTERM, SIG_IGN);
        writeAll("ready\n", 6);
        if (argc > 2) announce(argv[2], "ready");
        sleepForever();
    }
    if (mode == "grandchild" && argc > 4) {  // file, then "ignore"|"obey" SIGTERM for itself and its child
        if (std::string(argv[3]) == "ignore") ::signal(SIGTERM, SIG_IGN);
        pid_t pid = ::fork();
        if (pid < 0) return 4;
        if (pid == 0) {
            ::signal(SIGTERM, std::string(argv[4]) == "ignore" ? SIG_IGN : SIG_DFL);
            announce(argv[2], std::to_string(::getpid()));
        }
        sleepForever();
    }
    if (mode == "spawner" && argc > 2) {  // file: starts a sleeping child as the application would
        lumasift::process::SpawnOptions options;
        options.executable = "/proc/self/exe";
        options.arguments = {"sleep"};
        auto child = lumasift::process::Process::spawn(options);
        announce(argv[2], std::to_string(child->pid()));
        sleepForever();
    }
    if (mode == "exit" && argc > 2) return std::atoi(argv[2]);  // without reading stdin
    if (mode == "env" && argc > 2) {
        const char* value = std::getenv(argv[2]);
        std::string text = value != nullptr ? value : "(unset)";
        return writeAll(text.data(), text.size()) ? 0 : 3;
    }
    if (mode == "fds") {  // lists open descriptors above 2 (besides the one listing them)
        std::string text;
        DIR* dir = ::opendir("/proc/self/fd");
        if (dir == nullptr) return 4;
        int own = ::dirfd(dir);
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            int fd = std::atoi(entry->d_name);
            if (fd > 2 && fd != own) text += std::to_string(fd) + " ";
        }
        ::closedir(dir);
        return writeAll(text.data(), text.size()) ? 0 : 3;
    }
    if (mode == "sigpipe") {  // reports whether SIGPIPE is at its default disposition and unblocked
        struct sigaction action {};
        ::sigaction(SIGPIPE, nullptr, &action);
        sigset_t mask;
        ::sigprocmask(SIG_BLOCK, nullptr, &mask);
        bool fine = action.sa_handler == SIG_DFL && !::sigismember(&mask, SIGPIPE);
        return writeAll(fine ? "default" : "changed", 7) ? 0 : 3;
    }
    if (mode == "stderr") {
        std::fputs("to stderr\n", stderr);
        return writeAll("done", 4) ? 0 : 3;
    }
    if (mode == "pipe-size") {  // the size of the pipe that stdout is
        const std::string size = std::to_string(::fcntl(STDOUT_FILENO, F_GETPIPE_SZ));
        return writeAll(size.data(), size.size()) ? 0 : 3;
    }
    if (mode == "pwd") {
        char buffer[4096];
        if (::getcwd(buffer, sizeof buffer) == nullptr) return 4;
        return writeAll(buffer, std::strlen(buffer)) ? 0 : 3;
    }
    return 2;
}
