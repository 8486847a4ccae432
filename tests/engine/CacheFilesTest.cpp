/*
 * Opens and verifies files below a cache root in real temporary folders, through a descriptor of
 * the root and relative paths. One half tries paths that leave the root, pass through links or
 * name something other than a regular file, and checks the error code and that the message gives
 * no outside path away. The other compares files with a declared size and digest, with their
 * content kept or dropped. Both expect refusals as an exception that carries a code and a detail
 * text.
 */
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "LumasiftStoreEngine/core/CacheFiles.h"
#include "LumasiftStoreEngine/core/EngineError.h"
#include "tests/engine/EngineTestSupport.h"

namespace lumasift::engine {
namespace {

using testing::TempFolder;
using testing::writeFile;

TEST(CacheFiles, PathsOutsideTheCacheRootOrThroughLinksAreRefused) {
    TempFolder outside;
    // The target outside really exists, so a refusal cannot be mistaken for a missing file.
    writeFile(outside / "secret.jpg", "outside bytes");
    TempFolder root;
    std::filesystem::create_directories(root / "A");
    writeFile(root / "A/photo.jpg", "inside bytes");
    writeFile(root / "plain.jpg", "plain");
    std::filesystem::create_symlink(outside / "secret.jpg", root / "link.jpg");
    std::filesystem::create_directory_symlink(outside.path(), root / "linkdir");
    ::mkfifo((root / "pipe.jpg").c_str(), 0600);
    // A folder with a picture's name, like the named pipe above, shows that the kind of file
    // counts and not its extension. An ordinary blocking open of the pipe for reading would wait
    // for a writer.
    std::filesystem::create_directories(root / "folder.jpg");

    UniqueFd rootFd = openRootFolder(root.path());
    // Form matters as well as the target: "A/../plain.jpg" stays inside the root and is still
    // refused. Only the well-formed name of an absent file gives fileUnavailable. The last path
    // has 11 characters with a zero byte after "plain.jpg"; cut at that byte, it would name an
    // existing file.
    struct Case {
        std::string path;
        EngineError expected;
    } refused[] = {
        {"", EngineError::pathRefused},
        {outside / "secret.jpg", EngineError::pathRefused},
        {"../" + std::filesystem::path(outside.path()).filename().string() + "/secret.jpg", EngineError::pathRefused},
        {"A/../plain.jpg", EngineError::pathRefused},
        {"./plain.jpg", EngineError::pathRefused},
        {"A//photo.jpg", EngineError::pathRefused},
        {"A/photo.jpg/", EngineError::pathRefused},
        {"link.jpg", EngineError::pathRefused},
        {"linkdir/secret.jpg", EngineError::pathRefused},
        {"pipe.jpg", EngineError::pathRefused},
        {"folder.jpg", EngineError::pathRefused},
        {"plain.jpg/x", EngineError::pathRefused},
        {"missing.jpg", EngineError::fileUnavailable},
        {std::string("plain.jpg\0x", 11), EngineError::pathRefused},
    };
    for (const Case& c : refused) {
        // Caught by hand because both the code and the detail text are examined.
        try {
            openConfined(rootFd.get(), c.path);
            ADD_FAILURE() << "opened " << c.path;
        } catch (const Failure<EngineError>& failure) {
            EXPECT_EQ(failure.code(), c.expected) << c.path;
            EXPECT_EQ(failure.detail().find(outside.path()), std::string::npos) << "a message names a path";
        }
    }
    // The same descriptor still opens proper paths, at the top and in a subfolder, so the refusals
    // above do not come from a bad root.
    EXPECT_TRUE(openConfined(rootFd.get(), "A/photo.jpg"));
    EXPECT_TRUE(openConfined(rootFd.get(), "plain.jpg"));
}

TEST(CacheFiles, SizeAndDigestMustMatchTheRequest) {
    TempFolder root;
    const std::string bytes = "same synthetic resource";
    writeFile(root / "a.jpg", bytes);
    UniqueFd rootFd = openRootFolder(root.path());
    const crypto::Digest digest = crypto::sha256(bytes);
    const std::int64_t size = std::int64_t(bytes.size());

    // Keeping decides only whether the bytes are handed back; a changed file must be refused in
    // both modes.
    for (bool keep : {true, false}) {
        VerifiedFile file = readVerified(rootFd.get(), "a.jpg", size, digest, keep, 1 << 20, "resources[0]");
        EXPECT_EQ(file.content.size(), keep ? bytes.size() : 0u);
        // Same size, other bytes; other size.
        writeFile(root / "b.jpg", "SAME synthetic resource");
        // The first changed file has the same 23 bytes in length and fails on its digest; this one
        // has 24 and fails on its size.
        writeFile(root / "c.jpg", bytes + "!");
        for (const char* changed : {"b.jpg", "c.jpg"}) {
            try {
                readVerified(rootFd.get(), changed, size, digest, keep, 1 << 20, "resources[0]");
                ADD_FAILURE() << changed;
            } catch (const Failure<EngineError>& failure) {
                EXPECT_EQ(failure.code(), EngineError::fileChanged);
                // The caller's label opens the message, so a refusal can be traced to its entry in
                // the request.
                EXPECT_EQ(failure.detail().rfind("resources[0]: ", 0), 0u);
            }
        }
    }
    // Over the keep limit the file is verified in chunks and not kept.
    VerifiedFile streamed = readVerified(rootFd.get(), "a.jpg", size, digest, true, 4, "resources[0]");
    // With a limit of 4 for 23 bytes the content is left empty although keeping was asked for. The
    // call returned without throwing, so size and digest did match.
    EXPECT_TRUE(streamed.content.empty());
}

}  // namespace
}  // namespace lumasift::engine
