// The results overview over a real review model: the summary tiles, the empty state of each context, the
// decision index with its filter, the pager of a whole-library result with its cards kept across pages,
// the group cards with their thumbnails and captions, in English and in Thai; the thumbnail cache and the
// caption's date parsing; and the thumbnails of the near-duplicate fixture scanned by the real engine,
// rendered in both languages.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <set>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/Screens/MemberCards.h"
#include "Lumasift_Direct/Screens/ResultsOverview.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "tests/screens/ScreensFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using screens::MemberThumbnail;
using screens::ReviewContext;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::waitFor;
using L = ReviewLocalization;

// count exact groups of `members` members each (the first of them has `firstMembers`); member m of a group
// has 100 × m bytes. Group g has the id of 64 hex digits spelling g + 1.
PreviewReport groupsReport(int count, int members, int firstMembers) {
    PreviewReport report;
    report.resourceCount = 41;
    report.assetCount = 39;
    for (int g = 0; g < count; ++g) {
        PreviewGroup group;
        char id[65];
        std::snprintf(id, sizeof id, "%064x", g + 1);
        group.sha256 = id;
        group.matchScope = std::string(kExactMatchScope);
        group.decision = {"unknown", false, "keep_both"};
        for (int m = 1; m <= (g == 0 ? firstMembers : members); ++m) {
            const std::string suffix = std::to_string(g) + "-" + std::to_string(m);
            group.members.push_back(testing::exactMember("A" + suffix, "R" + suffix, 100 * m));
        }
        report.exactResourceGroups.push_back(group);
    }
    return report;
}

std::string groupID(int g) {
    char id[65];
    std::snprintf(id, sizeof id, "%064x", g + 1);
    return id;
}

std::vector<QWidget*> shownCards(QWidget& root) {
    std::vector<QWidget*> cards;
    for (QWidget* card : root.findChildren<QWidget*>("group-card")) {
        if (card->isVisibleTo(&root)) cards.push_back(card);
    }
    // In the order they stand on screen.
    std::sort(cards.begin(), cards.end(), [](QWidget* a, QWidget* b) { return a->y() < b->y(); });
    return cards;
}

std::vector<std::string> cardIDs(const std::vector<QWidget*>& cards) {
    std::vector<std::string> ids;
    for (QWidget* card : cards) ids.push_back(card->property("group-id").toString().toStdString());
    return ids;
}

// The full caption (the label shows it elided when it is too long).
std::string caption(MemberThumbnail* thumbnail) { return thumbnail->caption()->toolTip().toStdString(); }

// Asks first whether an image shows: that decodes the thumbnail if it was not painted yet.
bool showsPlaceholder(MemberThumbnail* thumbnail) {
    if (thumbnail->showsImage()) return false;
    auto* symbol = thumbnail->findChild<screens::SymbolView*>();
    return symbol && symbol->symbol() == "photo" && symbol->isVisibleTo(thumbnail);
}

std::vector<MemberThumbnail*> shownThumbnails(QWidget& card) {
    std::vector<MemberThumbnail*> shown;
    for (MemberThumbnail* thumbnail : card.findChildren<MemberThumbnail*>()) {
        if (thumbnail->isVisibleTo(&card)) shown.push_back(thumbnail);
    }
    return shown;
}

Bytes pngOf(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(encoded.begin(), encoded.end());
}

NativePresentation presentationOf(Bytes png, std::optional<std::string> captureDate) {
    NativePresentation presentation;
    presentation.png = std::move(png);
    presentation.metadata.captureDate = std::move(captureDate);
    return presentation;
}

// Renders the window in both sizes, scrolled to the overview's title, into the run's folder.
void renderOverview(screens::ReviewView& view, const QString& into, const std::string& name, ReviewLanguage language) {
    auto* scroll = find<QScrollArea>(view, "content-scroll");
    QWidget* overview = find(view, "results-overview");
    ASSERT_TRUE(scroll && overview);
    const QDir folder(into);
    ASSERT_TRUE(folder.mkpath("."));
    for (const QSize& size : screens::kRenderSizes) {
        screens::renderWindow(view, size);
        scroll->verticalScrollBar()->setValue(overview->mapTo(scroll->widget(), QPoint(0, 0)).y());
        const QImage image = screens::renderWindow(view, size);
        EXPECT_TRUE(image.save(
            folder.filePath(QString("%1-%2-%3x%4.png")
                                .arg(QString::fromStdString(name), QString::fromUtf8(reviewLanguageName(language).data()))
                                .arg(size.width())
                                .arg(size.height()))));
    }
}

class ResultsOverviewTest : public testing::LanguageTest {
protected:
    // A model of the whole-library scope over the scripted client: results are paged.
    std::shared_ptr<ReviewModel> makeLibraryModel(ReviewLanguage language) {
        auto store = std::make_shared<ReviewResultStore>(folder_.path() / "LibraryResults", ReviewScope::photosLibrary);
        ReviewPreferences preferences;
        preferences.language = language;
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(lumasift::testing::runEventsUntil,
                                                        concurrency::TaskContext(executor_), client_, store,
                                                        ReviewScope::photosLibrary);
        models_.push_back(model);
        return model;
    }

    void openResults(const std::shared_ptr<ReviewModel>& model, screens::ReviewView& view) {
        scanToEnd(model, view);
        ASSERT_EQ(model->phase(), ReviewPhase::ready());
        model->navigate(ReviewRoute::results());
        view.refreshNow();
        ASSERT_TRUE(shown(view, "results-overview"));
    }
};

TEST_P(ResultsOverviewTest, TheTilesAndCardsSummariseTheResult) {
    const ReviewLanguage language = GetParam();
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };
    client_->report = groupsReport(3, 2, 5);
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model);
    openResults(model, view);

    EXPECT_EQ(text(view, "results-title"), tr("Review results"));
    EXPECT_FALSE(shown(view, "preparing-results"));
    struct Tile {
        const char* name;
        const char* value;
        const char* label;
    };
    for (const Tile& tile :
         {Tile{"resources-checked", "41", "Resources checked"}, Tile{"assets-checked", "39", "Assets checked"},
          Tile{"exact-resource-groups", "3", "Exact resource groups"},
          Tile{"similar-moment-groups", "0", "Similar Moment groups"}}) {
        QWidget* card = find(view, tile.name);
        ASSERT_TRUE(card);
        EXPECT_EQ(text(*card, "summary-tile-value"), tile.value) << tile.name;
        EXPECT_EQ(text(*card, "summary-tile-label"), tr(tile.label)) << tile.name;
    }
    EXPECT_EQ(text(view, "match-scope-note"),
              tr("Match scope: original resource bytes · Complete asset duplicates unverified"));
    // Without a decision index no filter is offered; one page needs no pager; groups exist, so no empty state.
    for (const char* absent : {"decision-index-counts", "decision-index-filter", "restored-result-note",
                               "no-matching-groups", "group-pager", "results-empty-state"}) {
        EXPECT_FALSE(shown(view, absent)) << absent;
    }

    const std::vector<QWidget*> cards = shownCards(view);
    ASSERT_EQ(cardIDs(cards), (std::vector<std::string>{groupID(0), groupID(1), groupID(2)}));
    EXPECT_EQ(text(*cards[0], "group-card-title"), tr(L::compose("{0} matching resources", {"5"})));
    EXPECT_EQ(text(*cards[1], "group-card-title"), tr(L::compose("{0} matching resources", {"2"})));
    EXPECT_EQ(text(*cards[1], "group-card-tag"), tr("Keep both"));
    EXPECT_EQ(text(*cards[1], "group-card-note"), tr("Review metadata and resource evidence before saving."));
    // Outside the whole-library scope every member has a thumbnail; without presentations each shows the
    // placeholder symbol and the byte count.
    const std::vector<MemberThumbnail*> thumbnails = shownThumbnails(*cards[0]);
    ASSERT_EQ(thumbnails.size(), 5u);
    for (std::size_t m = 0; m < thumbnails.size(); ++m) {
        const std::string bytes = std::to_string(100 * (m + 1)) + " bytes";
        EXPECT_TRUE(showsPlaceholder(thumbnails[m]));
        EXPECT_EQ(caption(thumbnails[m]), bytes);
        EXPECT_EQ(thumbnails[m]->accessibleName().toStdString(), tr(L::compose("Resource slot {0}", {bytes})));
    }

    auto* open = find<QPushButton>(*cards[2], "review-group");
    EXPECT_EQ(open->text().toStdString(), tr("Review group"));
    open->click();
    EXPECT_EQ(model->route(), ReviewRoute::group(groupID(2)));
}

TEST_P(ResultsOverviewTest, TheTilesAndCardsShowTheirTextsWholeAtEveryWindowSize) {
    client_->report = groupsReport(3, 2, 5);
    auto model = makeModel(GetParam());
    screens::ReviewView& view = makeView(model);
    openResults(model, view);
    for (const QSize& size : screens::kRenderSizes) {
        screens::renderWindow(view, size);
        SCOPED_TRACE(size.width());
        testing::expectNoClippedLabels(*find(view, "results-overview"));
    }
}

TEST_P(ResultsOverviewTest, TheEmptyStateIsChosenByResourceCountThenContext) {
    const ReviewLanguage language = GetParam();
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };
    struct Case {
        std::int64_t resources;
        ReviewContext context;
        const char* title;
        const char* text;
        const char* action;
    };
    const char* differentBytes = "The checked resources have different bytes. No duplicate recommendation was made.";
    const char* skipped =
        "Unavailable or unsupported originals were skipped. Nothing was downloaded; this is an "
        "incomplete selection preview.";
    for (const Case& c : {
             Case{0, ReviewContext::fixtures, "Nothing selected",
                  "This sample selection is empty. Choose another scenario to scan.", "Choose another sample"},
             Case{0, ReviewContext::boundedPhotos, "No locally available image originals", skipped,
                  "Back to locked selection"},
             Case{0, ReviewContext::photosLibrary, "No locally available image originals", skipped,
                  "Back to visible selection"},
             Case{3, ReviewContext::fixtures, "No resource matches", differentBytes, "Choose another sample"},
             Case{3, ReviewContext::boundedPhotos, "No resource matches", differentBytes, "Back to locked selection"},
             Case{3, ReviewContext::photosLibrary, "No resource matches", differentBytes, "Back to visible selection"},
         }) {
        SCOPED_TRACE(c.title + std::string(" / ") + c.action);
        client_->report = PreviewReport{};
        client_->report.resourceCount = c.resources;
        client_->report.assetCount = c.resources;
        auto model = makeModel(language);
        screens::ReviewView& view = makeView(model, c.context);
        openResults(model, view);
        EXPECT_TRUE(shown(view, "results-empty-state"));
        EXPECT_EQ(text(view, "results-empty-title"), tr(c.title));
        EXPECT_EQ(text(view, "results-empty-text"), tr(c.text));
        auto* action = find<QPushButton>(view, "results-empty-action");
        EXPECT_EQ(action->text().toStdString(), tr(c.action));
        EXPECT_FALSE(shown(view, "no-matching-groups"));
        EXPECT_FALSE(shown(view, "group-pager"));
        EXPECT_TRUE(shownCards(view).empty());
        if (c.resources == 0 && c.context == ReviewContext::boundedPhotos) {
            renderOverview(view, renderFolder(), "results-empty", language);
        }
        action->click();
        EXPECT_EQ(model->route(), ReviewRoute::scan());
        retire(model);
    }
}

TEST_P(ResultsOverviewTest, TheFilterShowsTheModelsChoiceAndKeepsTheCards) {
    const ReviewLanguage language = GetParam();
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };
    client_->report = testing::smallReport();
    auto model = makeModel(language, true);
    screens::ReviewView& view = makeView(model);
    openResults(model, view);
    ASSERT_TRUE(model->decisionIndexAvailable());

    EXPECT_EQ(text(view, "decision-index-counts"), tr("Decision index: 0 decided · 3 not decided"));
    QWidget* filter = find(view, "decision-index-filter");
    ASSERT_TRUE(filter && filter->isVisibleTo(&view));
    EXPECT_EQ(filter->accessibleName().toStdString(), tr("Show groups"));
    EXPECT_EQ(text(view, "decision-index-filter-title"), tr("Show groups"));
    std::map<std::string, QPushButton*> options;
    std::vector<std::string> titles;
    for (QPushButton* option : filter->findChildren<QPushButton*>("decision-index-filter-option")) {
        options[option->property("filter").toString().toStdString()] = option;
        titles.push_back(option->text().toStdString());
    }
    EXPECT_EQ(titles, (std::vector<std::string>{tr("All"), tr("Not decided"), tr("Keep both"), tr("Review later")}));
    ASSERT_EQ(options.size(), 4u);
    EXPECT_TRUE(options["all"]->isChecked());
    EXPECT_FALSE(shown(view, "restored-result-note"));
    const std::vector<QWidget*> before = shownCards(view);
    ASSERT_EQ(before.size(), 3u);

    // Nothing is saved as Keep both: the line says so and no card is shown.
    options["keepBoth"]->click();
    EXPECT_EQ(model->decisionFilter(), ResultDecisionFilter::keepBoth);
    view.refreshNow();
    renderOverview(view, renderFolder(), "results-filtered", language);
    EXPECT_TRUE(options["keepBoth"]->isChecked());
    EXPECT_TRUE(shown(view, "no-matching-groups"));
    EXPECT_EQ(text(view, "no-matching-groups"), tr("No groups match this decision filter."));
    EXPECT_TRUE(shownCards(view).empty());

    // Every group is undecided; the same cards come back for the same groups.
    options["undecided"]->click();
    view.refreshNow();
    EXPECT_FALSE(shown(view, "no-matching-groups"));
    EXPECT_EQ(shownCards(view), before);

    // A choice the model refuses (a scan runs) leaves the picker on the model's filter.
    client_->hold = true;
    ASSERT_TRUE(model->startScan(true));
    const ResultDecisionFilter during = model->decisionFilter();
    ASSERT_NE(during, ResultDecisionFilter::reviewLater);
    options["reviewLater"]->click();
    EXPECT_EQ(model->decisionFilter(), during);
    EXPECT_TRUE(options[std::string(resultDecisionFilterName(during))]->isChecked());
    EXPECT_FALSE(options["reviewLater"]->isChecked());
    model->cancelScan();
}

TEST_P(ResultsOverviewTest, ARestoredResultShowsItsNoteUnderTheFilter) {
    const ReviewLanguage language = GetParam();
    client_->report = testing::smallReport();
    {
        auto first = makeModel(language, true);
        scanToEnd(first, makeView(first));
        ASSERT_TRUE(first->savedSnapshot());
        retire(first);
    }
    auto restored = makeModel(language, true);
    ASSERT_TRUE(restored->restoredResult());
    screens::ReviewView& view = makeView(restored);
    restored->navigate(ReviewRoute::results());
    view.refreshNow();
    ASSERT_TRUE(restored->decisionIndexAvailable());
    EXPECT_TRUE(shown(view, "restored-result-note"));
    EXPECT_TRUE(shown(view, "decision-index-filter"));
    EXPECT_EQ(text(view, "restored-result-note"),
              inLanguage("Saved local choices only. Current Photos data is unverified; editing requires a fresh scan.",
                         language));
    EXPECT_EQ(shownCards(view).size(), 3u);
}

// A restored review that opens on its saved group, in a low window where the list's last card lies out of
// reach: under the filter that card moves up within a screen of the view and is filled with its title, the
// placeholders of its members and its button (the list's box moves only after its own layout has run).
TEST_P(ResultsOverviewTest, ARestoredGroupUnderADecisionFilterShowsItsWholeCard) {
    const ReviewLanguage language = GetParam();
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };
    client_->report = testing::smallReport();
    {
        auto first = makeModel(language, true);
        scanToEnd(first, makeView(first));
        ASSERT_TRUE(waitFor([&] { return first->decisionIndexAvailable(); }));
        // The Similar Moment group, the last of the list: two members of 100 and 150 bytes.
        const std::string later = first->report()->allGroups()[2].id();
        first->navigate(ReviewRoute::group(later));
        first->setDecisionDraft(LocalReviewDecision::reviewLater, later);
        ASSERT_TRUE(first->saveDecision(later));
        ASSERT_TRUE(waitFor([&] { return !first->decisionSaveInProgress(); }));
        retire(first);
    }
    auto restored = makeModel(language, true);
    ASSERT_TRUE(restored->restoredResult());
    ASSERT_EQ(restored->route().kind(), ReviewRoute::Kind::group);
    screens::ReviewView& view = makeView(restored);
    view.resize(1000, 400);
    view.refreshNow();
    // The saved group's screen is laid out before the list is opened, as a user's first look at it is.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();
    restored->navigate(ReviewRoute::results());
    view.refreshNow();
    ASSERT_TRUE(restored->decisionIndexAvailable());
    const std::string title = tr(L::compose("{0} matching resources", {"2"}));
    ASSERT_TRUE(waitFor([&] {
        const std::vector<QWidget*> cards = shownCards(view);
        return cards.size() == 3u && text(*cards[0], "group-card-title") == title;
    }));
    // What the list's first showing scheduled (its layouts and fills) has run before the filter is chosen.
    for (int turn = 0; turn < 10; ++turn) QCoreApplication::processEvents();

    restored->setDecisionFilter(ResultDecisionFilter::reviewLater);
    view.refreshNow();
    std::vector<QWidget*> cards;
    EXPECT_TRUE(waitFor([&] {
        cards = shownCards(view);
        return cards.size() == 1u && text(*cards[0], "group-card-title") == title;
    }));
    ASSERT_EQ(cards.size(), 1u);
    EXPECT_EQ(text(*cards[0], "group-card-title"), title);
    EXPECT_EQ(find<QPushButton>(*cards[0], "review-group")->text().toStdString(), tr("Review group"));
    const std::vector<MemberThumbnail*> thumbnails = shownThumbnails(*cards[0]);
    ASSERT_EQ(thumbnails.size(), 2u);
    EXPECT_TRUE(showsPlaceholder(thumbnails[0]));
    EXPECT_TRUE(showsPlaceholder(thumbnails[1]));
    EXPECT_EQ(caption(thumbnails[0]), "100 bytes");
    EXPECT_EQ(caption(thumbnails[1]), "150 bytes");
}

TEST_P(ResultsOverviewTest, AWholeLibraryResultIsPagedWithTheSameCards) {
    const ReviewLanguage language = GetParam();
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };
    client_->report = groupsReport(17, 2, 5);
    auto model = makeLibraryModel(language);
    screens::ReviewView& view = makeView(model, ReviewContext::photosLibrary);
    openResults(model, view);

    auto* previous = find<QPushButton>(view, "previous-groups");
    auto* next = find<QPushButton>(view, "next-groups");
    ASSERT_TRUE(shown(view, "group-pager"));
    EXPECT_EQ(previous->text().toStdString(), tr("Previous groups"));
    EXPECT_EQ(next->text().toStdString(), tr("Next groups"));
    EXPECT_EQ(text(view, "group-page"), tr("Group page 1 of 3"));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());

    std::vector<QWidget*> first = shownCards(view);
    std::vector<std::string> expected;
    for (int g = 0; g < 8; ++g) expected.push_back(groupID(g));
    EXPECT_EQ(cardIDs(first), expected);
    renderOverview(view, renderFolder(), "results-library-paged", language);
    // In this scope a card of five members shows only the first two.
    const std::vector<MemberThumbnail*> thumbnails = shownThumbnails(*first[0]);
    ASSERT_EQ(thumbnails.size(), 2u);
    EXPECT_EQ(caption(thumbnails[0]), "100 bytes");
    EXPECT_EQ(caption(thumbnails[1]), "200 bytes");

    // A refresh without a change keeps every card with its group.
    model->navigate(ReviewRoute::results());
    view.refreshNow();
    EXPECT_EQ(shownCards(view), first);

    next->click();
    view.refreshNow();
    EXPECT_EQ(text(view, "group-page"), tr("Group page 2 of 3"));
    EXPECT_TRUE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    const std::vector<QWidget*> second = shownCards(view);
    expected.clear();
    for (int g = 8; g < 16; ++g) expected.push_back(groupID(g));
    EXPECT_EQ(cardIDs(second), expected);
    // The page's cards are those of the first page, given to the new groups: no card was built.
    EXPECT_EQ(std::set<QWidget*>(second.begin(), second.end()), std::set<QWidget*>(first.begin(), first.end()));
    EXPECT_EQ(shownThumbnails(*second[0]).size(), 2u);

    next->click();
    view.refreshNow();
    EXPECT_EQ(text(view, "group-page"), tr("Group page 3 of 3"));
    EXPECT_FALSE(next->isEnabled());
    EXPECT_EQ(cardIDs(shownCards(view)), std::vector<std::string>{groupID(16)});
    next->click();  // past the last page: nothing happens
    EXPECT_EQ(model->resultPage(), 2);

    previous->click();
    previous->click();
    view.refreshNow();
    EXPECT_EQ(text(view, "group-page"), tr("Group page 1 of 3"));
    EXPECT_EQ(cardIDs(shownCards(view)), cardIDs(first));
    EXPECT_EQ(view.findChildren<QWidget*>("group-card").size(), 8);
}

TEST_P(ResultsOverviewTest, AnUnpagedListGetsItsCardsAsTheyComeNearTheViewport) {
    const ReviewLanguage language = GetParam();
    auto tr = [&](std::string_view english) { return inLanguage(english, language); };
    client_->report = groupsReport(80, 3, 3);
    auto model = makeModel(language);
    screens::ReviewView& view = makeView(model);
    openResults(model, view);

    // The first groups have their cards, in order and filled; the others wait in one space below them.
    std::vector<QWidget*> cards = shownCards(view);
    ASSERT_GE(cards.size(), 1u);
    ASSERT_LT(cards.size(), 80u);
    for (std::size_t g = 0; g < cards.size(); ++g) {
        EXPECT_EQ(cards[g]->property("group-id").toString().toStdString(), groupID(static_cast<int>(g)));
    }
    const std::string title = tr(L::compose("{0} matching resources", {"3"}));
    EXPECT_EQ(text(*cards.front(), "group-card-title"), title);
    QWidget* rest = find(view, "group-cards-rest");
    ASSERT_TRUE(rest);
    EXPECT_TRUE(rest->isVisibleTo(&view));

    // Scrolling to the end, again as the list grows, gives every group its card in order; the last one is
    // filled, its thumbnails included, and the top stays as it was.
    auto* scroll = find<QScrollArea>(view, "content-scroll");
    auto* bar = scroll->verticalScrollBar();
    ASSERT_TRUE(waitFor([&] {
        bar->setValue(bar->maximum());
        cards = shownCards(view);
        return cards.size() == 80u && text(*cards.back(), "group-card-title") == title;
    }));
    for (std::size_t g = 0; g < cards.size(); ++g) {
        EXPECT_EQ(cards[g]->property("group-id").toString().toStdString(), groupID(static_cast<int>(g)));
    }
    EXPECT_FALSE(rest->isVisibleTo(&view));
    QWidget* last = cards.back();
    const std::vector<MemberThumbnail*> thumbnails = shownThumbnails(*last);
    ASSERT_EQ(thumbnails.size(), 3u);
    EXPECT_EQ(caption(thumbnails[2]), "300 bytes");
    EXPECT_EQ(text(*last, "group-card-note"), tr("Review metadata and resource evidence before saving."));
    EXPECT_EQ(text(*cards.front(), "group-card-title"), title);

    // A refresh keeps every card it has: nothing is built or waits again.
    model->setDecisionFilter(ResultDecisionFilter::all);
    view.refreshNow();
    EXPECT_EQ(shownCards(view).size(), 80u);
    EXPECT_FALSE(rest->isVisibleTo(&view));
}

LUMASIFT_IN_BOTH_LANGUAGES(ResultsOverviewTest);

TEST(ResultsOverviewThumbnailTest, AnImageIsDecodedOncePerPresentation) {
    testing::offscreenApplication();
    screens::ThumbnailCache cache(2);
    const QSize frame(100, 62);
    const Bytes wide = pngOf(200, 50);
    const QPixmap first = cache.image("a|1", wide, frame);
    ASSERT_FALSE(first.isNull());
    EXPECT_EQ(first.size(), QSize(100, 25));  // fits the frame keeping 4:1
    EXPECT_EQ(cache.image("a|1", wide, frame).cacheKey(), first.cacheKey());
    EXPECT_EQ(cache.decodeCount(), 1u);

    // New bytes for the member, or a new pixel ratio, decode again.
    EXPECT_EQ(cache.image("a|1", pngOf(31, 62), frame).size(), QSize(31, 62));
    EXPECT_EQ(cache.decodeCount(), 2u);
    const QPixmap sharp = cache.image("a|1", pngOf(31, 62), frame, 2);
    EXPECT_EQ(sharp.size(), QSize(62, 124));
    EXPECT_EQ(sharp.deviceIndependentSize(), QSizeF(31, 62));
    EXPECT_EQ(cache.decodeCount(), 3u);

    // Bytes that are no PNG give no image, also from the cache.
    const Bytes broken{0x89, 'P', 'N', 'G', 1, 2, 3};
    EXPECT_TRUE(cache.image("b|1", broken, frame).isNull());
    EXPECT_TRUE(cache.image("b|1", broken, frame).isNull());
    EXPECT_EQ(cache.decodeCount(), 4u);

    // Beyond the capacity the least recently used entry goes.
    cache.image("c|1", wide, frame);
    EXPECT_EQ(cache.size(), 2u);
    EXPECT_EQ(cache.decodeCount(), 5u);
    cache.image("b|1", broken, frame);
    EXPECT_EQ(cache.decodeCount(), 5u);
    cache.image("a|1", wide, frame);
    EXPECT_EQ(cache.decodeCount(), 6u);
}

TEST(ResultsOverviewThumbnailTest, ThumbnailsSharingACacheDecodeAMemberOnce) {
    testing::offscreenApplication();
    const auto formatter = makeSystemFormatter("en_US", "UTC");
    const screens::Localizer tr(ReviewLanguage::thai, {});
    screens::ThumbnailCache cache;
    MemberThumbnail left(nullptr, &cache);
    MemberThumbnail right(nullptr, &cache);
    const PreviewMember member = testing::exactMember("A", "R", 999);
    screens::PresentationMap presentations;
    presentations["A|R"] = presentationOf(pngOf(160, 120), "2026-01-01T00:10:00Z");
    for (int refresh = 0; refresh < 2; ++refresh) {
        left.refresh(tr, member, presentations, *formatter);
        right.refresh(tr, member, presentations, *formatter);
    }
    // A refresh keeps the bytes; the image is decoded when it is painted or asked for.
    EXPECT_EQ(cache.decodeCount(), 0u);
    EXPECT_TRUE(left.showsImage());
    EXPECT_TRUE(right.showsImage());
    EXPECT_EQ(cache.decodeCount(), 1u);
    EXPECT_EQ(caption(&left), "Jan 1, 2026, 12:10\u202FAM");
    EXPECT_EQ(left.accessibleName().toStdString(),
              testing::thai(L::compose("Resource slot {0}", {"Jan 1, 2026, 12:10\u202FAM"})));

    // The model's next refresh hands over equal bytes in a new map: nothing is decoded again.
    screens::PresentationMap again = presentations;
    left.refresh(tr, member, again, *formatter);
    EXPECT_EQ(cache.decodeCount(), 1u);

    again["A|R"] = presentationOf({1, 2, 3}, "2026-01-01T00:10:00.5Z");
    left.refresh(tr, member, again, *formatter);
    EXPECT_TRUE(showsPlaceholder(&left));
    EXPECT_EQ(caption(&left), "999 bytes");
    EXPECT_EQ(cache.decodeCount(), 2u);
}

// The near-duplicate fixture through the real engine and its painted photos: every member of the similar
// group shows its own decoded thumbnail with its capture time, decoded once however often the screen
// refreshes; the renders go into the run's folder in both languages.
class NearDuplicatesOverviewTest : public testing::ScreensTest {
protected:
    void SetUp() override {
        host_.bundle = std::filesystem::path(LUMASIFT_BUILD_DIR) / "Lumasift.app";
        host_.killGrace = std::chrono::milliseconds(500);
        ASSERT_TRUE(std::filesystem::exists(host_.helperExecutable())) << "the engine is not built";
        ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1);
    }
    void TearDown() override {
        testing::ScreensTest::TearDown();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
    }

    EngineHost host_;
    testing::TempFolder support_;
};

TEST_F(NearDuplicatesOverviewTest, EveryMemberShowsItsThumbnailInBothLanguages) {
    for (ReviewLanguage language : {ReviewLanguage::english, ReviewLanguage::thai}) {
        SCOPED_TRACE(std::string(reviewLanguageName(language)));
        auto store = std::make_shared<ReviewResultStore>(folder_.path() / reviewLanguageName(language) / "Results",
                                                         ReviewScope::synthetic);
        ReviewPreferences preferences;
        preferences.language = language;
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(
            lumasift::testing::runEventsUntil, concurrency::TaskContext(executor_),
            std::make_shared<FixtureScanClient>(std::nullopt, host_), store, ReviewScope::synthetic);
        models_.push_back(model);
        model->setScenario(FixtureScenario::nearDuplicates);
        screens::ReviewView& view = makeView(model);
        scanToEnd(model, view);
        ASSERT_EQ(model->phase(), ReviewPhase::ready());
        model->navigate(ReviewRoute::results());
        view.refreshNow();

        const std::vector<QWidget*> cards = shownCards(view);
        ASSERT_EQ(cards.size(), model->report()->groupCount());
        ASSERT_FALSE(cards.empty());
        std::size_t thumbnails = 0;
        for (QWidget* card : cards) {
            for (MemberThumbnail* thumbnail : shownThumbnails(*card)) {
                ++thumbnails;
                // The painted photos were taken at 00:00:00 to 00:00:30 and at 00:10:00 on New Year's Day.
                const std::string shown = caption(thumbnail);
                EXPECT_TRUE(thumbnail->showsImage()) << shown;
                EXPECT_TRUE(shown == "Jan 1, 2026, 12:00\u202FAM" || shown == "Jan 1, 2026, 12:10\u202FAM") << shown;
                EXPECT_EQ(thumbnail->accessibleName().toStdString(),
                          inLanguage(L::compose("Resource slot {0}", {shown}), language));
            }
        }
        std::size_t members = 0;
        for (const PreviewGroup& group : model->report()->allGroups()) members += group.members.size();
        EXPECT_EQ(thumbnails, members);
        auto* overview = static_cast<screens::ResultsOverview*>(find(view, "results-overview"));
        ASSERT_TRUE(overview);
        EXPECT_EQ(overview->thumbnails().decodeCount(), thumbnails);
        model->navigate(ReviewRoute::results());
        view.refreshNow();
        EXPECT_EQ(overview->thumbnails().decodeCount(), thumbnails);

        renderOverview(view, renderFolder(), "results-near-duplicates", language);
        retire(model);
    }
}

}  // namespace
}  // namespace lumasift
