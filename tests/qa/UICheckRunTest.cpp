// The review UI check run as CI runs it: its own process, over a fresh data root. A passing run prints one
// pretty summary with exactly the run's keys in sorted order, and leaves in its run folder exactly the
// renders of its screens at their sizes, next to the saved review, journal and result it damaged on purpose
// (the run itself checks that each of them failed closed). A run that cannot even make its folder prints
// nothing and exits 1.
#include <gtest/gtest.h>

#include <stdio.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/CanonicalJson.h"
#include "tests/support/PngSize.h"
#include "tests/support/TempFolder.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;

// The path points into the build folder, so the check must be built before these tests run. Both
// tests assert that the file exists, since popen starts a shell and can succeed even when the
// program is missing.
const fs::path kUICheck = fs::path(LUMASIFT_BUILD_DIR) / "Lumasift.app/Contents/MacOS/lumasift-ui-check";

struct Outcome {
    // Stays -1 when the pipe cannot be opened or the command did not exit normally. Exit codes are
    // never negative, so -1 cannot be mistaken for one.
    int status = -1;
    std::string out;
};

// Runs the check over the data root (English texts, offscreen); its standard output and exit status.
Outcome runCheck(const fs::path& dataRoot, const fs::path& runtime) {
    // The variables are set through env for the child alone, and this process keeps its own
    // environment. The single quotes let paths contain spaces, but a path must not contain a
    // single quote itself. The offscreen platform lets Qt draw without a display.
    const std::string command = "env LUMASIFT_APP_SUPPORT='" + dataRoot.string() + "' XDG_RUNTIME_DIR='" +
                                runtime.string() + "' QT_QPA_PLATFORM=offscreen LANGUAGE=en LANG=C.UTF-8 '" +
                                kUICheck.string() + "'";
    Outcome outcome;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return outcome;
    std::array<char, 4096> buffer{};
    // Reads until fread returns 0, appending just the bytes received, so a short read adds no
    // stale buffer content. Draining the pipe before pclose also keeps the child from blocking on
    // a full pipe while this process waits for it.
    while (const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), pipe))
        outcome.out.append(buffer.data(), read);
    const int status = ::pclose(pipe);
    // pclose returns a wait status, not the exit code, so it has to be decoded: a command that
    // ends with exit(1) gives 1 here.
    outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return outcome;
}

using testing::pngSize;
const auto& contents = testing::fileContents;

TEST(UICheckRunTest, APassingRunPrintsItsSortedSummaryAndLeavesExactlyItsRendersAndTheDamagedStores) {
    ASSERT_TRUE(fs::exists(kUICheck)) << "the UI check is not built";
    // Both folders must outlive the run, because the files are inspected afterwards. The runtime
    // folder is kept apart from the data root, which is later expected to hold nothing but the
    // fixtures folder.
    testing::TempFolder dataRoot;
    testing::TempFolder runtime;
    const Outcome outcome = runCheck(dataRoot.path(), runtime.path());
    ASSERT_EQ(outcome.status, 0) << outcome.out;

    // One JSON text, indented, keys in the order written, ending in one line feed.
    ASSERT_FALSE(outcome.out.empty());
    EXPECT_EQ(outcome.out.back(), '\n');
    EXPECT_NE(outcome.out[outcome.out.size() - 2], '\n');
    // rfind with position 0 matches only at the start of the text, so this one check pins the
    // opening brace, the two-space indent and the first key.
    EXPECT_EQ(outcome.out.rfind("{\n  \"actualLocalDecisionUIPassed\": true,\n", 0), 0u) << outcome.out;
    // The ordered type keeps the keys as they stand in the text. A type that sorts its keys would
    // hide a summary printed in the wrong order.
    const json::OrderedJson summary = json::OrderedJson::parse(outcome.out);
    std::vector<std::string> keys;
    for (const auto& [key, value] : summary.items()) keys.push_back(key);
    // The lists are compared as vectors, so a missing, extra or misplaced key fails. A new summary
    // key has to be entered here at its sorted place.
    const std::vector<std::string> expectedKeys = {"actualLocalDecisionUIPassed",
                                                   "boundedSavedDisplayWithoutPhotosPassed",
                                                   "cancelAndRescanPassed",
                                                   "cancelledRecoveryResumed",
                                                   "companionFixturesPassed",
                                                   "corruptRecoveryRejected",
                                                   "corruptRestoreRejected",
                                                   "doubleClickSaveGuarded",
                                                   "finalizingCancellationPassed",
                                                   "fixtureOnly",
                                                   "largeResourcesChecked",
                                                   "largeSkippedUnavailable",
                                                   "largeSyntheticSelection",
                                                   "navigationPreserved",
                                                   "passed",
                                                   "permissionRequested",
                                                   "photosAccessed",
                                                   "photosMutationPerformed",
                                                   "renderedViews",
                                                   "repeatScanRejected",
                                                   "restoredChoicesReadOnlyUntilExplicitFixtureValidation",
                                                   "savedResultRestorePassed",
                                                   "scenarios",
                                                   "screenshotsDirectory",
                                                   "trustedSnapshotBindingPassed",
                                                   "uiCheckMethod"};
    EXPECT_EQ(keys, expectedKeys);
    EXPECT_EQ(summary["passed"], true);
    EXPECT_EQ(summary["fixtureOnly"], true);
    EXPECT_EQ(summary["permissionRequested"], false);
    EXPECT_EQ(summary["photosAccessed"], false);
    EXPECT_EQ(summary["photosMutationPerformed"], false);
    // The three numbers belong together: 942 checked and 58 skipped make up the 1000 selected.
    EXPECT_EQ(summary["largeSyntheticSelection"], 1000);
    EXPECT_EQ(summary["largeResourcesChecked"], 942);
    EXPECT_EQ(summary["largeSkippedUnavailable"], 58);
    EXPECT_EQ(summary["renderedViews"], 34);
    std::set<std::string> scenarios;
    // Each status must be a string with some text. The exact wording is pinned below for three
    // scenarios only, and the set makes sure that none of the eleven is missing or added.
    for (const auto& [scenario, status] : summary["scenarios"].items()) {
        scenarios.insert(scenario);
        EXPECT_TRUE(status.is_string() && !status.get<std::string>().empty()) << scenario;
    }
    EXPECT_EQ(scenarios, (std::set<std::string>{"changedCache", "cloudOnly", "deniedPermission", "editedPhoto",
                                                "emptyLibrary", "livePhoto", "matches", "missingOriginal", "noMatches",
                                                "rawPhoto", "unavailableResources"}));
    EXPECT_EQ(summary["scenarios"]["matches"], "ready, 3 resources, 1 conservative group");
    EXPECT_EQ(summary["scenarios"]["noMatches"], "Preview ready");
    EXPECT_EQ(summary["scenarios"]["deniedPermission"],
              "Photos access is denied in this fixture. No permission dialog was requested.");

    // The run folder below the data root, with exactly the renders at their sizes.
    const fs::path folder = summary["screenshotsDirectory"].get<std::string>();
    const fs::path fixtures = dataRoot.path() / "LumasiftReviewFixtures";
    EXPECT_EQ(folder.parent_path(), fixtures);
    // regex_match must cover the whole name: the prefix, then uppercase hex digits in groups of 8,
    // 4, 4, 4 and 12. Lowercase digits or a trailing suffix would fail.
    EXPECT_TRUE(std::regex_match(folder.filename().string(),
                                 std::regex("UIQA-[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}")))
        << folder;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> renders;
    // The iterator does not descend, so a PNG in a subfolder is not counted, and entries with
    // other extensions are passed over. Names are stored without the extension, to match the table
    // below.
    for (const auto& entry : fs::directory_iterator(folder)) {
        if (entry.path().extension() == ".png") renders[entry.path().stem().string()] = pngSize(entry.path());
    }
    // Each pair is width, then height, in pixels, as pngSize returns them.
    const std::pair<std::uint32_t, std::uint32_t> window{1200, 780}, minimum{900, 660}, panel{900, 430};
    // The numbers in the names have gaps, so they cannot serve as a count. This table holds 24
    // renders, and the loop below adds the scenario renders.
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> expected = {
        {"01-ready", window},
        {"02-scanning", window},
        {"03-results", window},
        {"04-group", window},
        {"05-group-minimum-window", minimum},
        {"09-cancelled", window},
        {"10-rescanned", window},
        {"11-saved-group", minimum},
        {"12-saved-results", window},
        {"13-saved-no-photos-permission", window},
        {"14-corrupt-saved-review", window},
        {"15-recovery-running", window},
        {"16-recovery-paused", window},
        {"17-recovery-reopened", window},
        {"18-recovery-completed", window},
        {"19-recovery-finalizing-cancelled", window},
        {"20-recovery-corrupt", window},
        {"26-decision-draft", window},
        {"27-decision-saved", window},
        {"31-decision-restored-readonly", window},
        {"32-decision-revalidated-edit", window},
        {"33-decision-corrupt-result-rejected", window},
        {"34-decision-controls-saved", panel},
        {"36-decision-controls-readonly", panel}};
    // These ten share the prefix 08 and the full window size. They are the summary's eleven
    // scenarios without "matches", which has no render of that prefix.
    for (const char* scenario : {"noMatches", "emptyLibrary", "deniedPermission", "cloudOnly", "missingOriginal",
                                 "changedCache", "livePhoto", "rawPhoto", "editedPhoto", "unavailableResources"}) {
        expected["08-" + std::string(scenario)] = window;
    }
    // 24 fixed entries and 10 scenarios give 34, the same number the summary reports as
    // renderedViews. A name entered twice would collapse into one map key and be caught here,
    // before the comparison.
    ASSERT_EQ(expected.size(), 34u);
    // Comparing whole maps finds a missing render, an unexpected one and a wrong size alike.
    EXPECT_EQ(renders, expected);

    // The damaged files stay as the run wrote them.
    EXPECT_EQ(contents(folder / "SavedReviewQA" / "saved-review-v1.json"), "corrupt saved review");
    EXPECT_EQ(contents(folder / "CorruptRecoveryQA" / "synthetic-recovery-v1.json"), "corrupt recovery");
    EXPECT_EQ(contents(folder / "TrustedDecisionUI" / "Results" / "saved-review-v1.json"), "corrupt result after display");
    // Everything stays below the fixtures folder, and no scan or recovery cache outlives its scan.
    for (const auto& entry : fs::directory_iterator(dataRoot.path())) EXPECT_EQ(entry.path(), fixtures);
    // The run folder itself is meant to stay here. Only names that begin with one of the two cache
    // prefixes are refused, which rfind reports as position 0.
    for (const auto& entry : fs::directory_iterator(fixtures)) {
        const std::string name = entry.path().filename().string();
        EXPECT_TRUE(name.rfind("Scan-", 0) != 0 && name.rfind("RecoveryCache-", 0) != 0) << name;
    }
}

TEST(UICheckRunTest, ARunThatCannotMakeItsFolderPrintsNothingAndExitsOne) {
    ASSERT_TRUE(fs::exists(kUICheck)) << "the UI check is not built";
    testing::TempFolder folder;
    testing::TempFolder runtime;
    // A regular file takes the place of the data root, so no folder can be created below it. The
    // runtime folder is a real one, which leaves the data root as the obstacle under test.
    const fs::path notAFolder = folder.path() / "data-root";
    std::ofstream(notAFolder) << "a file where the data root should be";
    const Outcome outcome = runCheck(notAFolder, runtime.path());
    // Exactly 1 is expected, which tells the check's own failure from a shell that could not find
    // the program (127) and from an abnormal end (-1).
    EXPECT_EQ(outcome.status, 1);
    // Only standard output is captured, so a message on standard error would not break this. It
    // does rule out a partial summary that a caller might take for a result.
    EXPECT_EQ(outcome.out, "");
}

}  // namespace
}  // namespace lumasift
