#pragma once
// Forked writers for the stores' crash tests: a child that is killed at a chosen point of its write, and
// the exit status of a child as the shell reports it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include <gtest/gtest.h>

namespace lumasift::testing {

// The child's exit code, or 128 plus the signal that ended it; -1 when it cannot be waited for.
inline int exitStatus(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs write in a forked child. When the child calls the stop function it hands it (from a store hook), the
// parent kills it there with SIGKILL, so the write never finishes; a write that returns or throws without
// stopping fails the test.
inline void killWriterWhenItStops(const std::function<void(const std::function<void()>& stopHere)>& write) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::function<void()> stopHere = [&] {
            if (::write(ready[1], "r", 1) != 1) ::_exit(2);
            for (;;) ::pause();
        };
        try {
            write(stopHere);
        } catch (...) {
        }
        ::_exit(1);
    }
    ::close(ready[1]);
    char byte;
    EXPECT_EQ(::read(ready[0], &byte, 1), 1);
    ::close(ready[0]);
    ::kill(child, SIGKILL);
    EXPECT_EQ(exitStatus(child), 128 + SIGKILL);
}

}  // namespace lumasift::testing
