// The account snapshot of the running process: its own IDs and password entry, and the console user read
// from the login manager's state files (a made-up state folder here).
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "Lumasift_Direct/IsolatedEntry/IsolatedReadOnlyQAEntry.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {
namespace {

namespace fs = std::filesystem;

// Stands for one state folder of the login manager. The folder systemd does not exist until
// write() first creates it, so an untouched LoginState is a machine without a login manager. temp
// is declared before root because root is built from its path.
struct LoginState {
    TempFolder temp;
    fs::path root = temp.path() / "systemd";

    // Creates the parent folders first, since an output stream makes none. The stream is a
    // temporary that closes at the end of its statement, so the text is on disk before console()
    // reads it.
    void write(const fs::path& relative, const std::string& text) {
        fs::create_directories((root / relative).parent_path());
        std::ofstream(root / relative) << text;
    }
    // Passes 4321 as the real user's ID. A result of 4321 therefore means the fallback was taken,
    // another number came from the state files, and nullopt means there was no answer at all.
    std::optional<std::uint32_t> console() const { return IsolatedReadOnlyQAEntry::consoleUser(root, 4321); }
};

TEST(IsolatedReadOnlyQAEntry, TheConsoleUserOwnsTheActiveGraphicalSessionElseTheRealUserStandsIn) {
    {
        LoginState none;  // no login manager at all
        EXPECT_EQ(none.console(), 4321u);
    }
    // Each graphical type must lead to the same answer: the seat names session c2 as active, and
    // the file sessions/c2 gives user 1001.
    for (const char* type : {"x11", "wayland", "mir"}) {
        LoginState state;
        state.write("seats/seat0", "# comment\nIS_SEAT0=1\nACTIVE=c2\nACTIVE_UID=1001\n");
        state.write("sessions/c2", std::string("UID=1001\nUSER=test\nACTIVE=1\nTYPE=") + type + "\n");
        EXPECT_EQ(state.console(), 1001u) << type;
    }
    {
        LoginState text;  // only a text console is active: no graphical session
        text.write("seats/seat0", "ACTIVE=3\n");
        // The text session belongs to user 0, so an answer of 0 instead of 4321 would show that
        // its owner was taken by mistake.
        text.write("sessions/3", "UID=0\nTYPE=tty\n");
        EXPECT_EQ(text.console(), 4321u);
    }
    {
        LoginState idle;  // a seat without an active session
        idle.write("seats/seat0", "IS_SEAT0=1\n");
        EXPECT_EQ(idle.console(), 4321u);
    }
}

// Unlike the cases that fall back to 4321, a broken state must give nullopt: state that cannot be
// understood is no proof that the real user sits at the console.
TEST(IsolatedReadOnlyQAEntry, AStateFileThatCannotBeReadOrUnderstoodLeavesNoConsoleUser) {
    const std::vector<std::pair<std::string, std::function<void(LoginState&)>>> cases = {
        {"active session file missing", [](auto& s) { s.write("seats/seat0", "ACTIVE=c2\n"); }},
        {"session without type",
         [](auto& s) {
             s.write("seats/seat0", "ACTIVE=c2\n");
             s.write("sessions/c2", "UID=1\n");
         }},
        {"graphical session without user",
         [](auto& s) {
             s.write("seats/seat0", "ACTIVE=c2\n");
             s.write("sessions/c2", "TYPE=x11\n");
         }},
        {"user ID not a number",
         [](auto& s) {
             s.write("seats/seat0", "ACTIVE=c2\n");
             // The whole value has to be a number; a parser that stops at the first bad character
             // would accept this as user 10.
             s.write("sessions/c2", "TYPE=x11\nUID=10x\n");
         }},
        {"session name leaving the folder", [](auto& s) { s.write("seats/seat0", "ACTIVE=../seats/seat0\n"); }},
        {"seat is a folder", [](auto& s) { fs::create_directories(s.root / "seats" / "seat0"); }},
    };
    // Each case gets its own folder, so files from one cannot complete the broken state of
    // another.
    for (const auto& [name, make] : cases) {
        LoginState state;
        make(state);
        EXPECT_EQ(state.console(), std::nullopt) << name;
    }
}

// Reads the real machine, so it needs a password entry for the user who runs it and a console user
// that can be determined.
TEST(IsolatedReadOnlyQAEntry, TheCurrentContextIsThisProcessAndItsPasswordEntry) {
    const auto context = IsolatedReadOnlyQAEntry::currentAccountContext();
    EXPECT_EQ(context.realUID, ::getuid());
    EXPECT_EQ(context.effectiveUID, ::geteuid());
    ASSERT_TRUE(context.consoleUID.has_value());
    const struct passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    // Both fields are compared before getpwnam is called, because that call may overwrite the
    // static record that entry points to.
    EXPECT_EQ(context.userName, entry->pw_name);
    EXPECT_EQ(context.home, entry->pw_dir);
    const struct passwd* test = ::getpwnam("test");
    EXPECT_EQ(context.testAccount.has_value(), test != nullptr);
    // This machine's test runs are not the test account.
    if (::getuid() != (test ? test->pw_uid : ~0u)) {
        // Without a test entry the ID compared against is ~0u, which no running user has, so the
        // refusal is expected there as well. Only a run as the test user skips this check.
        EXPECT_THROW(IsolatedAccountGuard::validate(context), Failure<IsolatedTestError>);
    }
}

}  // namespace
}  // namespace lumasift::testing
