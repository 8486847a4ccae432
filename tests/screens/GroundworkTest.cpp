// The Qt groundwork under every review screen: the main executor on the event loop, the bridge that turns a
// model's announcements into one refresh, the theme, the painted symbols and the wrapping label.
#include <gtest/gtest.h>

#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QThread>

#include <atomic>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "Lumasift_Direct/Screens/FieldLabels.h"
#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift {
namespace {

using testing::offscreenApplication;
using testing::waitFor;

TEST(QtMainExecutorTest, JobsPostedFromAWorkerRunOnTheMainThreadInOrder) {
    offscreenApplication();
    screens::QtMainExecutor executor;
    EXPECT_TRUE(executor.isMainThread());
    std::vector<int> order;
    std::atomic<bool> workerSawMain{true};
    std::thread worker([&] {
        workerSawMain = executor.isMainThread();
        for (int i = 0; i < 5; ++i) {
            executor.post([&order, &executor, i] {
                EXPECT_TRUE(executor.isMainThread());
                EXPECT_EQ(QThread::currentThread(), QCoreApplication::instance()->thread());
                order.push_back(i);
            });
        }
    });
    worker.join();
    EXPECT_FALSE(workerSawMain);
    EXPECT_TRUE(order.empty());  // never inline
    ASSERT_TRUE(waitFor([&] { return order.size() == 5; }));
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(QtMainExecutorTest, DestroyingTheExecutorDestroysQueuedJobsUnrun) {
    offscreenApplication();
    auto token = std::make_shared<int>(0);
    bool ran = false;
    {
        screens::QtMainExecutor executor;
        executor.post([token, &ran] { ran = true; });
        EXPECT_EQ(token.use_count(), 2);
    }
    EXPECT_EQ(token.use_count(), 1);
    QCoreApplication::processEvents();
    EXPECT_FALSE(ran);
}

// An exception out of a job (a task's programming error that nobody awaited, say) has no handler above the
// event loop: the run ends there, with the fault on standard error.
TEST(QtMainExecutorDeathTest, AJobThatThrowsEndsTheRun) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            offscreenApplication();
            screens::QtMainExecutor executor;
            executor.post([] { throw std::logic_error("broken precondition"); });
            QCoreApplication::processEvents();
        },
        "broken precondition");
}

TEST(ModelBridgeTest, ABurstOfAnnouncementsGivesOneRefreshOnTheNextLoopTurn) {
    offscreenApplication();
    ChangeSignal signal;
    int refreshes = 0;
    screens::ModelBridge bridge(signal, [&] { ++refreshes; });
    signal.notify();
    signal.notify();
    signal.notify();
    EXPECT_EQ(refreshes, 0);
    EXPECT_TRUE(bridge.refreshPending());
    ASSERT_TRUE(waitFor([&] { return !bridge.refreshPending(); }));
    EXPECT_EQ(refreshes, 1);

    // A render refreshes at once and drops the scheduled refresh.
    signal.notify();
    bridge.refreshNow();
    EXPECT_EQ(refreshes, 2);
    EXPECT_FALSE(bridge.refreshPending());
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 2);
}

TEST(ModelBridgeTest, ADestroyedBridgeNeitherListensNorRefreshes) {
    offscreenApplication();
    ChangeSignal signal;
    int refreshes = 0;
    {
        screens::ModelBridge bridge(signal, [&] { ++refreshes; });
        signal.notify();
    }
    signal.notify();
    QCoreApplication::processEvents();
    EXPECT_EQ(refreshes, 0);
}

TEST(ThemeTest, EveryRoleOfEveryGroupHasItsOwnColour) {
    const QPalette palette = screens::reviewPalette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        for (int role = 0; role < QPalette::NColorRoles; ++role) {
            EXPECT_TRUE(palette.isBrushSet(group, static_cast<QPalette::ColorRole>(role))) << group << " " << role;
        }
    }
    // Text stands out from the window in every group.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Disabled}) {
        EXPECT_NE(palette.color(group, QPalette::WindowText), palette.color(group, QPalette::Window));
    }
}

TEST(ThemeTest, TheReviewColoursAreTheFourOfThePalette) {
    // sRGB components times 255, rounded: 0.082 -> 21, 0.184 -> 47, 0.969 -> 247 and so on.
    struct Case {
        screens::SemanticColor which;
        int red, green, blue;
    };
    for (const Case& c :
         {Case{screens::SemanticColor::background, 21, 25, 24}, Case{screens::SemanticColor::panel, 34, 40, 38},
          Case{screens::SemanticColor::accent, 47, 202, 189}, Case{screens::SemanticColor::warning, 247, 189, 98}}) {
        const QColor colour = screens::color(c.which);
        EXPECT_EQ(colour.red(), c.red);
        EXPECT_EQ(colour.green(), c.green);
        EXPECT_EQ(colour.blue(), c.blue);
        EXPECT_EQ(colour.alpha(), 255);
    }
    EXPECT_EQ(screens::reviewPalette().color(QPalette::Window), screens::color(screens::SemanticColor::background));
    EXPECT_EQ(screens::reviewPalette().color(QPalette::Highlight), screens::color(screens::SemanticColor::accent));
}

TEST(ThemeTest, TitlesAreLargerThanHeadlinesAndHeadlinesLargerThanBodyText) {
    offscreenApplication();
    using screens::TextStyle;
    EXPECT_GT(screens::textFont(TextStyle::largeTitle).pixelSize(), screens::textFont(TextStyle::title2).pixelSize());
    EXPECT_GT(screens::textFont(TextStyle::title2).pixelSize(), screens::textFont(TextStyle::headline).pixelSize());
    EXPECT_GT(screens::textFont(TextStyle::headline).pixelSize(), screens::textFont(TextStyle::body).pixelSize());
}

TEST(SymbolsTest, ASymbolViewKeepsItsNameAndDrawsInk) {
    offscreenApplication();
    for (const char* name :
         {"square.stack.3d.up.fill", "viewfinder", "square.grid.2x2", "flask", "exclamationmark.triangle", "info.circle",
          "checkmark.circle", "stop.circle", "checkmark.shield"}) {
        ASSERT_TRUE(screens::isKnownSymbol(name)) << name;
        screens::SymbolView view(name, Qt::white, 24);
        EXPECT_EQ(view.property(screens::kSymbolProperty).toString(), name);
        QImage image(24, 24, QImage::Format_ARGB32_Premultiplied);
        image.fill(Qt::transparent);
        view.render(&image);
        int ink = 0;
        for (int y = 0; y < 24; ++y)
            for (int x = 0; x < 24; ++x) ink += qAlpha(image.pixel(x, y)) > 0;
        EXPECT_GT(ink, 20) << name;
    }
    screens::SymbolView view("info.circle", Qt::white, 16);
    view.setSymbol("stop.circle");
    EXPECT_EQ(view.property(screens::kSymbolProperty).toString(), "stop.circle");
    EXPECT_FALSE(screens::isKnownSymbol("trash"));
}

// A card taller and wider than a few rows paints what its rounded outline, filled and stroked at once, would
// paint, every row of it, also when only a part of it is painted again.
TEST(PanelCardTest, ItPaintsItsRoundedOutlineWhole) {
    offscreenApplication();
    for (const bool stroke : {true, false}) {
        SCOPED_TRACE(stroke ? "stroked" : "filled only");
        screens::PanelCard::Look look;
        look.stroke = stroke;
        screens::PanelCard card(look);
        card.resize(331, 203);
        const QColor behind(21, 25, 24);
        QImage expected(card.size(), QImage::Format_RGB32);
        expected.fill(behind);
        {
            QPainter painter(&expected);
            painter.setRenderHint(QPainter::Antialiasing);
            QPainterPath path;
            path.addRoundedRect(QRectF(0.5, 0.5, 330, 202), look.radius, look.radius);
            painter.fillPath(path, screens::color(screens::SemanticColor::panel));
            if (stroke) {
                painter.setPen(QPen(screens::color(screens::SemanticColor::cardStroke), 1));
                painter.drawPath(path);
            }
        }
        QImage painted(card.size(), QImage::Format_RGB32);
        painted.fill(behind);
        card.render(&painted, QPoint(), QRegion(), QWidget::DrawChildren);
        EXPECT_TRUE(painted == expected);
        // Rows 50 to 149 alone, and nothing above or below them.
        painted.fill(behind);
        card.render(&painted, QPoint(0, 50), QRegion(0, 50, 331, 100), QWidget::DrawChildren);
        EXPECT_TRUE(painted.copy(0, 50, 331, 100) == expected.copy(0, 50, 331, 100));
        EXPECT_EQ(painted.pixel(165, 49), behind.rgb());
        EXPECT_EQ(painted.pixel(165, 150), behind.rgb());
        EXPECT_NE(expected.pixel(165, 49), behind.rgb());
    }
}

// Whichever of its titles it shows, a steady button asks for the size a plain button needs for the largest of
// them, in both dimensions (Thai's stacked marks may be taller than Latin text); new titles resize it.
TEST(SteadyButtonTest, ItIsAsLargeAsItsLargestTitleWhicheverItShows) {
    offscreenApplication();
    const auto plain = [](const QString& title) { return QPushButton(title).sizeHint(); };
    const QStringList titles{"Go", "Send prepared selection", QString::fromUtf8("กำลังบันทึก…")};
    QSize largest;
    for (const QString& title : titles) largest = largest.expandedTo(plain(title));
    ASSERT_GT(largest.width(), plain("Go").width());
    screens::SteadyButton button;
    button.reserveTitles(titles);
    for (const QString& title : titles) {
        button.setText(title);
        EXPECT_EQ(button.sizeHint(), largest) << title.toStdString();
    }
    button.reserveTitles({"Go", "Went"});
    button.setText("Go");
    EXPECT_EQ(button.sizeHint(), plain("Go").expandedTo(plain("Went")));
}

// A wrapping label keeps the heights it measured, but each change of what it is laid out with is measured
// anew: after every change it is as tall at each width as a plain label set up the same way.
TEST(WrappingLabelTest, ItsHeightFollowsEveryChangeOfWhatItIsLaidOutWith) {
    offscreenApplication();
    const QFont font = screens::textFont(13);
    QLabel* kept = screens::wrappingLabel(font, Qt::black);
    const std::unique_ptr<QLabel> keptOwner(kept);
    const auto plain = std::make_unique<QLabel>();
    screens::wrappingLabel(plain.get(), font, Qt::black);
    const QString longer =
        "Save Review later, then save the member and keeper selection. Then choose a review "
        "album, prepare and send.";
    const std::vector<std::pair<std::string, std::function<void(QLabel&)>>> changes{
        {"a short text", [](QLabel& label) { label.setText("Saved"); }},
        {"a longer text", [&](QLabel& label) { label.setText(longer); }},
        {"a larger font", [](QLabel& label) { label.setFont(screens::textFont(24)); }},
        {"a margin", [](QLabel& label) { label.setMargin(9); }},
        {"an indent", [](QLabel& label) { label.setIndent(40); }},
        {"contents margins", [](QLabel& label) { label.setContentsMargins(0, 12, 30, 5); }},
        {"a frame",
         [](QLabel& label) {
             label.setFrameStyle(QFrame::Box | QFrame::Plain);
             label.setLineWidth(6);
         }},
        {"Thai text", [](QLabel& label) { label.setText(QString::fromStdString(testing::thai("Review results"))); }},
        {"no wrap", [](QLabel& label) { label.setWordWrap(false); }},
        {"wrapped again", [](QLabel& label) { label.setWordWrap(true); }},
        {"the first text again", [](QLabel& label) { label.setText("Saved"); }},
    };
    for (const auto& [name, change] : changes) {
        change(*kept);
        change(*plain);
        // Each width is asked twice, so a height kept from before the change would be served.
        for (int pass = 0; pass < 2; ++pass) {
            for (const int width : {60, 180, 420}) {
                EXPECT_EQ(kept->heightForWidth(width), plain->heightForWidth(width)) << name << " at " << width;
            }
        }
    }
}

}  // namespace
}  // namespace lumasift

TEST(FieldLabelsTest, KeysMapToTheirLabelsAndUnknownKeysFallBack) {
    using lumasift::screens::metadataFieldLabel;
    using lumasift::screens::observedKindLabel;
    using lumasift::screens::skipReasonLabel;
    EXPECT_EQ(metadataFieldLabel("live_photo_companion_resources"), "Live Photo video");
    EXPECT_EQ(metadataFieldLabel("adjustment_resources"), "Edit history");
    EXPECT_EQ(metadataFieldLabel("captureDate"), "Capture date");
    EXPECT_EQ(metadataFieldLabel("someNewField"), "someNewField");
    EXPECT_EQ(skipReasonLabel("resource_budget"), "local resource size limit");
    EXPECT_EQ(skipReasonLabel("nonlocal_network_required"), "original requires a download (disabled)");
    EXPECT_EQ(skipReasonLabel("resource_unavailable"), "resource unavailable");
    EXPECT_EQ(skipReasonLabel("anything_else"), "resource unavailable");
    EXPECT_EQ(observedKindLabel("rawAssets"), "RAW assets");
    EXPECT_EQ(observedKindLabel("images"), "images");
}
