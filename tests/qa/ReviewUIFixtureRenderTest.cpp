// The checks' renderer: a PNG of the asked size named after the screen, an existing file replaced, a
// missing folder failing with the file system's error, and the decision panel drawn alone only for an
// exact-copy group the route opens.
#include <gtest/gtest.h>

#include <QImage>

#include <cerrno>
#include <fstream>
#include <system_error>

#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift {
namespace {

using qa::ReviewUIFixtureChecks;

// Each render goes to disk and is read back through QImage, so the tests judge the decoded file
// and not what the renderer reports.
class ReviewUIFixtureRenderTest : public testing::ScreensTest {
protected:
    // A ready, bound review of the small report: exact groups '1' and '2', similar group '3'.
    std::shared_ptr<ReviewModel> readyModel() {
        auto model = makeModel(ReviewLanguage::english, true);
        EXPECT_TRUE(model->startScan());
        // A ready phase alone is not enough, because the result may still be in preparation. A
        // timeout is only recorded here and the model is returned anyway, so later failures in the
        // caller can stem from this wait.
        EXPECT_TRUE(testing::waitFor(
            [&] { return model->phase() == ReviewPhase::ready() && !model->resultPreparationInProgress(); }));
        return model;
    }
    // The defaults give a whole window of 1200 by 780, while english(900, 430, true) asks for the
    // decision panel alone at 900 by 430. The language is fixed in the options, so the texts do
    // not depend on the machine's settings.
    static ReviewUIFixtureChecks::RenderOptions english(int width = 1200, int height = 780, bool panel = false) {
        ReviewUIFixtureChecks::RenderOptions options;
        options.width = width;
        options.height = height;
        options.decisionPanelOnly = panel;
        options.preferredLanguages = std::vector<std::string>{"en-US"};
        return options;
    }
};

TEST_F(ReviewUIFixtureRenderTest, ARenderIntoAMissingFolderFailsWithTheFileSystemErrorAndWritesNothing) {
    auto model = makeModel();
    const std::filesystem::path missing = folder_.path() / "missing";
    try {
        // FAIL returns from the test, so the check after the catch runs only once a system_error
        // was caught. An exception of another type escapes and fails the test.
        ReviewUIFixtureChecks::render(model, "01-ready", missing, english());
        FAIL() << "the render wrote into a missing folder";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
    }
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(ReviewUIFixtureRenderTest, ARenderReplacesAFileOfItsNameWithAPngOfTheAskedSize) {
    auto model = readyModel();
    // The panel-only render needs an exact group on the route, and group '1' is one.
    model->navigate(ReviewRoute::group(testing::hex64('1')));
    const std::filesystem::path png = folder_.path() / "34-decision-controls-saved.png";
    // The temporary stream closes at the end of this statement, so the old bytes are on disk
    // before the render starts.
    std::ofstream(png) << "an older file";
    ReviewUIFixtureChecks::render(model, "34-decision-controls-saved", folder_.path(), english(900, 430, true));
    QImage panel(QString::fromStdString(png.string()), "PNG");
    ASSERT_FALSE(panel.isNull());
    EXPECT_EQ(panel.size(), QSize(900, 430));

    // The route still shows group '1', but without the panel flag the whole window is drawn.
    ReviewUIFixtureChecks::render(model, "05-group-minimum-window", folder_.path(), english(900, 660));
    QImage window(QString::fromStdString((folder_.path() / "05-group-minimum-window.png").string()), "PNG");
    EXPECT_EQ(window.size(), QSize(900, 660));
}

TEST_F(ReviewUIFixtureRenderTest, OnlyAnExactGroupOnTheRouteIsDrawnAsItsDecisionPanelAlone) {
    auto empty = makeModel();
    EXPECT_FALSE(ReviewUIFixtureChecks::decisionPanelGroup(*empty));  // no report

    auto model = readyModel();
    struct Case {
        ReviewRoute route;
        std::optional<std::string> panelGroup;
    };
    const Case cases[] = {
        {ReviewRoute::group(testing::hex64('2')), testing::hex64('2')},
        {ReviewRoute::group(testing::hex64('3')), std::nullopt},  // a similar group
        {ReviewRoute::results(), std::nullopt},
        {ReviewRoute::scan(), std::nullopt},
    };
    for (const Case& c : cases) {
        model->navigate(c.route);
        // Three of the four cases expect no panel, so a refused navigation could pass unnoticed.
        // This stops the test unless the model really took the route.
        ASSERT_EQ(model->route(), c.route);
        const std::optional<PreviewGroup> group = ReviewUIFixtureChecks::decisionPanelGroup(*model);
        // The group is reduced to its optional id, so one comparison covers both a missing group
        // and a wrong one.
        EXPECT_EQ(group ? std::optional<std::string>(group->sha256) : std::nullopt, c.panelGroup)
            << static_cast<int>(c.route.kind()) << " " << c.route.groupID();
    }
}

}  // namespace
}  // namespace lumasift
