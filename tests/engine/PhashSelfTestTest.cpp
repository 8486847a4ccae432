// The engine's perceptual-hash self-test, in process and as the executable a probe runs.
#include <fstream>

#include <gtest/gtest.h>

#include "LumasiftStoreEngine/core/PhashSelfTest.h"
#include "platform/process/Process.h"
#include "tests/engine/EngineTestSupport.h"

namespace lumasift::engine {
namespace {

using testing::TempFolder;

// The directory check comes first because constructing a directory_iterator on a missing path
// throws. A missing folder therefore gives false, and an existing one gives true when its first
// iterator already equals the end iterator.
bool emptyFolder(const std::filesystem::path& folder) {
    return std::filesystem::is_directory(folder) &&
           std::filesystem::directory_iterator(folder) == std::filesystem::directory_iterator();
}

TEST(PhashSelfTest, ShippedImagesMatchInMemoryAndThroughScratchFilesThatAreRemoved) {
    const auto cases = phashSelfTestCases();
    // An empty or single-image list would make the pass below prove little, and the table test
    // further down indexes shipped[0] and shipped[1].
    ASSERT_GE(cases.size(), 2u);
    const PhashSelfTestOutcome inMemory = runPhashSelfTest(cases, std::nullopt);
    EXPECT_TRUE(inMemory.passed) << inMemory.line;

    TempFolder root;
    const auto scratch = root / "LumasiftStoreProbe" / "EngineQA";  // made when missing, parents too
    const PhashSelfTestOutcome onDisk = runPhashSelfTest(cases, scratch);
    EXPECT_TRUE(onDisk.passed) << onDisk.line;
    EXPECT_EQ(onDisk.line,
              "phash self-test passed: " + std::to_string(cases.size()) + " images match their fixed hashes\n");
    // The scratch folder itself has to survive the run with its files gone; a run that deleted the
    // folder as well would fail here.
    EXPECT_TRUE(emptyFolder(scratch));
}

TEST(PhashSelfTest, FirstFailingImageIsNamedInOneLine) {
    const auto shipped = phashSelfTestCases();
    PhashSelfTestCase drifted = shipped[0];
    // The lowest bit flips, so a hash ending in 4 is now expected to end in 5. The comparison has
    // to be exact, with no tolerance for near hashes.
    drifted.expected ^= 1;  // one bit off
    // Four bytes that do not decode; the expected hash of 0 plays no part, because the failure
    // line reports decoding and not a mismatch.
    PhashSelfTestCase garbage{"not an image", "png", [] { return Bytes{0x50, 0x4e, 0x47, 0x3f}; }, 0};
    const std::string drift = drifted.name + ": expected " + [&] {
        // Sixteen zero-padded hex digits plus the terminating null.
        char text[17];
        std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(drifted.expected));
        return std::string(text);
    }();
    struct Case {
        const char* name;
        std::vector<PhashSelfTestCase> cases;
        std::string lineStart;
    };
    // The bad image sits second in the first row and first in the next, so the failure is found at
    // either position. An empty list has to fail too, since nothing was checked.
    const std::vector<Case> table = {
        {"a hash one bit off", {shipped[1], drifted}, "phash self-test failed: " + drift + ", got "},
        {"an undecodable image", {garbage, shipped[0]}, "phash self-test failed: not an image: not decoded\n"},
        {"no images at all", {}, "phash self-test failed: no images to check\n"},
    };
    for (const auto& c : table) {
        const PhashSelfTestOutcome outcome = runPhashSelfTest(c.cases, std::nullopt);
        EXPECT_FALSE(outcome.passed) << c.name;
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test. The computed hash after "got " is left open.
        EXPECT_EQ(outcome.line.rfind(c.lineStart, 0), 0u) << c.name << ": " << outcome.line;
        EXPECT_EQ(outcome.line.find('\n'), outcome.line.size() - 1) << c.name;
    }
}

TEST(PhashSelfTest, UnusableScratchFolderFails) {
    TempFolder root;
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // self-test meets it.
    std::ofstream(root / "taken") << "a file where the folder would be";
    const PhashSelfTestOutcome outcome = runPhashSelfTest(phashSelfTestCases(), root / "taken");
    EXPECT_FALSE(outcome.passed);
    EXPECT_EQ(outcome.line.rfind("phash self-test failed: scratch folder ", 0), 0u) << outcome.line;
}

// What a probe records: one output pipe for both streams, the data folder from the environment.
TEST(PhashSelfTest, ExecutablePrintsOneLineAndExitsZeroUsingOnlyItsDataFolder) {
    TempFolder root;
    process::SpawnOptions options;
    options.executable = testing::engineExecutable();
    options.arguments = {"--self-test-phash"};
    options.environment = std::vector<std::string>{"LUMASIFT_DATA_DIR=" + (root / "EngineQA").string()};
    // With stderr joined to the output, the exact comparison below also fails on any stray
    // diagnostic.
    options.stderrMode = process::Stderr::output;
    const process::RunResult result = process::run(options, {});
    EXPECT_TRUE(result.status.success());
    EXPECT_EQ(toString(result.output), "phash self-test passed: " + std::to_string(phashSelfTestCases().size()) +
                                           " images match their fixed hashes\n");
    EXPECT_TRUE(emptyFolder(root / "EngineQA"));

    // Any other use of the argument is a request-mode argument error, not a self-test.
    options.arguments = {"--self-test-phash", "extra"};
    const process::RunResult refused = process::run(options, {});
    EXPECT_EQ(refused.status.code, 1);
    EXPECT_EQ(toString(refused.output).find("phash self-test"), std::string::npos);
}

}  // namespace
}  // namespace lumasift::engine
