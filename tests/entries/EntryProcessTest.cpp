// Every shipped executable of every bundle, started as its own process, offscreen, over a fresh data root,
// with and without photo library access where that matters: a headless run must end on its own within the
// bound with its status and output; a window must come up, close when asked the way its user's session
// asks (SIGTERM), drain and exit 0. The bundles are listed from the build folder, so an entry added
// without a case here fails the test.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "platform/process/Process.h"
#include "tests/support/PngSize.h"
#include "tests/support/TempFolder.h"

extern char** environ;

namespace lumasift {
namespace {

namespace fs = std::filesystem;

const fs::path kBuild = LUMASIFT_BUILD_DIR;
// Far above what any entry needs on a busy machine with sanitizers; only a hang reaches it.
constexpr std::chrono::seconds kBound{90};

struct Outcome {
    process::ExitStatus status;
    std::string out;
    bool timedOut = false;
};

using testing::pngSize;

// Whether the process has a handler for SIGTERM, read from its signal masks.
bool catchesTermination(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("SigCgt:", 0) == 0) {
            return (std::stoull(line.substr(7), nullptr, 16) >> (SIGTERM - 1)) & 1;
        }
    }
    return false;
}

std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> found;
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    return found;
}

class EntryProcessTest : public ::testing::Test {
protected:
    static fs::path bundled(const std::string& relative) { return kBuild / relative; }

    // A library of generated photos with known duplicates that may be read, made by the control tool.
    const fs::path& readableLibrary() {
        if (library_.empty()) {
            library_ = temp_ / "Readable Library";
            const Outcome made = run(kLibraryTool, {"--library", library_.string(), "sample", "--count", "6"}, {});
            EXPECT_TRUE(made.status.success()) << made.out;
            const Outcome authorized = run(kLibraryTool, {"--library", library_.string(), "authorize", "authorized"}, {});
            EXPECT_TRUE(authorized.status.success()) << authorized.out;
        }
        return library_;
    }

    // A fresh, empty data root for one run.
    fs::path freshDataRoot() {
        const fs::path root = temp_ / ("data-" + std::to_string(++runs_));
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all);
        return root;
    }

    // This process's environment with the run's data root and library, offscreen, in English.
    std::vector<std::string> environment(const fs::path& dataRoot, const fs::path& library) const {
        std::vector<std::string> entries;
        for (char** entry = environ; *entry; ++entry) {
            const std::string text = *entry;
            const std::string name = text.substr(0, text.find('='));
            if (name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "LUMASIFT_APP_SUPPORT" ||
                name == "XDG_DATA_HOME" || name == "XDG_RUNTIME_DIR" || name == "LUMASIFT_PHOTO_LIBRARY" ||
                name == "QT_QPA_PLATFORM" || name == "LANGUAGE" || name == "LANG" || name == "LC_ALL") {
                continue;
            }
            entries.push_back(text);
        }
        entries.push_back("LUMASIFT_APP_SUPPORT=" + dataRoot.string());
        entries.push_back("XDG_DATA_HOME=" + dataRoot.string());
        entries.push_back("XDG_RUNTIME_DIR=" + runtime_.path().string());
        entries.push_back("LUMASIFT_PHOTO_LIBRARY=" + library.string());
        entries.push_back("QT_QPA_PLATFORM=offscreen");
        entries.push_back("LANGUAGE=en");
        entries.push_back("LANG=C.UTF-8");
        return entries;
    }

    // A headless run to its end, bounded; its standard output (standard error goes to the test's).
    Outcome run(const fs::path& executable, std::vector<std::string> arguments, std::vector<std::string> env,
                const std::string& input = {}) {
        started_.insert(executable.string());
        process::SpawnOptions spawn;
        spawn.executable = executable;
        spawn.arguments = std::move(arguments);
        if (!env.empty()) spawn.environment = std::move(env);
        spawn.stderrMode = process::Stderr::inherit;
        process::RunOptions options;
        options.timeout = kBound;
        const process::RunResult result =
            process::run(spawn, ByteView(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), options);
        return {result.status, std::string(result.output.begin(), result.output.end()), result.timedOut};
    }

    // A window: started, asked to quit with SIGTERM once it handles it, and waited for, all bounded.
    Outcome runWindow(const fs::path& executable, const fs::path& dataRoot, const fs::path& library) {
        started_.insert(executable.string());
        process::SpawnOptions spawn;
        spawn.executable = executable;
        spawn.environment = environment(dataRoot, library);
        spawn.stderrMode = process::Stderr::inherit;
        // SIGKILL only once the bound has passed after the quit request: a window that does not end by then hangs.
        spawn.killGrace = std::chrono::duration_cast<std::chrono::milliseconds>(kBound);
        std::unique_ptr<process::Process> child = process::Process::spawn(spawn);
        Outcome outcome;
        const auto deadline = std::chrono::steady_clock::now() + kBound;
        bool ended = false;
        while (!catchesTermination(child->pid())) {
            if (child->tryWait()) {
                ended = true;
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                outcome.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (!ended) child->terminate();
        const process::Communication communication = child->communicate({}, 1 << 20);
        outcome.status = child->wait();
        outcome.out.assign(communication.output.begin(), communication.output.end());
        return outcome;
    }

    void expectQuitCleanly(const Outcome& outcome, const std::string& what) {
        EXPECT_FALSE(outcome.timedOut) << what << " never handled a quit request";
        EXPECT_TRUE(outcome.status.success()) << what << ": exited " << outcome.status.exited << " code "
                                              << outcome.status.code << " signal " << outcome.status.signal;
        EXPECT_EQ(outcome.out, "") << what;
    }

    void expectEndsWith(const Outcome& outcome, int code, const std::string& what) {
        EXPECT_FALSE(outcome.timedOut) << what << " did not end within the bound";
        EXPECT_TRUE(outcome.status.exited) << what << " ended by signal " << outcome.status.signal;
        EXPECT_EQ(outcome.status.code, code) << what << "\n" << outcome.out;
    }

    const fs::path kLibraryTool = bundled("platform/photos_tool/lumasift-library");
    const fs::path kNoLibrary = "/nonexistent";
    testing::TempFolder temp_;
    testing::TempFolder runtime_;
    fs::path library_;
    int runs_ = 0;
    std::set<std::string> started_;
};

TEST_F(EntryProcessTest, EveryShippedExecutableRunsAsItsOwnProcessAndEnds) {
    // The customer application, without access (the gate) and with it (a composed session that drains).
    {
        const fs::path data = freshDataRoot();
        expectQuitCleanly(runWindow(bundled("Lumasift.app/Contents/MacOS/Lumasift"), data, kNoLibrary),
                          "Lumasift without access");
    }
    {
        const fs::path data = freshDataRoot();
        expectQuitCleanly(runWindow(bundled("Lumasift.app/Contents/MacOS/Lumasift"), data, readableLibrary()),
                          "Lumasift with access");
        // The session's runtime cache is removed at quit.
        for (const std::string& name : names(data / "LumasiftStoreProbe")) {
            EXPECT_NE(name.rfind("Runtime-", 0), 0u) << name << " outlived the quit";
        }
    }
    // The other windows.
    for (const char* window :
         {"Lumasift.app/Contents/MacOS/LumasiftReviewPreview", "LumasiftStoreProbe.app/Contents/MacOS/LumasiftStoreProbe",
          "LumasiftIsolatedQA.app/Contents/MacOS/LumasiftIsolatedQA"}) {
        expectQuitCleanly(runWindow(bundled(window), freshDataRoot(), kNoLibrary), window);
    }
    const fs::path boundedWindow = bundled("LumasiftLocalPhotoTest.app/Contents/MacOS/LumasiftLocalPhotoTest");
    expectQuitCleanly(runWindow(boundedWindow, freshDataRoot(), kNoLibrary), "the bounded window without access");
    expectQuitCleanly(runWindow(boundedWindow, freshDataRoot(), readableLibrary()), "the bounded window with access");

    // The bounded test's permission probe prints the probe summary and reads nothing.
    const fs::path boundedProbe = bundled("LumasiftLocalPhotoTest.app/Contents/MacOS/lumasift-bounded-probe");
    for (const auto& [library, label] :
         {std::pair{kNoLibrary, "notDetermined"}, std::pair{readableLibrary(), "authorized"}}) {
        const fs::path data = freshDataRoot();
        const Outcome probe = run(boundedProbe, {}, environment(data, library));
        expectEndsWith(probe, 0, "lumasift-bounded-probe");
        const json::Json summary = json::parse(probe.out);
        EXPECT_EQ(summary["photosAuthorization"], label);
        EXPECT_EQ(summary["enumerationPerformed"], false);
        EXPECT_EQ(summary["selectionLimit"], 100);
        EXPECT_TRUE(names(data).empty());
    }

    // The counts-only render run: without access it prints the probe summary, makes nothing and ends; with
    // access it reads the library's photos and renders the results screen.
    const fs::path render = bundled("LumasiftLocalPhotoTest.app/Contents/MacOS/lumasift-bounded-render");
    {
        const fs::path data = freshDataRoot();
        const Outcome refused = run(render, {}, environment(data, kNoLibrary));
        expectEndsWith(refused, 0, "lumasift-bounded-render without access");
        EXPECT_EQ(json::parse(refused.out)["permissionRequired"], true) << refused.out;
        EXPECT_TRUE(names(data).empty());
    }
    {
        const fs::path data = freshDataRoot();
        const Outcome rendered = run(render, {}, environment(data, readableLibrary()));
        expectEndsWith(rendered, 0, "lumasift-bounded-render with access");
        const json::Json summary = json::parse(rendered.out);
        EXPECT_EQ(summary["lockedSelectionCount"], 6) << rendered.out;
        EXPECT_EQ(summary["localOriginalsRead"], 6) << rendered.out;
        EXPECT_EQ(summary["photosMutationPerformed"], false);
        const fs::path folder = summary.value("countsOnlyRenderDirectory", std::string());
        EXPECT_EQ(folder.parent_path(), data / "LumasiftStoreProbe" / "BoundedPhotoTest");
        EXPECT_EQ(pngSize(folder / "results.png"), (std::pair<std::uint32_t, std::uint32_t>{1200, 780}));
    }

    // The headless checks: a phase that passes prints its line; an unknown one lists the phases and exits 2.
    const fs::path checks = bundled("Lumasift.app/Contents/MacOS/LumasiftQAChecks");
    {
        const Outcome prepared = run(checks, {"recovery", "prepare"}, environment(freshDataRoot(), kNoLibrary));
        expectEndsWith(prepared, 0, "LumasiftQAChecks recovery prepare");
        EXPECT_FALSE(prepared.out.empty());
        expectEndsWith(run(checks, {"near", "nowhere"}, environment(freshDataRoot(), kNoLibrary)), 2,
                       "LumasiftQAChecks with an unknown phase");
    }
    // The UI check run: its whole run is the UI check run's own test; here it ends at once, printing nothing,
    // when its data root cannot hold its folder.
    {
        const fs::path notAFolder = temp_ / "not-a-folder";
        std::ofstream(notAFolder) << "a file where the data root should be";
        const Outcome refused =
            run(bundled("Lumasift.app/Contents/MacOS/lumasift-ui-check"), {}, environment(notAFolder, kNoLibrary));
        expectEndsWith(refused, 1, "lumasift-ui-check");
        EXPECT_EQ(refused.out, "");
    }

    // The scripting helper prints every item of the library.
    {
        const Outcome listed =
            run(bundled("Lumasift.app/Contents/MacOS/photos-script"),
                {"-l", "JavaScript", "-e",
                 "function run() {\n"
                 "  const items = Application(\"Photos\").mediaItems;\n"
                 "  return JSON.stringify({ids: items.id(), names: items.name(), keywords: items.keywords()});\n"
                 "}"},
                environment(freshDataRoot(), readableLibrary()));
        expectEndsWith(listed, 0, "photos-script");
        EXPECT_EQ(json::parse(listed.out)["ids"].size(), 6u) << listed.out;
    }

    // The engine helper answers a snapshot request of no photos; the store probe's copy passes its
    // perceptual hash self-test.
    {
        const fs::path cache = freshDataRoot();
        const Outcome answered =
            run(bundled("Lumasift.app/Contents/Helpers/LumasiftStoreEngine.app/Contents/MacOS/LumasiftStoreEngine"),
                {"--cache-root", cache.string()}, environment(freshDataRoot(), kNoLibrary),
                R"({"schemaVersion":1,"resources":[],"nearSettings":{"windowSeconds":180,"hammingThreshold":10}})");
        expectEndsWith(answered, 0, "LumasiftStoreEngine");
        EXPECT_EQ(json::parse(answered.out)["resourceCount"], 0) << answered.out;
    }
    {
        std::vector<std::string> env = environment(freshDataRoot(), kNoLibrary);
        env.push_back("LUMASIFT_DATA_DIR=" + freshDataRoot().string());
        const Outcome selfTest =
            run(bundled("LumasiftStoreProbe.app/Contents/Helpers/LumasiftEngine.app/Contents/MacOS/Lumasift"),
                {"--self-test-phash"}, env);
        expectEndsWith(selfTest, 0, "the store probe's engine self-test");
        EXPECT_NE(selfTest.out.find("pass"), std::string::npos) << selfTest.out;
    }

    // The control tool reports the library it made.
    {
        const Outcome status = run(kLibraryTool, {"--library", readableLibrary().string(), "status"}, {});
        expectEndsWith(status, 0, "lumasift-library status");
        EXPECT_NE(status.out.find("authorized"), std::string::npos) << status.out;
    }

    // Every executable of every bundle was started above.
    std::set<std::string> shipped;
    for (const auto& bundle : fs::directory_iterator(kBuild)) {
        if (bundle.path().extension() != ".app") continue;
        // Links are not followed: a bundle that borrows another's helpers ships no executable of its own there.
        for (const auto& entry : fs::recursive_directory_iterator(bundle.path())) {
            if (!entry.is_symlink() && entry.is_regular_file() &&
                (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none) {
                shipped.insert(entry.path().string());
            }
        }
    }
    shipped.insert(kLibraryTool.string());
    EXPECT_EQ(started_, shipped);
}

}  // namespace
}  // namespace lumasift
