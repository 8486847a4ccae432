/*
 * Checks the ownership and the error reporting of UniqueFd on real pipes. The raw numbers are kept
 * beside the owners, so the tests can ask the system whether a descriptor is still open after its
 * owner has moved, released or closed it.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "platform/core/UniqueFd.h"

using namespace lumasift;

namespace {

// F_GETFD fails on a closed descriptor. The system reuses freed numbers, so nothing may be opened
// between a close and this check.
bool isOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Gives the error number of a thrown system_error, or 0 when the action throws nothing.
int errorOf(void (*action)(UniqueFd&), UniqueFd& fd) {
    try {
        action(fd);
    } catch (const std::system_error& error) {
        return error.code().value();
    }
    return 0;
}

}  // namespace

TEST(UniqueFd, ClosesExactlyWhatItOwns) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const int readEnd = ends[0];
    const int writeEnd = ends[1];
    {
        UniqueFd first(readEnd);
        UniqueFd second(std::move(first));
        EXPECT_FALSE(first.valid());
        EXPECT_EQ(second.get(), readEnd);
        UniqueFd third(writeEnd);
        // Taking another descriptor closes the one held before.
        third = std::move(second);
        EXPECT_FALSE(isOpen(writeEnd));
        EXPECT_TRUE(isOpen(readEnd));
        // A released descriptor outlives its former owner.
        EXPECT_EQ(third.release(), readEnd);
        EXPECT_FALSE(third);
    }
    EXPECT_TRUE(isOpen(readEnd));
    { UniqueFd owner(readEnd); }
    EXPECT_FALSE(isOpen(readEnd));
}

TEST(UniqueFd, WritesEverythingAndReportsTheSystemError) {
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    UniqueFd reader(ends[0]);
    UniqueFd writer(ends[1]);
    writer.write(asBytes("abc"));
    char buffer[4] = {};
    // Three bytes leave the zeroed fourth as the terminator EXPECT_STREQ needs.
    ASSERT_EQ(::read(reader.get(), buffer, sizeof buffer), 3);
    EXPECT_STREQ(buffer, "abc");
    // fsync on a pipe is EINVAL: the system's own error passes through.
    EXPECT_EQ(errorOf([](UniqueFd& fd) { fd.synchronize(); }, writer), EINVAL);
    writer.close();
    EXPECT_FALSE(writer.valid());
    EXPECT_EQ(errorOf([](UniqueFd& fd) { fd.write(asBytes("x")); }, writer), EBADF);
    EXPECT_EQ(errorOf([](UniqueFd& fd) { fd.close(); }, writer), EBADF);
    // Unlike close(), reset() on an empty owner does not throw.
    reader.reset();
    reader.reset();
    EXPECT_FALSE(reader.valid());
}
