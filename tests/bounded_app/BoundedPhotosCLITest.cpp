// The headless runs: the probe and the counts-only render run without access, with a failing scan and
// with two finished scans, and the printer's sorted, single-line-end output.
#include <QImage>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "Lumasift_Direct/BoundedApp/BoundedPhotosCLI.h"
#include "platform/concurrency/TimerService.h"
#include "tests/bounded_app/BoundedAppFixture.h"

namespace lumasift::testing {
namespace {

using photos::AuthorizationStatus;
using screens::BoundedPhotosCLI;
namespace fs = std::filesystem;

class BoundedPhotosCLITest : public BoundedAppTest {
protected:
    // One render run to its end on the event loop; its printed text.
    std::string renderRun(Run run) {
        std::ostringstream out;
        // The stream is declared before the task and so outlives it; the text is taken only once
        // the task is done and its result has been collected.
        concurrency::MainTask<void> task = BoundedPhotosCLI::renderCountsOnlyUI(
            concurrency::TaskContext(*main_), concurrency::TimerService::shared(), options(run), out);
        EXPECT_TRUE(waitFor([&] { return task.done(); }, 120000));
        task.get();
        return out.str();
    }
    std::vector<fs::path> renderFolders() const {
        std::vector<fs::path> found;
        // A run without access creates no test directory, and iterating over a missing folder
        // would throw, so that case counts as no renders.
        if (!fs::exists(testDirectory())) return found;
        for (const auto& entry : fs::directory_iterator(testDirectory())) {
            // Searching backwards from position 0 is a prefix test: a name that merely contains
            // "CountOnlyUI-" further on does not match.
            if (entry.path().filename().string().rfind("CountOnlyUI-", 0) == 0) found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(BoundedPhotosCLITest, ThePrinterSortsKeysAtEveryLevelAndEndsWithOneLineEnd) {
    std::ostringstream out;
    // Both levels are given in reverse order, b before a and z before y, so the expected text can
    // only come from sorting at each level. Nested levels are indented by two spaces.
    BoundedPhotosCLI::printJSON({{"b", 1}, {"a", {{"z", 1}, {"y", 2}}}}, out);
    EXPECT_EQ(out.str(), "{\n  \"a\": {\n    \"y\": 2,\n    \"z\": 1\n  },\n  \"b\": 1\n}\n");
}

TEST_F(BoundedPhotosCLITest, WithoutAccessBothRunsPrintOnlyTheProbeSummaryAndTouchNothing) {
    editor_.setAuthorization(AuthorizationStatus::denied);
    std::ostringstream probe;
    BoundedPhotosCLI::printProbeSummary(options(), probe);
    const std::string rendered = renderRun(Run::report);
    // The render run must print exactly the probe's bytes when access is denied, so the two
    // outputs cannot drift apart.
    EXPECT_EQ(rendered, probe.str());
    const json::Json printed = json::parse(rendered);
    // The exact number of keys catches a key added to the summary as well as one lost.
    EXPECT_EQ(printed.size(), 12u);
    EXPECT_EQ(printed["photosAuthorization"], "denied");
    EXPECT_EQ(printed["permissionRequired"], true);
    EXPECT_EQ(printed["appIdentity"], "unknown");
    EXPECT_FALSE(fs::exists(testDirectory()));
    // Neither run may change the permission as a side effect.
    EXPECT_EQ(editor_.authorization(), AuthorizationStatus::denied);
}

TEST_F(BoundedPhotosCLITest, AFailedScanPrintsItsStatusAndRendersNothing) {
    editor_.setAuthorization(AuthorizationStatus::authorized);
    // The scripted failure is thrown before the run publishes its summary, so no counts can
    // appear. The whole object is compared, which also rules out a render directory key.
    const json::Json printed = json::parse(renderRun(Run::failure));
    // The summary the run left (empty here) with the three failure keys.
    EXPECT_EQ(printed,
              (json::Json{{"completed", false},
                          {"photosMutationPerformed", false},
                          {"status", "The engine rejected an incomplete or changed snapshot. Keep both and scan again."}}))
        << printed.dump();
    EXPECT_TRUE(renderFolders().empty());
}

TEST_F(BoundedPhotosCLITest, EveryFinishedRunRendersTheResultsIntoAFolderOfItsOwn) {
    editor_.setAuthorization(AuthorizationStatus::authorized);
    std::vector<std::string> directories;
    // Two runs share one test directory; the second must neither reuse nor remove the folder of
    // the first.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        const std::string text = renderRun(Run::report);
        // Fatal, because the check after it reads the character before the last one. Together they
        // demand exactly one line end.
        ASSERT_EQ(text.back(), '\n');
        EXPECT_NE(text[text.size() - 2], '\n');
        json::Json printed = json::parse(text);
        // A missing key reads as null here, so this stops with the printed text before the
        // conversion to a string would throw.
        ASSERT_TRUE(printed["countsOnlyRenderDirectory"].is_string()) << text;
        directories.push_back(printed["countsOnlyRenderDirectory"].get<std::string>());
        EXPECT_EQ(printed["renderHasImageContents"], false);
        // Once the two render keys are taken out, the rest must equal the published summary, which
        // shows that rendering adds those two keys and alters no count.
        printed.erase("countsOnlyRenderDirectory");
        printed.erase("renderHasImageContents");
        EXPECT_EQ(printed, smallRunSummary());
        const fs::path png = fs::path(directories.back()) / "results.png";
        const QImage image(QString::fromStdString(png.string()), "PNG");
        ASSERT_FALSE(image.isNull());
        EXPECT_EQ(image.size(), QSize(1200, 780));
        EXPECT_EQ(fs::path(directories.back()).parent_path(), testDirectory());
        // Setting the variable to a folder keeps the picture for viewing by eye. Both passes write
        // the same name, so the second one's picture remains.
        if (const char* keep = std::getenv("LUMASIFT_KEEP_RENDERS")) {
            image.save(QString::fromUtf8(keep) + QStringLiteral("/bounded-results.png"));
        }
    }
    EXPECT_NE(directories[0], directories[1]);
    EXPECT_EQ(renderFolders().size(), 2u);
    // The model saved its review before the run ended.
    EXPECT_TRUE(fs::exists(testDirectory() / "ReviewState" / "saved-review-v1.json"));
}

}  // namespace
}  // namespace lumasift::testing
