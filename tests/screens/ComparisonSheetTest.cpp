// The full-image comparison sheet: the near-duplicate fixture's similar pair fitted and at one point per
// decoded pixel, the pickers that exclude each other's choice, the comparison area in each state of the
// image comparison, and every way of dismissing the sheet resetting the comparison, in English and in
// Thai; and the renders of the sheet in both languages.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QBackingStore>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLayout>
#include <QPushButton>
#include <QScrollArea>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/Screens/ComparisonSheet.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "platform/concurrency/WorkerPool.h"
#include "tests/fixture/FixtureTestSupport.h"
#include "tests/screens/ScreensFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using testing::builtEngine;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::waitFor;

void pressEscape(QWidget& widget) {
    QKeyEvent press(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
    QCoreApplication::sendEvent(&widget, &press);
}

std::vector<std::string> options(QComboBox* picker) {
    std::vector<std::string> texts;
    for (int i = 0; i < picker->count(); ++i) texts.push_back(picker->itemText(i).toStdString());
    return texts;
}

TEST(ComparisonOptionLabel, NamesThePositionCaptionAndWhatTheMetadataKnows) {
    const auto formatter = makeSystemFormatter("en_US", "UTC");
    PreviewMember member;
    member.assetID = "A1";
    member.resourceID = "R1";
    member.byteCount = 2'500'000;
    auto metadata = [](std::vector<std::string> known) {
        PhotoSafetyMetadata m;
        m.knownFields = std::move(known);
        m.favorite = true;
        m.edited = true;
        m.albums = std::vector<std::string>{"one", "two"};
        return m;
    };
    struct Case {
        const char* name;
        std::optional<PhotoSafetyMetadata> metadata;
        const char* english;
        const char* thai;
    };
    const Case cases[] = {
        {"no presentation", std::nullopt, "Item 3 · 2.5 MB", "รูปที่ 3 · 2.5 MB"},
        // Values the metadata does not know are not shown, true as they may be.
        {"nothing known", metadata({}), "Item 3 · 2.5 MB", "รูปที่ 3 · 2.5 MB"},
        {"all known", metadata({"favorite", "edited", "albums", "captureDate"}),
         "Item 3 · 2.5 MB · Favorite · Edited · Albums: 2", "รูปที่ 3 · 2.5 MB · รายการโปรด · แก้ไขแล้ว · อัลบั้ม: 2"},
        {"albums only", metadata({"albums"}), "Item 3 · 2.5 MB · Albums: 2", "รูปที่ 3 · 2.5 MB · อัลบั้ม: 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<std::string, NativePresentation> presentations;
        if (c.metadata) presentations[member.id()].metadata = *c.metadata;
        for (ReviewLanguage language : {ReviewLanguage::english, ReviewLanguage::thai}) {
            const screens::Localizer tr(language, {});
            EXPECT_EQ(screens::comparisonOptionLabel(tr, 3, member, presentations, *formatter).toStdString(),
                      language == ReviewLanguage::thai ? c.thai : c.english);
        }
    }
    // A false favourite or edit is not named either.
    std::map<std::string, NativePresentation> presentations;
    presentations[member.id()].metadata = metadata({"favorite", "edited"});
    presentations[member.id()].metadata.favorite = false;
    presentations[member.id()].metadata.edited = false;
    EXPECT_EQ(screens::comparisonOptionLabel(screens::Localizer(ReviewLanguage::english, {}), 1, member, presentations,
                                             *formatter),
              "Item 1 · 2.5 MB");
}

class ComparisonSheetTest : public testing::LanguageTest {
protected:
    std::string tr(std::string_view english) const { return inLanguage(english, GetParam()); }

    // A window over a ready result of smallReport() (no images to compare).
    screens::ReviewView& scannedWindow() {
        auto model = makeModel(GetParam());
        screens::ReviewView& view = makeView(model);
        scanToEnd(model, view);
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        return view;
    }
    screens::ComparisonSheet& open(screens::ReviewView& view, const PreviewGroup& group) {
        view.showComparison(group);
        EXPECT_TRUE(view.comparisonSheet()->isVisible());
        return *view.comparisonSheet();
    }
    // The area's four states are exclusive: only `which` is shown.
    void expectArea(QWidget& sheet, const char* which) {
        for (const char* part : {"comparison-loading", "comparison-unavailable", "comparison-prompt", "comparison-panes"})
            EXPECT_EQ(shown(sheet, part), std::string_view(part) == which) << part;
    }
};

TEST_P(ComparisonSheetTest, ASheetMadeReadyWhileItsGroupIsOpenOpensWhollyPainted) {
    screens::ReviewView& view = scannedWindow();
    const std::shared_ptr<ReviewModel>& model = view.model();
    const PreviewGroup group = model->report()->allGroups()[1];
    model->navigate(ReviewRoute::group(group.id()));
    // The open group's sheet and its window are made ready on a turn of their own, before any comparison.
    ASSERT_TRUE(waitFor([&] { return view.comparisonSheet() != nullptr; }));
    EXPECT_FALSE(view.comparisonSheet()->isVisible());
    screens::ComparisonSheet& sheet = open(view, group);
    // Its first paint covers the whole window (no pixel stays black, which nothing of the sheet paints on its
    // dark background), and nothing but the sheet's own paints writes to it afterwards.
    const auto pixels = [&] {
        const auto* image = dynamic_cast<const QImage*>(sheet.backingStore()->paintDevice());
        return image && image->size() == sheet.size() ? image->copy() : QImage();
    };
    ASSERT_TRUE(waitFor([&] {
        const QImage image = pixels();
        if (image.isNull()) return false;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                if ((image.pixel(x, y) & 0xffffffu) == 0) return false;
            }
        }
        return true;
    }));
    const QImage painted = pixels();
    sheet.awaitPreparedWindow();
    EXPECT_TRUE(pixels() == painted);
}

// The window's pages are touched on the pool the sheet is given. With that pool's one thread held the touching
// waits in its queue, and the main thread calls it off instead of waiting behind the queue. A main thread that
// waits there anyway is let go by a watch that gives it far longer than calling off takes, and the test fails
// saying why rather than hanging until it is killed.
TEST_P(ComparisonSheetTest, ItsWindowIsMadeReadyOnThePoolItIsGivenAndNeverAwaitedBehindItsQueue) {
    const auto model = makeModel(GetParam());
    std::promise<void> holding;
    std::promise<void> release;
    std::once_flag released;
    const auto letGo = [&] { std::call_once(released, [&] { release.set_value(); }); };
    concurrency::WorkerPool pool(1, "sheet-test");
    struct Release {
        const std::function<void()> letGo;
        ~Release() { letGo(); }  // before the pool joins its thread, whatever the test asserted
    } releaseAtEnd{letGo};
    ASSERT_TRUE(pool.post([&holding, held = release.get_future().share()] {
        holding.set_value();
        held.wait();
    }));
    holding.get_future().wait();
    screens::ComparisonSheet sheet(model, formatter(), pool);

    std::mutex mutex;
    std::condition_variable changed;
    bool returned = false;
    bool overdue = false;
    std::thread watch([&] {
        std::unique_lock lock(mutex);
        if (changed.wait_for(lock, std::chrono::seconds(60), [&] { return returned; })) return;
        overdue = true;
        lock.unlock();
        letGo();  // the held thread ends, the touching runs and the waiting main thread returns
    });
    sheet.prepareWindow(QSize(1200, 780));
    EXPECT_EQ(pool.pendingCount(), 1u);
    sheet.awaitPreparedWindow();
    {
        const std::lock_guard lock(mutex);
        returned = true;
    }
    changed.notify_one();
    watch.join();
    EXPECT_FALSE(overdue) << "the main thread must never wait behind the pool's queue: it waited for the window's "
                             "touching, which it must call off while no pool thread has begun it";
}

TEST_P(ComparisonSheetTest, ThePickersExcludeEachOthersChoiceAndAChoiceLoadsAgain) {
    screens::ReviewView& view = scannedWindow();
    const std::shared_ptr<ReviewModel>& model = view.model();
    const PreviewGroup group = model->report()->allGroups()[1];  // three members of 200 bytes
    ASSERT_EQ(group.members.size(), 3u);
    screens::ComparisonSheet& sheet = open(view, group);
    auto* left = find<QComboBox>(sheet, "comparison-left-image");
    auto* right = find<QComboBox>(sheet, "comparison-right-image");
    const std::string item = GetParam() == ReviewLanguage::thai ? "รูปที่ " : "Item ";
    EXPECT_EQ(text(sheet, "comparison-title"), tr("Compare full images"));
    EXPECT_EQ(text(sheet, "comparison-left-title"), tr("Left image"));
    EXPECT_EQ(left->accessibleName().toStdString(), tr("Left image"));
    EXPECT_EQ(text(sheet, "comparison-right-title"), tr("Right image"));
    EXPECT_EQ(find<QPushButton>(sheet, "comparison-close")->text().toStdString(), tr("Close"));
    EXPECT_EQ(find<QCheckBox>(sheet, "comparison-actual-pixels")->text().toStdString(), tr("100% decoded pixels"));
    EXPECT_EQ(text(sheet, "comparison-note"),
              tr("Fit shows the entire image. Large images are downsampled; 100% refers to decoded pixels. "
                 "Comparison does not verify companion preservation or change your decisions."));

    // The first two members are chosen; each picker leaves out the other's choice.
    EXPECT_EQ(sheet.leftID(), group.members[0].id());
    EXPECT_EQ(sheet.rightID(), group.members[1].id());
    EXPECT_EQ(options(left), (std::vector<std::string>{item + "1 · 200 bytes", item + "3 · 200 bytes"}));
    EXPECT_EQ(options(right), (std::vector<std::string>{item + "2 · 200 bytes", item + "3 · 200 bytes"}));
    EXPECT_EQ(left->currentIndex(), 0);
    EXPECT_EQ(right->currentIndex(), 0);
    // Without live images every load leaves the comparison idle: the prompt.
    expectArea(sheet, "comparison-prompt");
    EXPECT_EQ(text(sheet, "comparison-prompt"), tr("Select two different images to compare."));

    // Choosing the third member on the left asks for the new pair (a refused load resets the comparison,
    // which moves its generation) and takes it out of the right picker.
    const std::uint64_t before = model->imageComparison()->generation();
    left->setCurrentIndex(1);
    EXPECT_EQ(sheet.leftID(), group.members[2].id());
    EXPECT_GT(model->imageComparison()->generation(), before);
    EXPECT_EQ(options(left), (std::vector<std::string>{item + "1 · 200 bytes", item + "3 · 200 bytes"}));
    EXPECT_EQ(options(right), (std::vector<std::string>{item + "1 · 200 bytes", item + "2 · 200 bytes"}));
    EXPECT_EQ(right->currentText().toStdString(), item + "2 · 200 bytes");
    right->setCurrentIndex(0);
    EXPECT_EQ(sheet.rightID(), group.members[0].id());
    EXPECT_EQ(options(left), (std::vector<std::string>{item + "2 · 200 bytes", item + "3 · 200 bytes"}));
    EXPECT_EQ(left->currentText().toStdString(), item + "3 · 200 bytes");

    // The 100 % switch loads nothing.
    const std::uint64_t loaded = model->imageComparison()->generation();
    find<QCheckBox>(sheet, "comparison-actual-pixels")->click();
    EXPECT_TRUE(sheet.actualPixels());
    EXPECT_EQ(model->imageComparison()->generation(), loaded);
}

TEST_P(ComparisonSheetTest, OneVisibleMemberLeavesTheRightPickerEmpty) {
    screens::ReviewView& view = scannedWindow();
    PreviewGroup group = view.model()->report()->allGroups()[0];
    group.members.resize(1);
    screens::ComparisonSheet& sheet = open(view, group);
    auto* left = find<QComboBox>(sheet, "comparison-left-image");
    auto* right = find<QComboBox>(sheet, "comparison-right-image");
    EXPECT_EQ(options(left).size(), 1u);
    EXPECT_EQ(left->currentIndex(), 0);
    EXPECT_EQ(right->count(), 0);
    EXPECT_FALSE(right->isEnabled());
    EXPECT_EQ(sheet.rightID(), "");
    expectArea(sheet, "comparison-prompt");
}

TEST_P(ComparisonSheetTest, ARestoredResultShowsThePromptAndAFailedLoadTheUnavailableText) {
    {
        auto first = makeModel(GetParam());
        scanToEnd(first, makeView(first));
        ASSERT_TRUE(first->savedSnapshot());
        retire(first);
    }
    auto restored = makeModel(GetParam());
    ASSERT_TRUE(restored->restoredResult());
    screens::ReviewView& view = makeView(restored);
    screens::ComparisonSheet& sheet = open(view, restored->report()->allGroups()[0]);
    EXPECT_EQ(restored->imageComparison()->state(), ImageComparisonState::idle);
    expectArea(sheet, "comparison-prompt");

    // What the comparison publishes reaches the open sheet by itself.
    restored->imageComparison()->load(nullptr, {});
    ASSERT_TRUE(waitFor([&] { return shown(sheet, "comparison-unavailable"); }));
    expectArea(sheet, "comparison-unavailable");
    EXPECT_EQ(text(sheet, "comparison-unavailable"),
              tr("Images are unavailable, changed or exceed the comparison limit. Nothing was downloaded."));
}

TEST_P(ComparisonSheetTest, EveryWayOfDismissingResetsTheComparison) {
    enum class Way { closeButton, escape, windowCloseButton, reviewWindowClosed };
    for (Way way : {Way::closeButton, Way::escape, Way::windowCloseButton, Way::reviewWindowClosed}) {
        SCOPED_TRACE(static_cast<int>(way));
        screens::ReviewView& view = scannedWindow();
        const std::shared_ptr<ReviewModel>& model = view.model();
        screens::ComparisonSheet& sheet = open(view, model->report()->allGroups()[0]);
        model->imageComparison()->load(nullptr, {});
        ASSERT_EQ(model->imageComparison()->state(), ImageComparisonState::unavailable);
        switch (way) {
            case Way::closeButton: find<QPushButton>(sheet, "comparison-close")->click(); break;
            case Way::escape: pressEscape(sheet); break;
            case Way::windowCloseButton: sheet.close(); break;
            case Way::reviewWindowClosed: view.close(); break;
        }
        EXPECT_FALSE(sheet.isVisible());
        EXPECT_FALSE(view.comparisonGroup());
        EXPECT_EQ(model->imageComparison()->state(), ImageComparisonState::idle);
    }
}

LUMASIFT_IN_BOTH_LANGUAGES(ComparisonSheetTest);

// The near-duplicate fixture over the real engine and the synthetic catalog: live images to compare.
class FixtureComparisonTest : public testing::LanguageTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(std::filesystem::exists(builtEngine().helperExecutable())) << "the engine is not built";
        ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1);
    }
    void TearDown() override {
        testing::LanguageTest::TearDown();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
    }

    screens::ReviewView& nearDuplicates() {
        auto client = std::make_shared<FixtureScanClient>(support_.path() / "Recovery", builtEngine());
        auto store = std::make_shared<ReviewResultStore>(folder_.path() / "Results", ReviewScope::synthetic);
        ReviewPreferences preferences;
        preferences.language = GetParam();
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(
            lumasift::testing::runEventsUntil, concurrency::TaskContext(executor_), client, store, ReviewScope::synthetic);
        models_.push_back(model);
        model->setScenario(FixtureScenario::nearDuplicates);
        screens::ReviewView& view = makeView(model);
        scanToEnd(model, view);
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        EXPECT_TRUE(model->canCompareFullImages());
        return view;
    }

    testing::TempFolder support_;
};

// The sheet alone, laid out at its ideal size; its layouts and scroll bars settle before it is drawn.
QImage renderSheet(QWidget& sheet) {
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (sheet.layout()) sheet.layout()->activate();
    }
    QImage image(sheet.size(), QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    image.fill(Qt::black);
    sheet.render(&image);
    return image;
}

TEST_P(FixtureComparisonTest, TheSimilarPairShowsFittedAndAtOnePointPerDecodedPixel) {
    screens::ReviewView& view = nearDuplicates();
    const std::shared_ptr<ReviewModel>& model = view.model();
    ASSERT_TRUE(model->report()->similarGroups && model->report()->similarGroups->size() == 1);
    const PreviewGroup similar = model->report()->similarGroups->front();
    ASSERT_EQ(similar.members.size(), 2u);

    view.showComparison(similar);
    screens::ComparisonSheet& sheet = *view.comparisonSheet();
    // The images are decoded off the main thread: the sheet shows the progress meanwhile.
    ASSERT_EQ(model->imageComparison()->state(), ImageComparisonState::loading);
    EXPECT_TRUE(shown(sheet, "comparison-loading"));
    EXPECT_EQ(text(sheet, "comparison-loading-text"), inLanguage("Loading comparison…", GetParam()));
    EXPECT_FALSE(shown(sheet, "comparison-panes"));
    ASSERT_TRUE(waitFor([&] { return shown(sheet, "comparison-panes"); }));
    ASSERT_EQ(model->imageComparison()->state(), ImageComparisonState::ready);
    for (const char* part : {"comparison-loading", "comparison-unavailable", "comparison-prompt"})
        EXPECT_FALSE(shown(sheet, part)) << part;

    // Both members are captured on 2026-01-01 at midnight UTC; asset 1 is a favourite in one album.
    const bool th = GetParam() == ReviewLanguage::thai;
    const std::string date = "Jan 1, 2026, 12:00\u202FAM";
    const std::string plain = th ? "รูปที่ 1 · " + date + " · อัลบั้ม: 0" : "Item 1 · " + date + " · Albums: 0";
    const std::string favourite = th ? "รูปที่ 2 · " + date + " · รายการโปรด · อัลบั้ม: 1"
                                     : "Item 2 · " + date + " · Favorite · Albums: 1";
    const bool favouriteSecond = model->presentations().at(similar.members[1].id()).metadata.favorite == true;
    ASSERT_TRUE(favouriteSecond) << "the fixture lists its favourite second";
    EXPECT_EQ(options(find<QComboBox>(sheet, "comparison-left-image")), std::vector<std::string>{plain});
    EXPECT_EQ(options(find<QComboBox>(sheet, "comparison-right-image")), std::vector<std::string>{favourite});

    // Fit: the image fills its pane; the caption gives the source and the decoded size (128 × 96 painted).
    const QString folder = renderFolder();
    const QString language = QString::fromStdString(std::string(reviewLanguageName(GetParam())));
    ASSERT_TRUE(QDir(folder).mkpath("."));
    for (const char* pane : {"comparison-left-pane", "comparison-right-pane"}) {
        QWidget* side = find(sheet, pane);
        EXPECT_EQ(text(*side, "comparison-image-size"), "128 × 96 → 128 × 96");
        EXPECT_TRUE(shown(*side, "comparison-fit-image"));
        EXPECT_FALSE(shown(*side, "comparison-actual-image"));
    }
    ASSERT_TRUE(renderSheet(sheet).save(folder + "/comparison-fit-" + language + ".png", "PNG"));
    testing::expectNoClippedLabels(sheet);
    QWidget* fitted = find(*find(sheet, "comparison-left-pane"), "comparison-fit-image");
    EXPECT_GT(fitted->width(), 128) << "a fitted image takes the pane's room";

    // 100 %: the same images in scrollers, one point per decoded pixel, without loading again.
    const std::uint64_t generation = model->imageComparison()->generation();
    find<QCheckBox>(sheet, "comparison-actual-pixels")->click();
    EXPECT_EQ(model->imageComparison()->generation(), generation);
    EXPECT_EQ(model->imageComparison()->state(), ImageComparisonState::ready);
    for (const char* pane : {"comparison-left-pane", "comparison-right-pane"}) {
        QWidget* side = find(sheet, pane);
        EXPECT_FALSE(shown(*side, "comparison-fit-image"));
        EXPECT_TRUE(shown(*side, "comparison-actual-image"));
        EXPECT_EQ(find(*side, "comparison-actual-pixels-image")->size(), QSize(128, 96));
    }
    ASSERT_TRUE(renderSheet(sheet).save(folder + "/comparison-actual-" + language + ".png", "PNG"));

    // Escape dismisses; reopening starts again from the first two members, at fit.
    pressEscape(sheet);
    EXPECT_FALSE(view.comparisonGroup());
    EXPECT_EQ(model->imageComparison()->state(), ImageComparisonState::idle);
    EXPECT_TRUE(model->imageComparison()->images().empty());
    view.showComparison(similar);
    EXPECT_FALSE(sheet.actualPixels());
    EXPECT_EQ(sheet.leftID(), similar.members[0].id());
    EXPECT_EQ(sheet.rightID(), similar.members[1].id());
    ASSERT_TRUE(waitFor([&] { return model->imageComparison()->state() == ImageComparisonState::ready; }));
}

// On the smallest window the sheet is no larger than the window and shows every line whole; on a larger
// one it keeps its own size. It follows the window when that is resized while it is open.
TEST_P(FixtureComparisonTest, TheSheetFitsTheWindowItOpensOn) {
    screens::ReviewView& view = nearDuplicates();
    const PreviewGroup similar = view.model()->report()->similarGroups->front();
    const QString folder = renderFolder();
    const QString language = QString::fromStdString(std::string(reviewLanguageName(GetParam())));
    ASSERT_TRUE(QDir(folder).mkpath("."));
    for (const QSize& size : screens::kRenderSizes) {
        SCOPED_TRACE(size.width());
        screens::renderWindow(view, size);
        view.showComparison(similar);
        screens::ComparisonSheet& sheet = *view.comparisonSheet();
        ASSERT_TRUE(waitFor([&] { return shown(sheet, "comparison-panes"); }));
        const QImage image = renderSheet(sheet);
        EXPECT_EQ(sheet.size(), QSize(1000, 700).boundedTo(size));
        testing::expectNoClippedLabels(sheet);
        ASSERT_TRUE(
            image.save(folder + "/comparison-window-" + QString::number(size.width()) + "-" + language + ".png", "PNG"));
        // Made smaller while open, then larger again.
        view.resize(900, 660);
        EXPECT_EQ(sheet.size(), QSize(900, 660));
        view.resize(1200, 780);
        EXPECT_EQ(sheet.size(), QSize(1000, 700));
        pressEscape(sheet);
    }
}

TEST_P(FixtureComparisonTest, ClosingWhileLoadingLeavesTheComparisonIdleWithNoImages) {
    screens::ReviewView& view = nearDuplicates();
    const std::shared_ptr<ReviewModel>& model = view.model();
    view.showComparison(model->report()->similarGroups->front());
    ASSERT_EQ(model->imageComparison()->state(), ImageComparisonState::loading);
    find<QPushButton>(*view.comparisonSheet(), "comparison-close")->click();
    EXPECT_EQ(model->imageComparison()->state(), ImageComparisonState::idle);
    // The cancelled load ends without publishing anything.
    ASSERT_TRUE(waitFor([&] { return model->imageComparison()->worker().done(); }));
    EXPECT_EQ(model->imageComparison()->state(), ImageComparisonState::idle);
    EXPECT_TRUE(model->imageComparison()->images().empty());
}

LUMASIFT_IN_BOTH_LANGUAGES(FixtureComparisonTest);

}  // namespace
}  // namespace lumasift
