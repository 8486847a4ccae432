/*
 * Exercises the store's file writing on a real temporary folder and judges it by what is left on
 * disk: the target's content, the permissions, the count of pending files and the kind of failure
 * thrown. A write goes through checks of cap, folder and target, then a pending file, a hook just
 * before the commit, a rename onto the target and a synchronization of the folder; tests step in
 * at one of these points. Faults that a test folder can't easily produce are injected through
 * process-wide test switches. Those switches are put back before the results are asserted, because
 * a failed ASSERT leaves the test at once.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/core/Identifiers.h"
#include "platform/core/Log.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/FileHandle.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

using namespace lumasift;
namespace fs = std::filesystem;
using lumasift::testing::failureOf;
using lumasift::testing::systemErrorOf;

namespace {

// Gives each test its own root and a default folder and target below it. The Store folder is not
// created here, so a test's first write also has to make it unless the test does so itself.
class AtomicFileWriterTest : public ::testing::Test {
protected:
    // A file that cannot be opened also reads as "", since the stream iterator is then at its end
    // from the start. Tests that care about the difference check existence separately.
    static std::string read(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    static void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }
    // No ".pending-" file left in the folder.
    static int pendingFiles(const fs::path& folder) {
        int count = 0;
        // Iterating over a missing folder would throw, and refused writes often leave none, so a
        // missing folder counts as zero pending files.
        if (!fs::exists(folder)) return 0;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().rfind(kPendingFilePrefix, 0) == 0) ++count;
        return count;
    }
    // Uses whatever folder_ and target_ hold at the time of the call, so a test redirects the
    // write by assigning both first. A test that changes folder_ alone would leave the target
    // outside it, which is refused.
    void write(std::string_view text, std::int64_t cap, const BeforeCommit& hook = {}) {
        writeAtomically(folder_, target_, cap, hook, asBytes(text));
    }

    // The order of these members matters: each path is initialized from the one above it, starting
    // with the temporary folder.
    lumasift::testing::TempFolder temp_;
    fs::path root_ = temp_.path();
    fs::path folder_ = root_ / "Store";
    fs::path target_ = folder_ / "store-v1.json";
};

}  // namespace

TEST_F(AtomicFileWriterTest, CreatesAMissingFolderWithParentsAndTheTarget) {
    folder_ = root_ / "a" / "b" / "Store";
    target_ = folder_ / "x.json";
    write("{}", 10);
    EXPECT_EQ(read(target_), "{}");
    struct stat st {};
    ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
    // The store folder is for its owner alone, and so is the file (0600 below).
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(target_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// The cap is inclusive and applies to the new content: five bytes fit a cap of 5, six do not, and
// empty content fits a cap of 0. Each refusal must leave the previous content in place.
TEST_F(AtomicFileWriterTest, CapEdges) {
    write("", 0);
    EXPECT_EQ(read(target_), "");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 0); }), SavedReviewError::invalid);
    EXPECT_EQ(read(target_), "");
    write("12345", 5);
    EXPECT_EQ(read(target_), "12345");
    // The file in place has five bytes and fits this cap, so the refusal comes from the sixth byte
    // of the new content.
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("123456", 6 - 1); }), SavedReviewError::invalid);
    EXPECT_EQ(read(target_), "12345");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("", -1); }), SavedReviewError::invalid);
    EXPECT_EQ(pendingFiles(folder_), 0);
}

TEST_F(AtomicFileWriterTest, ReplacesAnExistingTarget) {
    write("old", 100);
    write("new content", 100);
    EXPECT_EQ(read(target_), "new content");
}

// The cap also binds the file already there: one new byte would fit a cap of 5, but the ten bytes
// in place do not, so the file is kept instead of being replaced.
TEST_F(AtomicFileWriterTest, ExistingTargetLargerThanTheCapIsRefused) {
    write("0123456789", 100);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 5); }), SavedReviewError::invalid);
    EXPECT_EQ(read(target_), "0123456789");
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// The hook runs once the pending file exists and before the target changes. What it throws reaches
// the caller as it is, and the pending file is removed on the way out.
TEST_F(AtomicFileWriterTest, BeforeCommitFailureLeavesTheTargetAndNoPendingFile) {
    write("before", 100);
    // std::system_error is a std::runtime_error too, so the type alone would not prove that the
    // hook threw; this flag does.
    bool ran = false;
    EXPECT_THROW(write("after", 100,
                       [&] {
                           ran = true;
                           EXPECT_EQ(pendingFiles(folder_), 1);
                           throw std::runtime_error("hook");
                       }),
                 std::runtime_error);
    EXPECT_TRUE(ran);
    EXPECT_EQ(read(target_), "before");
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// Both a link to a small file and a dangling link are refused. The first file is well within the
// cap, so its size cannot be the reason; the second must not lead to its missing destination being
// created.
TEST_F(AtomicFileWriterTest, TargetThatIsASymbolicLinkIsRefusedAndLeftAlone) {
    fs::create_directories(folder_);
    put(root_ / "real.json", "small");
    fs::create_symlink(root_ / "real.json", target_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_EQ(read(root_ / "real.json"), "small");
    fs::remove(target_);
    fs::create_symlink(root_ / "missing.json", target_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
    EXPECT_TRUE(fs::is_symlink(target_));
    EXPECT_FALSE(fs::exists(root_ / "missing.json"));
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// A folder and then a fifo stand at the target's path. No other process has the fifo open, so an
// ordinary blocking open of it would hang this test instead of failing it.
TEST_F(AtomicFileWriterTest, NonRegularTargetIsRefused) {
    // Creates the store folder as well, as the parent of the folder named like the target.
    fs::create_directories(target_);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
    EXPECT_TRUE(fs::is_directory(target_));
    fs::remove(target_);
    ASSERT_EQ(::mkfifo(target_.c_str(), 0600), 0);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// A link anywhere in the folder's path is refused, not just one in its last component, and the
// refusal comes before any folder is made at the link's destination.
TEST_F(AtomicFileWriterTest, FolderThroughASymbolicLinkIsRefusedBeforeAnythingIsCreated) {
    fs::create_directories(root_ / "real");
    fs::create_directory_symlink(root_ / "real", root_ / "link");
    folder_ = root_ / "link" / "Store";
    target_ = folder_ / "x.json";
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
    EXPECT_FALSE(fs::exists(root_ / "real" / "Store"));
    // A dangling link on the way is refused too.
    fs::create_directory_symlink(root_ / "nowhere", root_ / "dangling");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { requireCanonicalFolder(root_ / "dangling" / "Store"); }),
              SavedReviewError::invalid);
    EXPECT_FALSE(fs::exists(root_ / "nowhere"));
}

// Missing components, a trailing slash and ".." are accepted as long as no link is involved. The
// check creates nothing, which the test on "not" confirms.
TEST_F(AtomicFileWriterTest, CanonicalFolderCheck) {
    EXPECT_NO_THROW(requireCanonicalFolder(root_));
    EXPECT_NO_THROW(requireCanonicalFolder(root_ / "not" / "yet"));
    EXPECT_NO_THROW(requireCanonicalFolder(root_.string() + "/"));
    EXPECT_NO_THROW(requireCanonicalFolder(root_ / "x" / ".." / "y"));
    EXPECT_FALSE(fs::exists(root_ / "not"));
    // ".." behind a link leads out of the link's target, whatever the lexical form says.
    fs::create_directories(root_ / "real" / "inner");
    fs::create_directory_symlink(root_ / "real" / "inner", root_ / "link");
    // By its text this path is root_/y, but the system follows the link to real/inner first and
    // then goes up, ending at real/y. Cancelling "link/.." before looking for links would miss
    // that.
    EXPECT_EQ(failureOf<SavedReviewError>([&] { requireCanonicalFolder(root_ / "link" / ".." / "y"); }),
              SavedReviewError::invalid);
    // A missing component, then "..", then a link: the folders would be created through the link.
    folder_ = root_ / "missing" / ".." / "link" / "Store";
    target_ = folder_ / "x.json";
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
    EXPECT_FALSE(fs::exists(root_ / "real" / "inner" / "Store"));
}

// A missing target is storable under any cap tried here, even 0. An existing one of three bytes
// passes a cap of 3 and fails a cap of 2.
TEST_F(AtomicFileWriterTest, StorableTargetCheck) {
    fs::create_directories(folder_);
    EXPECT_NO_THROW(requireStorableTarget(target_, 0));
    put(target_, "abc");
    EXPECT_NO_THROW(requireStorableTarget(target_, 3));
    EXPECT_EQ(failureOf<SavedReviewError>([&] { requireStorableTarget(target_, 2); }), SavedReviewError::invalid);
}

TEST_F(AtomicFileWriterTest, RenameFailureIsUnavailableAndLeavesNoPendingFile) {
    // A folder that takes the target's place after the checks makes rename(2) fail (EISDIR).
    EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100, [&] { fs::create_directories(target_ / "inner"); }); }),
              SavedReviewError::unavailable);
    // The folder put in the way by the hook is kept with its content; the failed write clears up
    // just its own pending file.
    EXPECT_TRUE(fs::is_directory(target_ / "inner"));
    EXPECT_EQ(pendingFiles(folder_), 0);
}

namespace {
// The sink below is a plain function that can capture nothing, so it collects into this shared
// list. Each case has to clear it first, or the count of messages would include earlier ones.
std::vector<std::string> gLoggedErrors;
void keepErrors(std::string_view, log::Level level, std::string_view message) {
    // Messages at other levels are dropped, so the count checked later is of errors alone.
    if (level == log::Level::error) gLoggedErrors.emplace_back(message);
}
}  // namespace

TEST_F(AtomicFileWriterTest, AReplacedTargetCountsAsWrittenWhenItsFolderCannotBeSynchronized) {
    // The rename has already put the new content in place: a caller told otherwise would keep the old
    // content in memory beside the new file.
    struct Replace {
        const char* what;
        // A plain function pointer, so the lambdas below cannot capture the fixture and are handed
        // the folder and the target instead.
        void (*run)(const fs::path& folder, const fs::path& target);
    };
    // Both routes end in a rename onto the target followed by a folder synchronization, and both
    // have to treat a failure of that last step alike.
    const Replace replaces[] = {
        {"write",
         [](const fs::path& folder, const fs::path& target) {
             writeAtomically(folder, target, 100, {}, asBytes(std::string_view("new")));
         }},
        {"promotion of a pending file",
         [](const fs::path& folder, const fs::path& target) {
             // The pending file is passed by its bare name within the folder, not by a path, and
             // the name is the prefix plus a new identifier, unique to this run.
             const std::string pending = std::string(kPendingFilePrefix) + newUuid();
             put(folder / pending, "new");
             promotePendingFile(folder, pending, target, 100);
         }},
    };
    for (const Replace& replace : replaces) {
        SCOPED_TRACE(replace.what);
        fs::create_directories(folder_);
        put(target_, "old");
        gLoggedErrors.clear();
        log::setSinkForTesting(keepErrors);
        // Fails the way fsync does, with -1 and errno set. The content is already renamed into
        // place when this is called.
        setFolderSyncForTesting([](int) {
            errno = EIO;
            return -1;
        });
        EXPECT_NO_THROW(replace.run(folder_, target_));
        // Both replacements are undone before the checks, since a failing ASSERT below would
        // return and leave them active for later tests.
        setFolderSyncForTesting(nullptr);
        log::setSinkForTesting(nullptr);
        EXPECT_EQ(read(target_), "new");
        EXPECT_EQ(pendingFiles(folder_), 0);
        // Must stop the test on a mismatch, because the next line reads the first element.
        ASSERT_EQ(gLoggedErrors.size(), 1u);
        EXPECT_NE(gLoggedErrors[0].find("synchronized"), std::string::npos) << gLoggedErrors[0];
    }
}

TEST_F(AtomicFileWriterTest, TargetOutsideTheFolderIsRefusedBeforeAnythingIsCreated) {
    // One target too deep, one beside the folder, one that starts with the folder's path but
    // climbs out through "..", and the folder itself. The third shows that comparing path
    // beginnings would not be enough.
    for (const fs::path& target : {folder_ / "sub" / "x.json", root_ / "x.json", folder_ / ".." / "x.json", folder_}) {
        SCOPED_TRACE(target);
        target_ = target;
        EXPECT_EQ(failureOf<SavedReviewError>([&] { write("x", 100); }), SavedReviewError::invalid);
        EXPECT_FALSE(fs::exists(folder_));
        EXPECT_FALSE(fs::exists(root_ / "x.json"));
    }
    // The same folder spelled differently is the folder.
    target_ = root_ / "other" / ".." / "Store" / "x.json";
    write("x", 100);
    // Read back through folder_, because "other" does not exist and the system could not resolve
    // the longer spelling.
    EXPECT_EQ(read(folder_ / "x.json"), "x");
}

// The hook moves the open folder away and puts a link to another folder under its old name. A
// write that looked the path up again for its rename would end up in "elsewhere"; one that works
// relative to the folder it opened does not.
TEST_F(AtomicFileWriterTest, FolderSwappedForALinkMidWriteKeepsEverythingInTheFolderOpened) {
    write("old", 100);
    fs::create_directories(root_ / "elsewhere");
    write("new", 100, [&] {
        fs::rename(folder_, root_ / "moved");
        fs::create_directory_symlink(root_ / "elsewhere", folder_);
    });
    // The rename happened in the folder the write opened, wherever it is now; nothing went through the link.
    EXPECT_EQ(read(root_ / "moved" / "store-v1.json"), "new");
    EXPECT_EQ(pendingFiles(root_ / "moved"), 0);
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

// The umask removes bits from the mode given to mkdir: under 0777 a requested 0700 becomes 0, and
// the next level could not be made by an ordinary account. The exact mode therefore has to hold
// for each folder created, parents included.
TEST_F(AtomicFileWriterTest, CreatedFoldersAreExactly0700WhateverTheUmask) {
    for (mode_t mask : {mode_t{0}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        // A separate tree per mask, named by its decimal value (top-0 and top-511), so the second
        // round does not find folders made by the first.
        const fs::path top = root_ / ("top-" + std::to_string(mask));
        folder_ = top / "a" / "Store";
        target_ = folder_ / "x.json";
        // The umask belongs to the whole process, so it is changed just for the write and put back
        // right after.
        const mode_t previous = ::umask(mask);
        write("x", 100);
        ::umask(previous);
        for (const fs::path& made : {top, top / "a", folder_}) {
            struct stat st {};
            ASSERT_EQ(::stat(made.c_str(), &st), 0);
            // Compares with 07777 so that a set-user, set-group or sticky bit would show as well.
            EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
        }
        EXPECT_EQ(read(target_), "x");
    }
}

// A write also clears out old leftovers, and an entry has to meet several conditions to go: the
// pending prefix, an identifier in the form newUuid gives, a regular file, and an age above an
// hour. Each kept entry misses exactly one of them.
TEST_F(AtomicFileWriterTest, PendingFilesAbandonedForMoreThanAnHourAreRemoved) {
    write("old", 100);
    const auto setBack = [](const fs::path& path, std::time_t seconds) {
        const struct timespec times[2] = {{std::time(nullptr) - seconds, 0}, {std::time(nullptr) - seconds, 0}};
        // Without the no-follow flag the time would be set on the file the link points to and the
        // link itself would stay new.
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    const std::string prefix = kPendingFilePrefix;
    std::string lower = newUuid();
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const fs::path abandoned = folder_ / (prefix + newUuid());
    const fs::path recent = folder_ / (prefix + newUuid());
    const fs::path lowerCase = folder_ / (prefix + lower);
    const fs::path otherName = folder_ / (prefix + "notes");
    const fs::path otherFile = folder_ / "store-v1.json.bak";
    const fs::path folderOfThatName = folder_ / (prefix + newUuid());
    const fs::path linkOfThatName = folder_ / (prefix + newUuid());
    // Ages are set after everything has been created, since writing a file renews its modification
    // time.
    for (const fs::path& file : {abandoned, recent, lowerCase, otherName, otherFile}) put(file, "partial");
    fs::create_directory(folderOfThatName);
    put(root_ / "outside", "keep");
    fs::create_symlink(root_ / "outside", linkOfThatName);
    for (const fs::path& old : {abandoned, lowerCase, otherName, otherFile, folderOfThatName, linkOfThatName})
        setBack(old, 61 * 60);
    // The link's destination is made old too, so an age check that followed the link would not
    // spare it by accident.
    setBack(root_ / "outside", 61 * 60);
    // One minute short of the hour, as the others are one minute past it, which leaves room for
    // the time the test itself takes.
    setBack(recent, 59 * 60);

    write("new", 100);
    EXPECT_FALSE(fs::exists(fs::symlink_status(abandoned)));
    // symlink_status looks at the entry itself, so a link counts as present whatever it points to.
    for (const fs::path& kept : {recent, lowerCase, otherName, otherFile, folderOfThatName, linkOfThatName})
        EXPECT_TRUE(fs::exists(fs::symlink_status(kept))) << kept;
    EXPECT_EQ(read(root_ / "outside"), "keep");
    EXPECT_EQ(read(target_), "new");
}

// The cap is checked as chunks arrive, not at the end. With a cap of 10 the running total goes 4,
// 8, and the third chunk would make 12, so the sink throws there.
TEST_F(AtomicFileWriterTest, StreamingFailsAtTheChunkThatCrossesTheCap) {
    write("kept", 100);
    int chunks = 0;
    EXPECT_EQ(failureOf<SavedReviewError>([&] {
                  writeAtomicallyStreaming(folder_, target_, 10, {}, [&](const ByteSink& sink) {
                      for (int i = 0; i < 5; ++i) {
                          sink(asBytes("abcd"));
                          // Counted after the sink returns, so the refused chunk is not included
                          // and the count stays at 2.
                          ++chunks;
                      }
                  });
              }),
              SavedReviewError::invalid);
    EXPECT_EQ(chunks, 2);
    EXPECT_EQ(read(target_), "kept");
    EXPECT_EQ(pendingFiles(folder_), 0);

    // Totals 4, 4 and 8 against a cap of 8: an empty chunk is accepted, and reaching the cap
    // exactly is no failure.
    writeAtomicallyStreaming(folder_, target_, 8, {}, [](const ByteSink& sink) {
        sink(asBytes("abcd"));
        sink(asBytes(""));
        sink(asBytes("efgh"));
    });
    EXPECT_EQ(read(target_), "abcdefgh");
}

TEST_F(AtomicFileWriterTest, StreamingWriterThatSwallowsTheSinkFailureStillFails) {
    // The cap admits the existing target, so the write gets as far as the sink.
    write("kept", 4);
    int refused = 0;
    // The writer catches both failures and returns normally, so the error has to be raised again
    // after it. Otherwise a file lacking the refused chunks would replace the target.
    EXPECT_EQ(failureOf<SavedReviewError>([&] {
                  writeAtomicallyStreaming(folder_, target_, 4, {}, [&](const ByteSink& sink) {
                      for (std::string_view chunk : {"abcde", "a"}) {
                          try {
                              sink(asBytes(chunk));
                          } catch (const Failure<SavedReviewError>&) {
                              ++refused;
                          }
                      }
                  });
              }),
              SavedReviewError::invalid);
    // The failure is remembered: the chunk after it is refused although it would fit.
    EXPECT_EQ(refused, 2);
    EXPECT_EQ(read(target_), "kept");
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// An exception from the writer is neither wrapped nor translated. As part of the content was
// already passed to the sink, the pending file has to be dropped and the target must not appear.
TEST_F(AtomicFileWriterTest, WriterErrorPassesThrough) {
    EXPECT_THROW(writeAtomicallyStreaming(folder_, target_, 100, {},
                                          [](const ByteSink& sink) {
                                              sink(asBytes("part"));
                                              throw std::logic_error("writer");
                                          }),
                 std::logic_error);
    EXPECT_FALSE(fs::exists(target_));
    EXPECT_EQ(pendingFiles(folder_), 0);
}

// A regular file stands where a parent folder is needed. This is reported as the system's own
// error and not as SavedReviewError, so callers can see the actual reason.
TEST_F(AtomicFileWriterTest, FolderThatCannotBeCreatedPassesThePlatformError) {
    put(root_ / "file", "x");
    folder_ = root_ / "file" / "Store";
    target_ = folder_ / "x.json";
    EXPECT_EQ(systemErrorOf([&] { write("x", 100); }), std::errc::not_a_directory);
}

// The running total is kept by the caller and grows just by what was accepted: 0 + 3 gives 3, and
// two more would make 5 against a cap of 4, so the total stays at 3 and nothing is written.
TEST(WriteBounded, CountsAndRefusesOverflow) {
    std::string pattern = (fs::temp_directory_path() / "shared-bounded-XXXXXX").string();
    // mkstemp writes the chosen name into the buffer it is given, so pattern holds the real path
    // afterwards.
    int fd = ::mkstemp(pattern.data());
    ASSERT_GE(fd, 0);
    UniqueFd handle(fd);
    std::int64_t written = 0;
    writeBounded(handle, asBytes("abc"), written, 4);
    EXPECT_EQ(written, 3);
    EXPECT_EQ(failureOf<SavedReviewError>([&] { writeBounded(handle, asBytes("de"), written, 4); }),
              SavedReviewError::invalid);
    EXPECT_EQ(written, 3);
    // Two bytes on top of this total do not fit in 64 bits. The sum would overflow, so the
    // comparison with the cap has to work without forming it first.
    written = std::numeric_limits<std::int64_t>::max() - 1;
    EXPECT_EQ(failureOf<SavedReviewError>(
                  [&] { writeBounded(handle, asBytes("de"), written, std::numeric_limits<std::int64_t>::max()); }),
              SavedReviewError::invalid);
    handle.close();
    // Still the three bytes of the first call: neither refused call wrote a part of its chunk.
    EXPECT_EQ(fs::file_size(pattern), 3u);
    fs::remove(pattern);
}

TEST(FileHandleHelper, OpensExistingFilesOnlyAndPassesTheSystemError) {
    lumasift::testing::TempFolder temp;
    const fs::path dir = temp.path();
    EXPECT_EQ(systemErrorOf([&] { openExistingFileForWriting(dir / "missing"); }), std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dir / "missing"));
    std::ofstream(dir / "file") << "0123456789";
    {
        UniqueFd handle = openExistingFileForWriting(dir / "file");
        EXPECT_TRUE(handle.valid());
        // Keeps the descriptor from being inherited by a program started through exec.
        EXPECT_NE(::fcntl(handle.get(), F_GETFD) & FD_CLOEXEC, 0);
        handle.write(asBytes("ab"));
        handle.synchronize();
        handle.close();
        EXPECT_FALSE(handle.valid());
        // Closing a handle that is already closed has to be harmless, as cleanup code may run
        // after a normal close.
        closeQuietly(handle);
    }
    std::ifstream in(dir / "file");
    // Opening neither truncates nor appends: the two bytes replace "01" at the start and the other
    // eight remain.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "ab23456789");
    fs::create_symlink(dir / "file", dir / "link");
    // The link leads to an existing regular file, yet opening it fails with ELOOP, so the link
    // itself is what is refused.
    EXPECT_EQ(systemErrorOf([&] { openExistingFileForWriting(dir / "link"); }), std::errc::too_many_symbolic_link_levels);
}

// A write that finds no room names the folder as full, one that may not write there names it as not
// writable; any other write error stays the file system's own. Either way the earlier file is left whole and
// no temporary file stays behind.
TEST_F(AtomicFileWriterTest, AFullDiskIsNamedWithItsFolderAndLeavesTheEarlierFile) {
    write("earlier", 100);
    struct Case {
        int error;
        // Empty for an error that has no cause the user could act on, here EIO.
        std::optional<StoreFileProblem> problem;
    };
    for (const Case& c : {Case{ENOSPC, StoreFileProblem::diskFull}, Case{EDQUOT, StoreFileProblem::diskFull},
                          Case{EACCES, StoreFileProblem::readOnly}, Case{EROFS, StoreFileProblem::readOnly},
                          Case{EPERM, StoreFileProblem::readOnly}, Case{EIO, std::nullopt}}) {
        SCOPED_TRACE(c.error);
        setBoundedWriteFaultForTesting(c.error);
        // The failure is kept so that the fault can be switched off before anything is asserted,
        // and so that the same exception can be examined both for its system error and for its
        // cause.
        std::exception_ptr failure;
        try {
            write("later", 100);
        } catch (...) {
            failure = std::current_exception();
        }
        setBoundedWriteFaultForTesting(0);
        ASSERT_TRUE(failure);
        EXPECT_EQ(systemErrorOf([&] { std::rethrow_exception(failure); }).value(), c.error);
        const std::optional<StoreFileCause> cause = storeFileCause(failure);
        EXPECT_EQ(cause.has_value(), c.problem.has_value());
        if (cause) {
            EXPECT_EQ(cause->problem(), *c.problem);
            // Space and write permission are matters of the folder the pending file goes into, so
            // the folder is named here and not the target.
            EXPECT_EQ(cause->path(), folder_);
        }
        EXPECT_EQ(read(target_), "earlier");
        EXPECT_EQ(pendingFiles(folder_), 0);
    }
    // With the fault gone the same write succeeds, so the failures left nothing behind that blocks
    // it.
    write("later", 100);
    EXPECT_EQ(read(target_), "later");
}

// Whatever stands where the file should be (a folder, a link, a fifo) is refused and named by its path, so
// the user can be told what to move aside; it is left as it was.
TEST_F(AtomicFileWriterTest, ANonFileInTheTargetsPlaceIsNamed) {
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const Case cases[] = {
        {"folder", [&] { fs::create_directory(target_); }},
        {"link", [&] { fs::create_symlink(folder_ / "elsewhere", target_); }},
        {"fifo", [&] { ASSERT_EQ(::mkfifo(target_.c_str(), 0600), 0); }},
    };
    // The folder has to exist before the cases run, since each one places its object directly
    // inside it.
    fs::create_directories(folder_);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case made, which would otherwise be in the way of the next one.
        fs::remove_all(target_);
        c.make();
        std::exception_ptr failure;
        try {
            write("later", 100);
        } catch (...) {
            failure = std::current_exception();
        }
        ASSERT_TRUE(failure);
        const std::optional<StoreFileCause> cause = storeFileCause(failure);
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->problem(), StoreFileProblem::notRegularFile);
        EXPECT_EQ(cause->path(), target_);
        // The link case points to a file that does not exist, so a check that follows links would
        // wrongly report it as gone.
        EXPECT_TRUE(fs::exists(fs::symlink_status(target_)));
        EXPECT_EQ(pendingFiles(folder_), 0);
    }
}

namespace {

// The failure a write ended with; none when it wrote.
std::exception_ptr failureOfWrite(const std::function<void()>& write) {
    // Returning the exception instead of letting it pass lets callers reset an injected fault
    // before they check anything.
    try {
        write();
    } catch (...) {
        return std::current_exception();
    }
    return nullptr;
}

}  // namespace

// A target that alone refuses to be replaced while its folder takes the new file (a read-only bind mount of
// that one file fails the rename with EBUSY; another owner's file in a sticky folder or an immutable one
// with EPERM or EACCES) is named itself as not writable; a full disk names the folder; any other error has
// no cause. The earlier file stays whole and no temporary file is left.
TEST_F(AtomicFileWriterTest, ATargetThatAloneMayNotBeReplacedIsNamedAndKeptWhole) {
    write("earlier", 100);
    struct Case {
        int error;
        std::optional<StoreFileProblem> problem;
        // The path the cause should carry: the target when it alone refuses, the folder when the
        // disk is full, and unused when there is no cause.
        fs::path named;
    };
    for (const Case& c : {Case{EBUSY, StoreFileProblem::readOnly, target_}, Case{EACCES, StoreFileProblem::readOnly, target_},
                          Case{EPERM, StoreFileProblem::readOnly, target_}, Case{EROFS, StoreFileProblem::readOnly, target_},
                          Case{ENOSPC, StoreFileProblem::diskFull, folder_}, Case{EIO, std::nullopt, {}}}) {
        SCOPED_TRACE(c.error);
        setTargetReplaceFaultForTesting(target_, c.error);
        const std::exception_ptr failure = failureOfWrite([&] { write("later", 100); });
        setTargetReplaceFaultForTesting(target_, 0);
        ASSERT_TRUE(failure);
        // A failure at the replacing step is reported as unavailable, unlike a failure while
        // writing the content, which stays a system error. The cause can be read from either.
        EXPECT_EQ(failureOf<SavedReviewError>([&] { std::rethrow_exception(failure); }), SavedReviewError::unavailable);
        const std::optional<StoreFileCause> cause = storeFileCause(failure);
        EXPECT_EQ(cause.has_value(), c.problem.has_value());
        if (cause && c.problem) {
            EXPECT_EQ(cause->problem(), *c.problem);
            EXPECT_EQ(cause->path(), c.named);
        }
        EXPECT_EQ(read(target_), "earlier");
        EXPECT_EQ(pendingFiles(folder_), 0);
    }
    // Another file in the same folder is written all the while: the refusal was the target's alone.
    setTargetReplaceFaultForTesting(target_, EBUSY);
    // The fault is tied to one target path, so this write passes while it is still set.
    writeAtomically(folder_, folder_ / "other.json", 100, {}, asBytes("other"));
    setTargetReplaceFaultForTesting(target_, 0);
    EXPECT_EQ(read(folder_ / "other.json"), "other");
    write("later", 100);
    EXPECT_EQ(read(target_), "later");
}

// A store folder this account may not make is named as not writable, with the folder it was to be made in
// (the one to make writable), and one the full disk refused as full; nothing is made meanwhile, and once the
// folder can be made the write makes it.
TEST_F(AtomicFileWriterTest, AFolderThatMayNotBeMadeNamesTheFolderItWasToBeMadeIn) {
    // Neither Data nor Store exists yet, so the first folder to be made is Data and the one it
    // goes into is root_.
    folder_ = root_ / "Data" / "Store";
    target_ = folder_ / "x.json";
    struct Case {
        int error;
        StoreFileProblem problem;
    };
    for (const Case& c : {Case{EACCES, StoreFileProblem::readOnly}, Case{EPERM, StoreFileProblem::readOnly},
                          Case{EROFS, StoreFileProblem::readOnly}, Case{ENOSPC, StoreFileProblem::diskFull}}) {
        SCOPED_TRACE(c.error);
        setFolderMakeFaultForTesting(c.error);
        const std::exception_ptr failure = failureOfWrite([&] { write("x", 100); });
        // Making the folders directly has to fail in the same way as a write that makes them on
        // its way, with the same system error and the same folder named.
        const std::exception_ptr made = failureOfWrite([&] { makePrivateFolders(folder_); });
        setFolderMakeFaultForTesting(0);
        for (const std::exception_ptr& error : {failure, made}) {
            ASSERT_TRUE(error);
            EXPECT_EQ(systemErrorOf([&] { std::rethrow_exception(error); }).value(), c.error);
            const std::optional<StoreFileCause> cause = storeFileCause(error);
            ASSERT_TRUE(cause);
            EXPECT_EQ(cause->problem(), c.problem);
            EXPECT_EQ(cause->path(), root_);
        }
        // The fault hits the first level, so not even the outer folder may be left behind.
        EXPECT_FALSE(fs::exists(root_ / "Data"));
    }
    // Deeper down, the folder named is the deepest one that is there.
    fs::create_directory(root_ / "Data");
    setFolderMakeFaultForTesting(EACCES);
    const std::optional<StoreFileCause> deeper = storeFileCause(failureOfWrite([&] { write("x", 100); }));
    setFolderMakeFaultForTesting(0);
    ASSERT_TRUE(deeper);
    // Data is there now and Store is the one missing, so the named folder moves one level down
    // from root_.
    EXPECT_EQ(deeper->path(), root_ / "Data");
    write("x", 100);
    EXPECT_EQ(read(target_), "x");
}
