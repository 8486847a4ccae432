#pragma once
// Files this account may read but not write, made so by a test and made writable again as their owner would.
// For a user other than root a file's mode does it (read-only: r--r--r--, writable: rw-r--r--). Root is
// refused nothing by a mode, so for root each file gets a read-only bind mount instead, in a mount namespace
// of the test's own: the test runs again in a child process inside one (which where() starts and checks),
// and is skipped where no such namespace can be made. A test body begins with
//
//     const testsupport::ReadOnlyRun run = testsupport::ReadOnlyFiles::where();
//     if (!run.skipReason.empty()) GTEST_SKIP() << run.skipReason;
//     if (!run.here) return;
//
// Everything made read-only is made writable again when the object ends, so the test's folder can go.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/process/Process.h"

namespace lumasift::testsupport {

// Whether the current test goes on in this process, and when not because it cannot run at all, why.
struct ReadOnlyRun {
    bool here = true;
    std::string skipReason;
};

class ReadOnlyFiles {
public:
    static constexpr const char* kNamespaceVariable = "LUMASIFT_TEST_READ_ONLY_NAMESPACE";

    ReadOnlyFiles() : mount_(::geteuid() == 0) {}
    ReadOnlyFiles(const ReadOnlyFiles&) = delete;
    ReadOnlyFiles& operator=(const ReadOnlyFiles&) = delete;
    ~ReadOnlyFiles() {
        for (const std::filesystem::path& file : std::set<std::filesystem::path>(readOnly_)) makeWritable(file);
    }

    // For root outside a namespace of its own: runs the current test in a child inside one and checks that
    // it passed there (here false), or says why it cannot. Anyone else, or the child: here true.
    static ReadOnlyRun where() {
        if (::geteuid() != 0 || std::getenv(kNamespaceVariable)) return {};
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        const std::string name = std::string(test->test_suite_name()) + "." + test->name();
        std::vector<std::string> environment;
        for (char** entry = environ; *entry; ++entry) environment.emplace_back(*entry);
        environment.push_back(std::string(kNamespaceVariable) + "=1");
        process::SpawnOptions options;
        options.executable = "/usr/bin/unshare";
        options.arguments = {"-m", "--propagation", "private", std::filesystem::read_symlink("/proc/self/exe").string(),
                             "--gtest_filter=" + name};
        options.environment = environment;
        options.stderrMode = process::Stderr::output;
        std::unique_ptr<process::Process> child = process::Process::spawn(options);
        const process::Communication talk = child->communicate({}, 16 * 1024 * 1024);
        const process::ExitStatus status = child->wait();
        const std::string output(talk.output.begin(), talk.output.end());
        if (!status.success() && output.find("unshare failed") != std::string::npos) {
            return {false, "no mount namespace can be made here: " + output};
        }
        EXPECT_TRUE(status.success()) << output;
        EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
        return {false, {}};
    }

    void makeReadOnly(const std::filesystem::path& file) {
        if (mount_) {
            ASSERT_EQ(::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr), 0) << file;
            ASSERT_EQ(::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << file;
        } else {
            ASSERT_EQ(::chmod(file.c_str(), 0444), 0) << file;
        }
        readOnly_.insert(file);
    }

    void makeWritable(const std::filesystem::path& file) {
        if (mount_ && readOnly_.contains(file)) {
            EXPECT_EQ(::umount2(file.c_str(), MNT_DETACH), 0) << file;
        } else if (!mount_) {
            EXPECT_EQ(::chmod(file.c_str(), 0644), 0) << file;
        }
        readOnly_.erase(file);
    }

private:
    bool mount_;
    std::set<std::filesystem::path> readOnly_;
};

}  // namespace lumasift::testsupport
