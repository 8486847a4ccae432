/*
 * Opens a file of plain text bytes as an index, with and without the create flag, and expects a
 * storage failure each time with no descriptor left open on the file.
 */
#include <filesystem>
#include <string>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LumasiftStoreEngine/core/EngineError.h"
#include "LumasiftStoreEngine/core/IndexDatabase.h"
#include "tests/engine/EngineTestSupport.h"

namespace lumasift::engine {
namespace {

using namespace testing;

// The descriptors of this process that name the file.
int descriptorsOpenOn(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        // A descriptor may close while the list is read; with the error code its link becomes an
        // empty path, which does not match, instead of an exception.
        std::error_code error;
        if (std::filesystem::read_symlink(entry.path(), error) == path) ++count;
    }
    return count;
}

TEST(IndexDatabase, AFileThatIsNoDatabaseIsRefusedAndItsConnectionReleased) {
    TempFolder work;
    const std::string path = work / "index.sqlite";
    writeFile(path, std::string(8192, 'x'));
    for (bool create : {false, true}) {
        try {
            IndexDatabase db(path, create);
            ADD_FAILURE() << "opened a file that is no database";
        } catch (const Failure<EngineError>& failure) {
            EXPECT_EQ(failure.code(), EngineError::storageFailed);
        }
        // A constructor that throws gets no destructor call, so it has to close the connection
        // itself.
        EXPECT_EQ(descriptorsOpenOn(path), 0) << (create ? "create" : "open");
    }
}

}  // namespace
}  // namespace lumasift::engine
