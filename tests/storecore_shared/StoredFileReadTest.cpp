#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include "platform/core/Failure.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "StoreCore/Shared/StoreFileCause.h"
#include "tests/support/StoreFileDamage.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {
namespace {

// A stored file whose read the system refuses (this account may not read it, the disk fails, the process
// has no descriptor left) is named with what stopped the read, keeping the file system's own errno, and is
// never refused as a file that fails its checks: its bytes were never seen. Once it reads, it reads whole.
TEST(StoredFileReadTest, AReadTheSystemRefusesNamesTheFileWithItsCauseNeverAsDamaged) {
    TempFolder folder;
    const std::filesystem::path file = folder / "store-v1.json";
    std::ofstream(file, std::ios::binary) << "{\"kept\":true}";
    struct Case {
        int error;
        StoreFileProblem problem;
    };
    for (const Case& c : {Case{EACCES, StoreFileProblem::unreadable}, Case{EPERM, StoreFileProblem::unreadable},
                          Case{EIO, StoreFileProblem::readFailed}, Case{EMFILE, StoreFileProblem::readFailed},
                          Case{ENFILE, StoreFileProblem::readFailed}}) {
        SCOPED_TRACE(c.error);
        setStoredFileReadFaultForTesting(file, c.error);
        for (const auto& read : {+[](const std::filesystem::path& path) { (void)readStoredFile(path, 64); },
                                 +[](const std::filesystem::path& path) { (void)openCheckedStoredFileHandle(path, 64); }}) {
            std::exception_ptr failure;
            try {
                read(file);
            } catch (const std::system_error& error) {
                EXPECT_EQ(error.code().value(), c.error);
                failure = std::current_exception();
            } catch (...) {
                ADD_FAILURE() << "not the file system's own error";
            }
            const std::optional<StoreFileCause> cause = storeFileCause(failure);
            ASSERT_TRUE(cause);
            EXPECT_EQ(cause->problem(), c.problem);
            EXPECT_EQ(cause->path(), file);
        }
        setStoredFileReadFaultForTesting(file, 0);
    }
    const std::optional<Bytes> bytes = readStoredFile(file, 64);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "{\"kept\":true}");
}

// Something in a stored file's place that is no regular file is named so, whatever stopped its opening: a
// socket cannot be opened at all (ENXIO), and a FIFO or a folder may fail it as a refused read would. Reading it
// again cannot help; moved aside, as its line says, it leaves no file there, and the next file reads whole.
TEST(StoredFileReadTest, ASpecialFileWhoseOpeningFailsIsNamedAsNotARegularFile) {
    TempFolder folder;
    const std::filesystem::path file = folder / "store-v1.json";
    struct Case {
        const char* name;
        std::function<void()> make;
        int openFault;  // 0: the opening fails, or not, by itself
    };
    const Case cases[] = {
        {"a socket", [&] { bindSocketAt(file); }, 0},
        {"a FIFO this account may not open", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, EACCES},
        {"a folder whose opening fails", [&] { std::filesystem::create_directory(file); }, EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(c.make());
        setStoredFileReadFaultForTesting(file, c.openFault);
        for (const auto& read :
             {+[](const std::filesystem::path& path) { (void)readStoredFile(path, 64); },
              +[](const std::filesystem::path& path) { (void)openCheckedStoredFileHandle(path, 64); }}) {
            std::exception_ptr failure;
            try {
                read(file);
                ADD_FAILURE() << "read";
            } catch (const Failure<SavedReviewError>& refused) {
                EXPECT_EQ(refused.code(), SavedReviewError::invalid);
                failure = std::current_exception();
            } catch (...) {
                ADD_FAILURE() << "refused as a read that failed";
            }
            const std::optional<StoreFileCause> cause = storeFileCause(failure);
            ASSERT_TRUE(cause);
            EXPECT_EQ(cause->problem(), StoreFileProblem::notRegularFile);
            EXPECT_EQ(cause->path(), file);
        }
        setStoredFileReadFaultForTesting(file, 0);

        std::filesystem::rename(file, folder / "moved-aside");
        EXPECT_FALSE(readStoredFile(file, 64));
        std::ofstream(file, std::ios::binary) << "{}";
        const std::optional<Bytes> bytes = readStoredFile(file, 64);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), "{}");
        std::filesystem::remove(file);
        std::filesystem::remove_all(folder / "moved-aside");
    }
}

// A file-system error met while a store reads its own file names that file; what the file holds, refused,
// still names it as damaged.
TEST(StoredFileReadTest, AFailedReadInsideAStoresReadingNamesTheFileAndDamageStaysDamage) {
    const std::filesystem::path file = "/data/Store/store-v1.json";
    const auto causeOf = [&](auto&& body) -> std::optional<StoreFileCause> {
        try {
            readNamingDamage(file, SavedReviewError::invalid, body);
        } catch (const StoreFileCause& cause) {
            return cause;
        } catch (...) {
        }
        return std::nullopt;
    };
    const std::optional<StoreFileCause> denied =
        causeOf([]() -> int { throw std::system_error(EACCES, std::generic_category(), "read"); });
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->problem(), StoreFileProblem::unreadable);
    EXPECT_EQ(denied->path(), file);
    const std::optional<StoreFileCause> failed =
        causeOf([]() -> int { throw std::system_error(EIO, std::generic_category(), "read"); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->problem(), StoreFileProblem::readFailed);
    const std::optional<StoreFileCause> damaged =
        causeOf([]() -> int { fail(SavedReviewError::invalid, "checksum"); });
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->problem(), StoreFileProblem::damagedFile);
}

}  // namespace
}  // namespace lumasift::testing
