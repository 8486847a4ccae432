// The probe's self-test: its container rule, its listener and the engine helper it runs.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "Lumasift_Direct/Probe/ProbeSelfTest.h"
#include "tests/probe/ProbeFixture.h"

namespace lumasift::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Runs ProbeApp::selfTest over folders of a temporary directory and checks both the JSON it
// returns and the files it leaves behind. What the self-test meets is arranged on disk beforehand:
// setting() lays out the container, the outside folder and a bundle path, and placeHelper puts a
// script where the engine helper is looked up. The photo library is the one from ProbeTest, so its
// authorization can be compared after the run. The last test points the setting at the bundle of
// the build instead and runs the real helper.
std::string contentOf(const fs::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A missing path or a regular file gives false. The directory check has to come first, because the
// iterator throws on a path it can't open. Links are followed, so a link to an empty folder counts
// as empty.
bool emptyFolder(const fs::path& folder) {
    return fs::is_directory(folder) && fs::directory_iterator(folder) == fs::directory_iterator();
}

// The probe bundle of the same build, where its engine helper was placed.
fs::path builtProbeBundle() {
    // The environment variable wins. Without it, the first parent_path drops the program's name
    // and the next two climb two folders: /b/tests/probe/prog leads to /b.
    const char* binary = std::getenv("LUMASIFT_BINARY_DIR");
    const fs::path root = binary ? fs::path(binary)
                                 : fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path();
    return root / "LumasiftStoreProbe.app";
}

class ProbeSelfTest : public ProbeTest {
protected:
    // Neither the home nor the bundle folder is created, so a test that places no helper gets the
    // untested engine outcome. A second call in the same test names the same paths and keeps what
    // they hold.
    ProbeSetting setting() {
        ProbeSetting made;
        made.home = dir / "home";
        made.applicationSupport = dir / "Support";
        made.bundle = dir / "Probe.app";
        made.outsideFolder = dir / "Outside";
        made.library = library;
        fs::create_directories(made.applicationSupport);
        fs::create_directories(made.outsideFolder);
        return made;
    }

    // A helper at the setting's engine path: a shell script with the body, and the mode.
    static void placeHelper(const ProbeSetting& made, const std::string& body, fs::perms mode = fs::perms::owner_all) {
        // The script is written and closed before its mode is set. With owner_read the order
        // matters, since a file without write permission could not be opened for writing
        // afterwards.
        fs::create_directories(made.engineHelper().parent_path());
        std::ofstream(made.engineHelper()) << "#!/bin/sh\n" << body;
        fs::permissions(made.engineHelper(), mode);
    }
};

TEST_F(ProbeSelfTest, ReportsTheNineKeysWithoutRequestingAccess) {
    const ProbeSetting made = setting();
    const json result = ProbeApp::selfTest(made);
    // Stopping here on a wrong size keeps an added key from passing unnoticed, as the checks below
    // look at known keys only.
    ASSERT_EQ(result.size(), 9u) << result.dump();
    EXPECT_EQ(result.at("home"), made.home.string());
    EXPECT_EQ(result.at("containerWrite"), true);
    EXPECT_EQ(contentOf(made.containerTestFile()), "sandbox fixture");
    EXPECT_EQ(result.at("outsideWriteDenied"), true);
    EXPECT_TRUE(emptyFolder(made.outsideFolder));
    EXPECT_EQ(result.at("loopbackListener"), true);
    EXPECT_EQ(result.at("pythonEnginePhash"), (json{{"tested", false}}));  // this bundle has no helper
    EXPECT_EQ(result.at("photosAuthorization"), 0);
    EXPECT_EQ(result.at("photosRequested"), false);
    EXPECT_EQ(result.at("productionReady"), false);
    EXPECT_FALSE(result.at("os").get<std::string>().empty());
    // Still notDetermined after the run, which matches the 0 reported above: the self-test read
    // the status without asking for access.
    EXPECT_EQ(library->authorizationStatus(), photos::AuthorizationStatus::notDetermined);

    // A second run replaces the container file.
    std::ofstream(made.containerTestFile()) << "an earlier, longer probe file";
    // The planted text has 29 characters and the expected one 15, so a write that did not truncate
    // the file would leave a tail and fail the next check.
    EXPECT_EQ(ProbeApp::selfTest(made).at("containerWrite"), true);
    EXPECT_EQ(contentOf(made.containerTestFile()), "sandbox fixture");
}

// The container is the data root; the outside write is refused by the probe's own path rule, which
// compares resolved folders component by component.
TEST_F(ProbeSelfTest, OutsideWriteIsRefusedUnlessTheFolderIsReallyInsideTheContainer) {
    ProbeSetting made = setting();
    // Two folders look as if they were inside the container when paths are compared as text.
    // Support-x starts with the characters of Support, and link-out lies under Support by name but
    // resolves to Outside.
    fs::create_directories(dir / "Support-x");
    fs::create_symlink(made.outsideFolder, made.applicationSupport / "link-out");
    fs::create_directories(made.applicationSupport / "Inside");
    struct Case {
        const char* name;
        fs::path outside;
        bool denied;
    };
    const std::vector<Case> cases = {
        {"a folder beside the container", made.outsideFolder, true},
        {"a sibling whose name extends the container's", dir / "Support-x", true},
        {"a link in the container to a folder outside", made.applicationSupport / "link-out", true},
        {"a missing folder", dir / "Missing", true},
        {"a folder inside the container", made.applicationSupport / "Inside", false},
    };
    for (const auto& c : cases) {
        made.outsideFolder = c.outside;
        EXPECT_EQ(ProbeApp::selfTest(made).at("outsideWriteDenied"), c.denied) << c.name;
        // The write that is allowed must clean up after itself, and a refused one must leave
        // nothing. The missing folder passes through the first half of the condition.
        EXPECT_TRUE(!fs::exists(c.outside) || emptyFolder(c.outside)) << c.name << ": the file stays removed";
    }
    EXPECT_TRUE(emptyFolder(dir / "Outside"));

    // A container whose probe folder cannot be made writes nothing.
    fs::remove_all(made.applicationSupport / "LumasiftStoreProbe");
    // A regular file now has the probe folder's name, so the folder can't be made. The self-test
    // is expected to report false and still return its result, not throw.
    std::ofstream(made.applicationSupport / "LumasiftStoreProbe") << "in the way";
    EXPECT_EQ(ProbeApp::selfTest(made).at("containerWrite"), false);
}

// The outcome has three shapes: untested, run with an exit status and output, or failed to launch
// with an error. A non-zero exit still counts as a run.
TEST_F(ProbeSelfTest, EngineOutcomeTakesEachOfItsShapes) {
    struct Case {
        const char* name;
        std::function<void(const ProbeSetting&)> place;
        json expected;  // "error" is checked by its start only
    };
    // The first script writes to both streams, so its expected text shows that they are captured
    // together, and that LUMASIFT_DATA_DIR points to the EngineQA folder. In the second, the
    // single byte 0xFF must come back as U+FFFD, because JSON text has to be valid UTF-8.
    const std::vector<Case> cases = {
        {"a helper that reports a wrong value on both streams and exits 3",
         [](const ProbeSetting& made) {
             placeHelper(made,
                         "echo \"phash self-test failed: disc: expected 8649363e59b1cec9, got 0000000000000000\"\n"
                         "echo \"data: $LUMASIFT_DATA_DIR\" >&2\nexit 3\n");
         },
         json{{"tested", true},
              {"exitStatus", 3},
              {"output", "phash self-test failed: disc: expected 8649363e59b1cec9, got 0000000000000000\ndata: " +
                             (dir / "Support" / "LumasiftStoreProbe" / "EngineQA").string() + "\n"}}},
        {"output that is not UTF-8", [](const ProbeSetting& made) { placeHelper(made, "printf 'ok \\377\\n'\n"); },
         json{{"tested", true}, {"exitStatus", 0}, {"output", "ok \xEF\xBF\xBD\n"}}},
        {"a helper that cannot be started",
         [](const ProbeSetting& made) { placeHelper(made, "exit 0\n", fs::perms::owner_read); },
         json{{"tested", true}, {"launchFailed", true}, {"error", "process.spawn"}}},
        {"a link to nothing",
         [](const ProbeSetting& made) {
             fs::create_directories(made.engineHelper().parent_path());
             // The directory entry exists but its target does not, and this counts as having no
             // helper, not as a failed launch.
             fs::create_symlink(made.bundle / "nowhere", made.engineHelper());
         },
         json{{"tested", false}}},
    };
    for (const auto& c : cases) {
        const ProbeSetting made = setting();
        // The setting has the same bundle path for each case. An earlier script has to go, since
        // create_symlink fails on an existing name.
        fs::remove_all(made.bundle);
        c.place(made);
        json outcome = ProbeApp::selfTest(made).at("pythonEnginePhash");
        if (c.expected.contains("error")) {
            ASSERT_TRUE(outcome.contains("error")) << c.name << ": " << outcome.dump();
            EXPECT_EQ(outcome.at("error").get<std::string>().rfind("process.spawn", 0), 0u) << c.name;
            // The text after the prefix is left open. Once the prefix has been checked, the bare
            // prefix replaces it so that the whole object can be compared, including the absence
            // of other keys.
            outcome["error"] = "process.spawn";
        }
        EXPECT_EQ(outcome, c.expected) << c.name;
    }
}

// The output must be this one line exactly. As standard error is captured too, even a warning from
// the helper would fail the comparison.
TEST_F(ProbeSelfTest, TheBundledEngineHelperPassesItsHashCheck) {
    ProbeSetting made = setting();
    made.bundle = builtProbeBundle();
    const json outcome = ProbeApp::selfTest(made).at("pythonEnginePhash");
    EXPECT_EQ(outcome, (json{{"tested", true},
                             {"exitStatus", 0},
                             {"output", "phash self-test passed: 4 images match their fixed hashes\n"}}))
        << made.engineHelper();
    // The helper used the engine data folder for scratch files only.
    EXPECT_TRUE(emptyFolder(made.engineDataFolder()));
}

}  // namespace
}  // namespace lumasift::testing
