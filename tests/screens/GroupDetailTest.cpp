// The group detail and its member cards and comparison table: the protection advice texts, the member
// pager of a whole-library result, the full-image comparison entry, the suggested keeper, the keeper
// override reason, the slots of the decision card and selection block, the member card lines and the
// comparison cells, in English and in Thai; the near-duplicate fixture's similar group over the real
// engine, with its PNG renders.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QToolButton>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/Screens/GroupDetail.h"
#include "Lumasift_Direct/Screens/MemberCards.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "StoreCore/LiveSession/LibrarySource.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "tests/fixture/FixtureTestSupport.h"
#include "tests/screens/ScreensFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using screens::GroupDetail;
using screens::MemberCard;
using testing::builtEngine;
using testing::find;
using testing::inLanguage;
using testing::shown;
using testing::text;
using testing::waitFor;

// The visible texts of every label of that name under root, in layout order.
std::vector<std::string> texts(QWidget& root, const char* name) {
    std::vector<std::string> out;
    for (QLabel* label : root.findChildren<QLabel*>(QString::fromLatin1(name))) {
        // isVisibleTo asks whether the label would show once root is shown. A label hidden itself,
        // or lying in a hidden container below root, is left out, and root need not be on screen
        // for the answer.
        if (label->isVisibleTo(&root)) out.push_back(label->text().toStdString());
    }
    return out;
}

// Collects the cards that would show under root and puts them in order by y(). findChildren
// follows the parent-child tree, which need not match what the user sees, so tests that take
// front() or compare with the group's order need the sort. y() is relative to a card's parent, so
// the order means top to bottom for cards that share one parent.
std::vector<MemberCard*> visibleCards(QWidget& root) {
    std::vector<MemberCard*> cards;
    for (MemberCard* card : root.findChildren<MemberCard*>()) {
        if (card->isVisibleTo(&root)) cards.push_back(card);
    }
    std::sort(cards.begin(), cards.end(), [](MemberCard* a, MemberCard* b) { return a->y() < b->y(); });
    return cards;
}

// Builds an exact-style group whose members can be told apart by name and by size: groupOf('b',
// scope, 17) has members Ab1 to Ab17 of 100, 200 and so on up to 1700 bytes. Tests rely on the 100
// × position rule to recognise a member from its size caption alone.
PreviewGroup groupOf(char id, std::string_view scope, int count) {
    PreviewGroup group;
    group.sha256 = testing::hex64(id);
    group.matchScope = std::string(scope);
    for (int m = 1; m <= count; ++m) {
        group.members.push_back(testing::exactMember("A" + std::string(1, id) + std::to_string(m), "R", 100 * m));
    }
    group.decision = {"unknown", false, "keep_both"};
    return group;
}

// Fixture for the detail screen, run once per language through GetParam(). A test gets a scanned
// model from readyModel and then takes one of two ways: openGroup goes through the whole review
// view and its routing, while detail makes a bare GroupDetail that the test refreshes itself with
// advice of its own choosing. The bare screen follows neither the route nor the model by itself,
// so after each click that changes the model the test has to call refresh again.
class GroupDetailTest : public testing::LanguageTest {
protected:
    std::string tr(std::string_view english) const { return inLanguage(english, GetParam()); }
    screens::Localizer localizer() const { return screens::Localizer(GetParam(), {"en-US"}); }

    // A ready model of the scope over the scripted client's report.
    std::shared_ptr<ReviewModel> readyModel(ReviewScope scope) {
        // The folder is numbered by the models made so far (Results-0, Results-1), so two models
        // of one test never share saved results. This depends on each model being added to models_
        // below.
        auto store =
            std::make_shared<ReviewResultStore>(folder_.path() / ("Results-" + std::to_string(models_.size())), scope);
        ReviewPreferences preferences;
        preferences.language = GetParam();
        // The language reaches the model only through the saved preferences, as makeReviewModel is
        // given none, so they have to be on disk before the model is made.
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(lumasift::testing::runEventsUntil,
                                                        concurrency::TaskContext(executor_), client_, store, scope);
        models_.push_back(model);
        EXPECT_TRUE(model->startScan(true));
        // Leaving the scanning phase is not enough: the result must also be prepared and its
        // saving settled. A persistence notice counts as settled too, so a failed save ends the
        // wait instead of running into its limit.
        EXPECT_TRUE(waitFor([&] {
            return model->phase() != ReviewPhase::scanning() && !model->resultPreparationInProgress() &&
                   (model->savedSnapshot() || model->persistenceNotice());
        }));
        EXPECT_EQ(model->phase(), ReviewPhase::ready());
        return model;
    }

    // Each call makes a new view over the model, so a test may open several groups one after
    // another. The navigation changes only the model's route; refreshNow makes the view follow at
    // once, without a turn of the event loop.
    screens::ReviewView& openGroup(const std::shared_ptr<ReviewModel>& model, const std::string& groupID) {
        screens::ReviewView& view = makeView(model);
        model->navigate(ReviewRoute::group(groupID));
        view.refreshNow();
        return view;
    }

    // A detail of its own over the model, refreshed with the advice the test gives.
    GroupDetail& detail(const std::shared_ptr<ReviewModel>& model) {
        // The third argument is what the screen calls when the user asks for the full-image
        // comparison; here it only notes the group's id.
        details_.push_back(std::make_unique<GroupDetail>(
            model, formatter(), [this](const PreviewGroup& group) { compared_.push_back(group.id()); }));
        details_.back()->resize(1000, 2000);
        // The screen has to be shown, not just made: member cards arrive over later turns of the
        // event loop, and a hidden screen gets no more of them.
        details_.back()->show();
        return *details_.back();
    }

    // The details were given the models and a callback into this fixture, so they are destroyed
    // first, before the base class takes down what it owns.
    void TearDown() override {
        details_.clear();
        testing::LanguageTest::TearDown();
    }

    std::vector<std::unique_ptr<GroupDetail>> details_;
    std::vector<std::string> compared_;
};

TEST_P(GroupDetailTest, TheMatchScopeChoosesTheTitleAndTheMatchLine) {
    auto model = readyModel(ReviewScope::synthetic);
    struct Case {
        char group;
        std::string_view title;
        std::string_view match;
    };
    // Group 1 is an exact group and group 3 a similar one. Everything after the two texts is
    // expected to be the same for both kinds.
    for (const Case& c : {Case{'1', "Review matching resources", "Match: original resource bytes only"},
                          Case{'3', "Review Similar Moment", "Candidate: pHash + capture-time window · Never Auto"}}) {
        SCOPED_TRACE(c.group);
        screens::ReviewView& view = openGroup(model, testing::hex64(c.group));
        ASSERT_TRUE(shown(view, "group-detail"));
        EXPECT_EQ(text(view, "group-title"), tr(c.title));
        EXPECT_EQ(text(view, "match-basis"), tr(c.match));
        auto* back = find<QPushButton>(view, "back-results");
        EXPECT_EQ(back->text().toStdString(), tr("Back to results"));
        EXPECT_EQ(back->property(screens::kSymbolProperty).toString(), "chevron.left");
        // Outside a whole-library result everything is one page: no pager, every member has a card.
        EXPECT_FALSE(shown(view, "member-pager"));
        // indexOfGroup gives an optional that is dereferenced unchecked, so the id must be one in
        // the report; the texts checked above already come from that group.
        const PreviewGroup& group = model->report()->groupAt(*model->report()->indexOfGroup(testing::hex64(c.group)));
        EXPECT_EQ(visibleCards(view).size(), group.members.size());
        // Without a live catalog nothing can be compared, whatever the member count.
        EXPECT_FALSE(find<QPushButton>(view, "compare-full-images")->isEnabled());
        EXPECT_TRUE(shown(view, "full-image-comparison-unavailable"));
        EXPECT_EQ(text(view, "full-image-comparison-unavailable"),
                  tr("Full-image comparison is unavailable for this source. Saved results contain no images."));
        // The decision card's slot is always there; without presentations the selection block is absent.
        EXPECT_TRUE(shown(view, "decision-card-slot"));
        EXPECT_FALSE(shown(view, "selection-block-slot"));
        // The click only changes the model's route. The view still shows the group until it is
        // refreshed, hence the refreshNow before the last check.
        back->click();
        EXPECT_EQ(model->route(), ReviewRoute::results());
        view.refreshNow();
        EXPECT_FALSE(shown(view, "group-detail"));
    }
}

TEST_P(GroupDetailTest, TheAdviceChoosesItsTextsInTheirFixedOrder) {
    auto model = readyModel(ReviewScope::synthetic);
    const PreviewGroup group = testing::smallReport().exactResourceGroups.front();
    GroupDetail& screen = detail(model);
    constexpr std::string_view verified =
        "Verified resource content supports a draft. Review and save explicitly; no automatic Photos changes.";
    constexpr std::string_view titles =
        "No keeper is selected automatically. Photo titles and companion resources are not verified; check them "
        "before any removal decision.";
    constexpr std::string_view companions =
        "No keeper is selected automatically. Companion resources are not verified; check them before any removal "
        "decision.";
    struct Case {
        bool draft;
        std::vector<std::string> unknown;
        bool requiresComplete;
        std::string_view title, explanation, status;
    };
    // The three texts are chosen separately once no draft is available. The title depends on
    // whether any field is unknown, the explanation on whether "title" is among them, wherever it
    // stands in the list, and the status on requiresCompleteAssetVerification alone. So
    // {"keywords", "title"} brings the photo-title wording, {"albums"} the companion wording, and
    // an empty list changes the title but keeps the companion wording.
    const Case cases[] = {
        // The draft wins over incomplete metadata.
        {true, {"title"}, true, "Safe draft available", verified, verified},
        {false,
         {"keywords", "title"},
         true,
         "Keep both · Metadata incomplete",
         titles,
         "Auto draft unavailable: complete Photos assets are not verified."},
        {false,
         {"albums"},
         false,
         "Keep both · Metadata incomplete",
         companions,
         "Auto draft stopped by metadata, protection rules or Manual mode."},
        {false,
         {},
         false,
         "Review protections and keeper",
         companions,
         "Auto draft stopped by metadata, protection rules or Manual mode."},
    };
    // One screen goes through all the cases, so each refresh also has to replace what the case
    // before it left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.title));
        ProtectionReviewAdvice advice;
        advice.automaticDraftAvailable = c.draft;
        advice.unknownFields = c.unknown;
        advice.requiresCompleteAssetVerification = c.requiresComplete;
        screen.refresh(localizer(), group, advice);
        EXPECT_EQ(text(screen, "protection-advice-title"), tr(c.title));
        EXPECT_EQ(text(screen, "protection-advice-text"), tr(c.explanation));
        EXPECT_EQ(text(screen, "automatic-draft-status"), tr(c.status));
        EXPECT_FALSE(shown(screen, "protected-differences"));
        EXPECT_FALSE(shown(screen, "ignored-differences"));
    }
    EXPECT_EQ(screen.findChild<screens::SymbolView*>()->symbol(), "exclamationmark.shield");
    EXPECT_EQ(visibleCards(screen).size(), group.members.size());

    // A group without members has no cards and no selection block.
    PreviewGroup empty = group;
    // Only the members are emptied and the rest of the group stays the same, so the screen has to
    // drop the cards it already holds rather than start from a blank state.
    empty.members.clear();
    screen.refresh(localizer(), empty, ProtectionReviewAdvice{});
    EXPECT_TRUE(visibleCards(screen).empty());
    EXPECT_FALSE(shown(screen, "selection-block-slot"));
    EXPECT_TRUE(shown(screen, "decision-card-slot"));

    // Protected differences become their labels, each translated; ignored ones stay keys.
    ProtectionReviewAdvice advice;
    advice.protectedDifferences = {"live_photo_companion_resources", "favorite", "custom_key"};
    advice.ignoredDifferences = {"albums", "dimensions"};
    screen.refresh(localizer(), group, advice);
    // The labels are translated first and then put into the English sentence, which is translated
    // in turn. "custom_key" has no label and passes through both steps as it is.
    EXPECT_EQ(text(screen, "protected-differences"),
              tr("Differs between copies: " + tr("Live Photo video") + ", " + tr("Favorite") + ", custom_key"));
    EXPECT_EQ(text(screen, "ignored-differences"), tr("Not blocking the configured rule: albums, dimensions"));
    // If both sides of the comparison above left the label in English they would still be equal,
    // so the Thai run also looks for the Thai label itself.
    if (GetParam() == ReviewLanguage::thai) {
        EXPECT_NE(text(screen, "protected-differences").find(testing::thai("Live Photo video")), std::string::npos);
    }
}

TEST_P(GroupDetailTest, TheSuggestedKeeperCountsTheWholeGroupAndBringsTheTitleWarning) {
    auto model = readyModel(ReviewScope::synthetic);
    // The test makes this group and hands it straight to the screen; the model is never navigated
    // to it. The suggestion therefore depends only on the group and the advice passed to refresh.
    const PreviewGroup group = groupOf('9', kExactMatchScope, 3);
    GroupDetail& screen = detail(model);
    struct Case {
        std::optional<std::string> keeper;
        std::vector<std::string> unchecked;
        std::optional<std::string> line;
        bool warning;
    };
    // The item number is the keeper's position in the group counted from 1, so members[1] reads as
    // item 2. The warning needs both a keeper and "title" among the unchecked fields, which is why
    // the first case has no warning and the last has none either.
    const Case cases[] = {
        {group.members[1].id(), {}, "Suggested keeper: item 2", false},
        {group.members[2].id(), {"title"}, "Suggested keeper: item 3", true},
        // A keeper that names no member counts as the first.
        {"elsewhere|R", {"title"}, "Suggested keeper: item 1", true},
        // The photo-title warning only comes with a keeper.
        {std::nullopt, {"title"}, std::nullopt, false},
    };
    // The case without a keeper comes last on purpose of coverage: the line and the warning are
    // showing by then, so the refresh has to hide them again.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keeper.value_or("none"));
        ProtectionReviewAdvice advice;
        advice.suggestedKeeper = c.keeper;
        advice.uncheckedFields = c.unchecked;
        screen.refresh(localizer(), group, advice);
        EXPECT_EQ(shown(screen, "suggested-keeper"), c.line.has_value());
        if (c.line) {
            EXPECT_EQ(text(screen, "suggested-keeper"), tr(*c.line));
        }
        EXPECT_EQ(shown(screen, "photo-title-warning"), c.warning);
        if (c.warning) {
            EXPECT_EQ(text(screen, "photo-title-warning"),
                      tr("Photo titles aren't checked. Look at them in Photos before deleting."));
        }
        EXPECT_FALSE(shown(screen, "keeper-override-reason"));
    }
}

// A whole-library result of a 16-member group and a 17-member group.
PreviewReport pagedReport() {
    // The two groups lie on either side of the page limit: 16 members still fit on one page, 17
    // are the first to need a second. The counts are their sum, 16 + 17 = 33.
    PreviewReport report;
    report.resourceCount = 33;
    report.assetCount = 33;
    report.exactResourceGroups = {groupOf('a', kExactMatchScope, 16), groupOf('b', kExactMatchScope, 17)};
    return report;
}

TEST_P(GroupDetailTest, AWholeLibraryGroupOfSeventeenPagesItsMembersAndKeepsTheKeeperPosition) {
    // The scripted client hands out this report when the scan runs, and readyModel starts the
    // scan, so the report has to be set before it.
    client_->report = pagedReport();
    auto model = readyModel(ReviewScope::photosLibrary);
    const PreviewGroup big = client_->report.exactResourceGroups[1];

    screens::ReviewView& sixteen = openGroup(model, testing::hex64('a'));
    EXPECT_FALSE(shown(sixteen, "member-pager"));
    // The count is read without waiting. After the view's refreshNow all 16 cards are expected at
    // once, whereas the bare screen below fills over later turns and needs waitFor.
    EXPECT_EQ(visibleCards(sixteen).size(), 16u);

    GroupDetail& screen = detail(model);
    // The page number lives in the model, not in the screen, so the model has to be on this group
    // for the pager buttons to act on it.
    model->navigate(ReviewRoute::group(big.id()));
    ProtectionReviewAdvice advice;
    // Index 16 is the 17th member, which lies on the second page. The suggestion must name it as
    // item 17 on both pages, since it counts the whole group and not the visible page.
    advice.suggestedKeeper = big.members[16].id();
    screen.refresh(localizer(), big, advice);
    EXPECT_TRUE(waitFor([&] { return visibleCards(screen).size() == 16u; }));
    auto* previous = find<QPushButton>(screen, "previous-members");
    auto* next = find<QPushButton>(screen, "next-members");
    ASSERT_TRUE(shown(screen, "member-pager"));
    EXPECT_EQ(text(screen, "member-page"), tr("Member page 1 of 2"));
    EXPECT_EQ(previous->text().toStdString(), tr("Previous members"));
    EXPECT_FALSE(previous->isEnabled());
    EXPECT_TRUE(next->isEnabled());
    EXPECT_EQ(visibleCards(screen).size(), 16u);
    EXPECT_EQ(text(screen, "suggested-keeper"), tr("Suggested keeper: item 17"));
    MemberCard* firstCard = visibleCards(screen).front();

    // The model counts pages from 0 and the text from 1, so memberPage() 1 reads "Member page 2 of
    // 2". The click changes only the model; the explicit refresh brings the screen to the new
    // page.
    next->click();
    EXPECT_EQ(model->memberPage(), 1);
    screen.refresh(localizer(), big, advice);
    EXPECT_EQ(text(screen, "member-page"), tr("Member page 2 of 2"));
    EXPECT_TRUE(previous->isEnabled());
    EXPECT_FALSE(next->isEnabled());
    // Page 2 holds what is left over, 17 - 16 = 1 card. The check is an ASSERT because the next
    // line takes front(), which needs at least one card.
    ASSERT_EQ(visibleCards(screen).size(), 1u);
    EXPECT_EQ(visibleCards(screen).front()->property("member-key").toString().toStdString(), big.members[16].id());
    EXPECT_EQ(text(screen, "suggested-keeper"), tr("Suggested keeper: item 17"));
    // The comparison numbers the page's members from 1, although this one is the 17th of the group.
    find<QToolButton>(screen, "compare-visible-members")->click();
    // 1700 bytes is the size groupOf gives the 17th member (100 × 17), so the column headed Item 1
    // is shown to carry that member and not the first of the group.
    EXPECT_EQ(texts(*find(screen, "comparison-header-row"), "comparison-header"),
              (std::vector<std::string>{tr("Metadata"), tr("Item 1 · " + formatter()->fileSize(1700))}));
    // A second click closes the table again, so the rest of the test works with the disclosure as
    // it was at the start.
    find<QToolButton>(screen, "compare-visible-members")->click();
    // One member on the page: nothing to compare side by side.
    EXPECT_FALSE(find<QPushButton>(screen, "compare-full-images")->isEnabled());

    previous->click();
    EXPECT_EQ(model->memberPage(), 0);
    screen.refresh(localizer(), big, advice);
    EXPECT_TRUE(waitFor([&] { return visibleCards(screen).size() == 16u; }));
    // A refresh of the same page keeps every card.
    MemberCard* again = visibleCards(screen).front();
    screen.refresh(localizer(), big, advice);
    // The pointers are compared, not the contents: a card rebuilt with the same texts would fail
    // here.
    EXPECT_EQ(visibleCards(screen).front(), again);
    EXPECT_NE(firstCard, nullptr);
}

TEST_P(GroupDetailTest, MembersGetTheirCardsOverLaterTurnsInOrderAndAClosedGroupGetsNoMore) {
    client_->report = pagedReport();
    auto model = readyModel(ReviewScope::photosLibrary);
    const PreviewGroup group = client_->report.exactResourceGroups[0];
    model->navigate(ReviewRoute::group(group.id()));
    // Two screens open the group of 16 together; the second is closed after its first turn.
    GroupDetail& open = detail(model);
    GroupDetail& closed = detail(model);
    open.refresh(localizer(), group, ProtectionReviewAdvice{});
    closed.refresh(localizer(), group, ProtectionReviewAdvice{});
    // How many cards the first turn yields is left open. The test needs only that there is at
    // least one and that some are still to come, or hiding the second screen would prove nothing.
    const std::size_t first = visibleCards(open).size();
    EXPECT_GE(first, 1u);
    EXPECT_LT(first, 16u);
    ASSERT_EQ(visibleCards(closed).size(), first);
    // Hidden before the event loop runs again, so whatever the screen still had to build is
    // waiting at this point.
    closed.hide();

    // waitFor turns the event loop for both screens, so the hidden one has every chance to go on
    // building while the open one fills up. Its unchanged count further down shows that it did
    // not.
    ASSERT_TRUE(waitFor([&] { return visibleCards(open).size() == 16u; }));
    const std::vector<MemberCard*> cards = visibleCards(open);
    for (std::size_t i = 0; i < cards.size(); ++i) {
        SCOPED_TRACE(i);
        // Top to bottom in the group's order, each with its own member's thumbnail (captioned with its size).
        EXPECT_EQ(cards[i]->property("member-key").toString().toStdString(), group.members[i].id());
        // Each member has a size of its own, 100 bytes for the first and 1600 for the last, so a
        // thumbnail given a neighbour's data would show in the tooltip.
        EXPECT_EQ(cards[i]->findChild<QLabel*>("member-caption")->toolTip().toStdString(),
                  formatter()->fileSize(100 * static_cast<std::int64_t>(i + 1)));
    }
    // The closed screen built nothing more meanwhile; opened again, it fills from where it stood.
    closed.show();
    // Showing the screen adds no card by itself; it is the refresh that follows which sets the
    // filling going again.
    EXPECT_EQ(visibleCards(closed).size(), first);
    closed.refresh(localizer(), group, ProtectionReviewAdvice{});
    EXPECT_TRUE(waitFor([&] { return visibleCards(closed).size() == 16u; }));
}

TEST_P(GroupDetailTest, ARestoredResultCanNeitherCompareNorSelect) {
    {
        // The live result's members can be selected.
        auto first = makeModel(GetParam());
        // This first model has to scan to the end and save, because the model made after the block
        // restores that saved result. It is retired before the second one is made.
        scanToEnd(first, makeView(first));
        ASSERT_TRUE(first->savedSnapshot());
        // The group is a reference into the first model's report, so it may be used only until
        // that model is retired.
        const PreviewGroup& group = first->report()->groupAt(1);
        EXPECT_TRUE(screens::memberCardState(*first, group.members.front(), group.id()).selectable);
        retire(first);
    }
    auto restored = makeModel(GetParam());
    ASSERT_TRUE(restored->restoredResult());
    // A restored group goes by a numbered name instead of a hash. The numbers start at 1, so this
    // is the group read below as index 1 of the report, the same position checked in the live
    // result.
    screens::ReviewView& view = openGroup(restored, "SAVED-GROUP-2");
    ASSERT_TRUE(shown(view, "group-detail"));
    ASSERT_EQ(visibleCards(view).size(), 3u);
    EXPECT_FALSE(find<QPushButton>(view, "compare-full-images")->isEnabled());
    EXPECT_TRUE(shown(view, "full-image-comparison-unavailable"));
    const PreviewGroup& group = restored->report()->groupAt(1);
    EXPECT_FALSE(screens::memberCardState(*restored, group.members.front(), group.id()).selectable);
}

TEST_P(GroupDetailTest, TheComparisonDisclosureStartsClosedAndStaysOpenAcrossRefreshes) {
    auto model = readyModel(ReviewScope::synthetic);
    screens::ReviewView& view = openGroup(model, testing::hex64('2'));
    auto* toggle = find<QToolButton>(view, "compare-visible-members");
    EXPECT_EQ(toggle->text().toStdString(), tr("Compare visible members"));
    EXPECT_FALSE(shown(view, "metadata-comparison"));
    // Kept as pointers, so that the last check can tell cards refreshed in place from cards built
    // anew.
    std::vector<MemberCard*> cards = visibleCards(view);
    ASSERT_EQ(cards.size(), 3u);

    toggle->click();
    ASSERT_TRUE(shown(view, "metadata-comparison"));
    QWidget* header = find(view, "comparison-header-row");
    // "Metadata", then one column per member numbered from 1, captioned with the byte count.
    EXPECT_EQ(texts(*header, "comparison-header"),
              (std::vector<std::string>{tr("Metadata"), tr("Item 1 · 200 bytes"), tr("Item 2 · 200 bytes"),
                                        tr("Item 3 · 200 bytes")}));
    EXPECT_EQ(texts(view, "comparison-row-title").size(), 12u);
    EXPECT_EQ(text(view, "comparison-note"),
              tr("Compares this visible page only. Matching values do not prove complete Photos assets are "
                 "duplicates. Unknown fields remain unverified."));

    // A model change refreshes in place: the disclosure stays open and the same cards stay.
    model->setOverrideReason(testing::hex64('2'), KeeperOverrideReason::format);
    // The override reason changes the model without touching the group's members, so nothing on
    // the screen gives a cause to rebuild the cards or close the table.
    view.refreshNow();
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(shown(view, "metadata-comparison"));
    EXPECT_EQ(visibleCards(view), cards);
}

TEST_P(GroupDetailTest, MemberCardsShowWhatIsKnownOfEachMember) {
    auto model = readyModel(ReviewScope::synthetic);
    // This formatter hides the fixture's own and is fixed to US English and UTC, so the dates and
    // sizes below can be written out as plain text whatever the machine's settings. Only the words
    // around them differ between the two languages.
    auto formatter = makeSystemFormatter("en_US", "UTC");
    MemberCard card(model, formatter);
    card.resize(800, 400);
    card.show();

    // Every field has both a value and an entry in knownFields; "dimensions" covers width and
    // height together. The two variants below start as copies of this one and take something away.
    PhotoSafetyMetadata full;
    full.knownFields = {"favorite", "albums", "captureDate", "dimensions"};
    full.favorite = true;
    full.albums = std::vector<std::string>{"Trips", "Family"};
    full.captureDate = "2024-05-01T10:20:30Z";
    full.width = 4032;
    full.height = 3024;
    PhotoSafetyMetadata favoriteUnknown = full;  // a value without its field known is not known
    // The copy still holds favorite = true, but only "albums" is listed as known, so the card must
    // say Unknown for the favorite and still count 2 albums. The width of 0 and the capture date
    // with a fraction of a second are values that could not be shown in any case.
    favoriteUnknown.knownFields = {"albums"};
    favoriteUnknown.width = 0;
    favoriteUnknown.captureDate = "2024-05-01T10:20:30.5Z";
    // The reverse of the variant above: the fields stay listed as known but values are gone.
    // Albums without a list read Unknown, and a width without a height gives no dimensions at all.
    // The capture time 12:20:30 at +02:00 is 10:20:30 in UTC, so its line is the same as for the
    // full metadata.
    PhotoSafetyMetadata noHeight = full;
    noHeight.favorite = false;
    noHeight.albums.reset();
    noHeight.height.reset();
    noHeight.captureDate = "2024-05-01T12:20:30+02:00";

    // Chosen to show the rounding: 96.875 reads 96.9% and 1,234,567 bytes read 1.2 MB. Of the two
    // missing keys the first has a label, while "foo_bar" has none and appears as the key itself.
    PreviewMember similar = testing::exactMember("S1", "R1", 1'234'567, {"raw_companion_resources", "foo_bar"});
    similar.similarity = 96.875;
    similar.distance = 2;
    // A similarity without a distance: the card still shows the line and writes the distance as
    // 0/64.
    PreviewMember noDistance = testing::exactMember("S2", "R2", 999);
    noDistance.similarity = 50.0;
    const PreviewMember exact = testing::exactMember("E1", "R1", 1'234'567);
    // Members of a review restored after a restart, one saved with its title unread.
    const PreviewMember restoredUnread =
        SavedReviewMember{1, 1, 1'234'567, {"title"}, std::nullopt}.historicalMember(false);
    const PreviewMember restored = SavedReviewMember{2, 2, 1'234'567, {}, std::nullopt}.historicalMember(false);

    // An empty optional means that the line must be hidden, not that it is blank. Without metadata
    // the member gets no presentation, and then the selection toggle must be hidden as well.
    struct Case {
        std::string name;
        PreviewMember member;
        std::optional<PhotoSafetyMetadata> metadata;
        std::optional<std::string> similarity, favorite, capture;
        std::string original;
        std::optional<std::string> missing;
    };
    const std::string unknown = tr("Unknown");
    const Case cases[] = {
        {"full", similar, full, tr("pHash similarity: 96.9% · distance 2/64"),
         tr("Favorite: " + tr("Yes") + " · Albums: 2"), tr("Captured May 1, 2024 at 10:20\u202FAM"),
         tr("Original file · 1.2 MB · 4032 × 3024"),
         tr("Couldn't read from Photos: " + tr("RAW pair file") + ", foo_bar")},
        {"favorite unknown", noDistance, favoriteUnknown, tr("pHash similarity: 50.0% · distance 0/64"),
         tr("Favorite: " + unknown + " · Albums: 2"), tr("Capture date unknown"), tr("Original file · 999 bytes"),
         std::nullopt},
        {"no height", exact, noHeight, std::nullopt, tr("Favorite: " + tr("No") + " · Albums: " + unknown),
         tr("Captured May 1, 2024 at 10:20\u202FAM"), tr("Original file · 1.2 MB"), std::nullopt},
        {"no presentation", similar, std::nullopt, tr("pHash similarity: 96.9% · distance 2/64"), std::nullopt,
         std::nullopt, tr("Original file · 1.2 MB"),
         tr("Couldn't read from Photos: " + tr("RAW pair file") + ", foo_bar")},
        {"restored, title unread", restoredUnread, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         tr("Original file · 1.2 MB"), tr("Couldn't read from Photos: " + tr("Title"))},
        {"restored", restored, std::nullopt, std::nullopt, std::nullopt, std::nullopt, tr("Original file · 1.2 MB"),
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        screens::PresentationMap presentations;
        if (c.metadata) presentations[c.member.id()] = NativePresentation{{}, *c.metadata};
        screens::MemberCardState state;
        // The state points into the map, so the entry has to be there before its address is taken,
        // and the map has to live as long as the state is used.
        state.presentation = c.metadata ? &presentations.at(c.member.id()) : nullptr;
        // Ticked and not selectable at once: the toggle must show the tick and still be disabled,
        // so neither flag may be worked out from the other.
        state.selected = true;
        state.selectable = false;
        card.refresh(localizer(), c.member, testing::hex64('1'), presentations, state);
        // Checks a line both ways: it must be visible exactly when a text is expected, and its
        // text is read only in that case.
        auto expectLine = [&](const char* name, const std::optional<std::string>& line) {
            EXPECT_EQ(shown(card, name), line.has_value()) << name;
            if (line) {
                EXPECT_EQ(text(card, name), *line);
            }
        };
        expectLine("member-similarity", c.similarity);
        expectLine("member-favorite-albums", c.favorite);
        expectLine("member-capture-date", c.capture);
        expectLine("member-original-file", c.original);
        expectLine("member-missing-metadata", c.missing);
        auto* toggle = find<QCheckBox>(card, "select-album-member");
        EXPECT_EQ(toggle->isVisibleTo(&card), c.metadata.has_value());
        if (c.metadata) {
            EXPECT_EQ(toggle->text().toStdString(), tr("Select for review album"));
            EXPECT_TRUE(toggle->isChecked());
            EXPECT_FALSE(toggle->isEnabled());
        }
        // The thumbnail: a placeholder without decodable bytes, captioned with the capture date or size.
        auto* thumbnail = find<screens::MemberThumbnail>(card, "member-thumbnail");
        EXPECT_FALSE(thumbnail->showsImage());
    }

    // This model has no catalog and ignores the tick: the toggle goes back to what the model holds.
    screens::PresentationMap presentations{{exact.id(), NativePresentation{{}, full}}};
    screens::MemberCardState state;
    state.presentation = &presentations.at(exact.id());
    card.refresh(localizer(), exact, testing::hex64('1'), presentations, state);
    auto* toggle = find<QCheckBox>(card, "select-album-member");
    ASSERT_TRUE(toggle->isEnabled());
    // In Qt, click() flips a checkbox by itself before its listeners are told, so the box does not
    // stay unticked for free: the card has to set it back from the model.
    toggle->click();
    EXPECT_FALSE(model->selectedAlbumMembers().contains(testing::hex64('1')));
    EXPECT_FALSE(toggle->isChecked());
}

TEST_P(GroupDetailTest, ComparisonCellsFollowTheirRowsRules) {
    auto formatter = makeSystemFormatter("en_US", "UTC");
    auto known = [](std::string text, std::string identity) {
        return ComparisonCell{std::move(text), std::move(identity)};
    };
    const ComparisonCell unknownCell{"Unknown", std::nullopt};
    struct Case {
        std::string name;
        ComparisonRow row;
        std::vector<std::string> shown;
    };
    // Translation depends on the row as well as the text: in the title row "Yes" is somebody's
    // title and stays as it is, while in the favorite row it is translated. A date that does not
    // parse is shown as stored. For sizes, "+1234400" is read as 1,234,400 despite its sign, while
    // "12a", a lone "-" and a number of twenty nines, too large for 64 bits, are shown unchanged.
    const Case cases[] = {
        {"unknown value is translated", {"title", "Title", {unknownCell, known("Yes", "Yes")}}, {tr("Unknown"), "Yes"}},
        {"yes/no rows are translated",
         {"favorite", "Favorite", {known("Yes", "1"), known("No", "0")}},
         {tr("Yes"), tr("No")}},
        {"capture dates",
         {"captureDate", "Capture date", {known("2024-05-01T10:20:30Z", "a"), known("yesterday", "b")}},
         {"May 1, 2024, 10:20:30\u202FAM", "yesterday"}},
        {"sizes of a row that agrees",
         {"byteCount", "Size", {known("1234000", "1234000"), known("1234000", "1234000")}},
         {"1.2 MB", "1.2 MB"}},
        // 1,234,000 and 1,234,400 both read 1.2 MB: each gets its exact count; 5 MB stands alone. Two cells
        // of the same text and identity are no collision with each other.
        {"sizes that round alike",
         {"byteCount",
          "Size",
          {known("1234000", "1234000"), known("+1234400", "1234400"), known("5000000", "5000000"),
           known("5000000", "5000000")}},
         {"1.2 MB (1,234,000 bytes)", "1.2 MB (1,234,400 bytes)", "5 MB", "5 MB"}},
        {"sizes that do not parse",
         {"byteCount", "Size", {known("12a", "x"), known("99999999999999999999", "y"), known("-", "z")}},
         {"12a", "99999999999999999999", "-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> shown;
        for (std::size_t i = 0; i < c.row.cells.size(); ++i) {
            // The function is given the whole row and an index rather than one cell, because a
            // size's text depends on its neighbours: 1,234,000 reads 1.2 MB alone, but gets its
            // exact count beside 1,234,400.
            shown.push_back(screens::comparisonCellText(c.row, i, localizer(), *formatter).toStdString());
        }
        EXPECT_EQ(shown, c.shown);
    }
}

TEST(CaptureDateTest, OnlyTheDefaultIsoFormParses) {
    // All three texts name the same instant: 12:20:30 less two hours and 05:20:30 plus five hours
    // are both 10:20:30 in UTC. The result is in seconds since 1970.
    EXPECT_EQ(screens::parseCaptureDate("2024-05-01T10:20:30Z"), 1'714'558'830);
    EXPECT_EQ(screens::parseCaptureDate("2024-05-01T12:20:30+02:00"), 1'714'558'830);
    EXPECT_EQ(screens::parseCaptureDate("2024-05-01T05:20:30-05:00"), 1'714'558'830);
    // Each of these breaks one rule: a fraction of a second, no zone, no time, an offset hour of
    // one digit, a day that February lacks even in the leap year 2024, an offset hour beyond 23,
    // and an offset without its colon.
    for (std::string_view bad : {"2024-05-01T10:20:30.5Z", "2024-05-01T10:20:30", "2024-05-01", "2024-05-01T10:20:30+2:00",
                                 "2024-02-30T10:20:30Z", "2024-05-01T10:20:30+24:00", "2024-05-01T10:20:30+0200"}) {
        EXPECT_FALSE(screens::parseCaptureDate(bad)) << bad;
    }
}

LUMASIFT_IN_BOTH_LANGUAGES(GroupDetailTest);

// ---- the near-duplicate fixture over the real engine ----

class NearDuplicateDetailTest : public GroupDetailTest {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps googletest from running the test body, so without a built
        // engine the test stops here with this message instead of waiting for a scan.
        ASSERT_TRUE(std::filesystem::exists(builtEngine().helperExecutable())) << "the engine is not built";
        ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1);
    }
    void TearDown() override {
        // The base class goes first, so the models and screens are taken down while the variable
        // is still set. It is removed afterwards because the environment belongs to the whole
        // process and would reach later tests.
        GroupDetailTest::TearDown();
        ::unsetenv("LUMASIFT_APP_SUPPORT");
    }

    // The fixture's similar group opened in a window.
    screens::ReviewView& openSimilarGroup() {
        // The same path as readyModel, but with the fixture's client over the built engine in
        // place of the scripted one, and with a store for trial decisions.
        auto store = std::make_shared<ReviewResultStore>(folder_.path() / "Results", ReviewScope::synthetic);
        ReviewPreferences preferences;
        preferences.language = GetParam();
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        model_ = lumasift::testing::makeReviewModel(
            lumasift::testing::runEventsUntil, concurrency::TaskContext(executor_),
            std::make_shared<FixtureScanClient>(std::nullopt, builtEngine()), store, ReviewScope::synthetic,
            std::make_shared<TrialDecisionStore>(folder_.path() / "Trial", ReviewScope::synthetic));
        models_.push_back(model_);
        // The scenario has to be chosen before the scan starts, as the scan works on the chosen
        // scenario's pictures.
        model_->setScenario(FixtureScenario::nearDuplicates);
        EXPECT_TRUE(model_->startScan(true));
        // The same condition as in readyModel, with a limit of its own because a real engine run
        // is behind it.
        EXPECT_TRUE(waitFor(
            [&] {
                return model_->phase() != ReviewPhase::scanning() && !model_->resultPreparationInProgress() &&
                       (model_->savedSnapshot() || model_->persistenceNotice());
            },
            60000));
        EXPECT_EQ(model_->phase(), ReviewPhase::ready());
        // value() throws when the report has no list of similar groups at all, so that case fails
        // the test instead of reading an empty optional.
        const std::vector<PreviewGroup>& similar = model_->report()->similarGroups.value();
        EXPECT_FALSE(similar.empty());
        // A copy, so tests can go on using the group whatever later happens to the model's report.
        group_ = similar.front();
        return openGroup(model_, group_.id());
    }

    testing::TempFolder support_;
    std::shared_ptr<ReviewModel> model_;
    PreviewGroup group_;
};

TEST_P(NearDuplicateDetailTest, TheSimilarGroupShowsItsMembersAndRendersInBothLanguages) {
    screens::ReviewView& view = openSimilarGroup();
    ASSERT_TRUE(shown(view, "group-detail"));
    EXPECT_EQ(text(view, "group-title"), tr("Review Similar Moment"));
    ASSERT_GE(group_.members.size(), 2u);
    const std::vector<MemberCard*> cards = visibleCards(view);
    // An ASSERT, since the loop uses one index for both lists.
    ASSERT_EQ(cards.size(), group_.members.size());
    for (std::size_t i = 0; i < cards.size(); ++i) {
        EXPECT_EQ(cards[i]->property("member-key").toString().toStdString(), group_.members[i].id());
        // Live presentations: the image, what is known and the toggle.
        EXPECT_TRUE(cards[i]->findChild<screens::MemberThumbnail*>()->showsImage());
        EXPECT_TRUE(shown(*cards[i], "member-favorite-albums"));
        EXPECT_TRUE(shown(*cards[i], "select-album-member"));
    }
    EXPECT_TRUE(shown(view, "selection-block-slot"));

    // The live result can be compared: the button hands the group to the window's sheet.
    auto* compare = find<QPushButton>(view, "compare-full-images");
    EXPECT_TRUE(compare->isEnabled());
    EXPECT_FALSE(shown(view, "full-image-comparison-unavailable"));
    // The click goes through the view here, not through the recording callback of a bare detail,
    // so the outcome is read from the view's comparisonGroup.
    compare->click();
    ASSERT_TRUE(view.comparisonGroup());
    EXPECT_EQ(view.comparisonGroup()->id(), group_.id());
    // The comparison is closed and the metadata table opened before the pictures are taken, so
    // that the renders show the detail with its table.
    view.closeComparison();

    find<QToolButton>(view, "compare-visible-members")->click();
    view.refreshNow();
    const QString folder = renderFolder();
    const std::string name = "group-detail-" + std::string(reviewLanguageName(GetParam()));
    // One call is expected to write two pictures. The language is part of the name, so the English
    // and the Thai run do not overwrite each other's files.
    EXPECT_EQ(screens::renderToFolder(view, folder, QString::fromStdString(name)).size(), 2);
    // The whole detail at the roomy window's width, beyond what the window's scroll view shows at once.
    QWidget* detail = find(view, "group-detail");
    EXPECT_TRUE(detail->grab().save(folder + "/" + QString::fromStdString(name) + "-whole.png"));
}

TEST_P(NearDuplicateDetailTest, TickingTheSuggestedKeeperAsksForAReasonThatOutlivesThePicker) {
    // Called for the model_ and group_ it leaves behind; the view it returns is not needed, since
    // the test drives a bare detail with its own advice.
    openSimilarGroup();
    // Advice naming the second member as keeper, over the live selection of the fixture's group.
    GroupDetail& screen = detail(model_);
    ProtectionReviewAdvice advice;
    advice.suggestedKeeper = group_.members.at(1).id();
    screen.refresh(localizer(), group_, advice);
    EXPECT_FALSE(shown(screen, "keeper-override-reason"));

    // Finds a member's toggle by the key on its card. The pointers are used again after later
    // refreshes, which works because a refresh of the same page keeps its cards. An unknown key
    // fails the test and gives null, so callers check the pointer before using it.
    auto toggleOf = [&](const std::string& key) -> QCheckBox* {
        for (MemberCard* card : visibleCards(screen)) {
            if (card->property("member-key").toString().toStdString() == key) {
                return find<QCheckBox>(*card, "select-album-member");
            }
        }
        ADD_FAILURE() << "no card for " << key;
        return nullptr;
    };
    // Another member ticked: the keeper stays, so no reason is asked for.
    QCheckBox* other = toggleOf(group_.members.at(0).id());
    ASSERT_TRUE(other && other->isEnabled());
    other->click();
    screen.refresh(localizer(), group_, advice);
    EXPECT_TRUE(other->isChecked());
    EXPECT_FALSE(shown(screen, "keeper-override-reason"));

    // The other member is still ticked, so from here both are. What brings up the question is the
    // tick on the suggested keeper itself, not the number of ticks.
    QCheckBox* keeper = toggleOf(*advice.suggestedKeeper);
    ASSERT_NE(keeper, nullptr);
    keeper->click();
    screen.refresh(localizer(), group_, advice);
    ASSERT_TRUE(model_->selectedAlbumMembers().at(group_.id()).contains(*advice.suggestedKeeper));
    EXPECT_TRUE(keeper->isChecked());
    ASSERT_TRUE(shown(screen, "keeper-override-reason"));
    EXPECT_EQ(text(screen, "keeper-override-reason-title"), tr("Reason for choosing another keeper"));
    auto* picker = find<QComboBox>(screen, "keeper-override-reason-picker");
    std::vector<std::string> options;
    for (int i = 0; i < picker->count(); ++i) options.push_back(picker->itemText(i).toStdString());
    EXPECT_EQ(options,
              (std::vector<std::string>{tr("Choose a reason"), tr("Image quality"), tr("Metadata or album"),
                                        tr("File format"), tr("Personal context"), tr("Recommendation is incorrect")}));
    EXPECT_EQ(picker->currentIndex(), 0);

    // A choice of the user writes the reason; "Choose a reason" removes it.
    auto choose = [&](int index) {
        // In Qt, setCurrentIndex does not emit activated, which is kept for choices made by the
        // user, so the test emits it itself. The refresh then shows whether the picker keeps to
        // what the model now holds.
        picker->setCurrentIndex(index);
        emit picker->activated(index);
        screen.refresh(localizer(), group_, advice);
    };
    // Entry 0 is the prompt and stands for no reason, so the reasons start at 1: entry 3 is "File
    // format" and entry 5 "Recommendation is incorrect".
    choose(3);
    EXPECT_EQ(model_->overrideReasons().at(group_.id()), KeeperOverrideReason::format);
    choose(0);
    EXPECT_FALSE(model_->overrideReasons().contains(group_.id()));
    choose(5);
    EXPECT_EQ(picker->currentIndex(), 5);

    // Unticking hides the picker; the reason stays in the model.
    keeper->click();
    screen.refresh(localizer(), group_, advice);
    EXPECT_FALSE(keeper->isChecked());
    EXPECT_FALSE(shown(screen, "keeper-override-reason"));
    EXPECT_EQ(model_->overrideReasons().at(group_.id()), KeeperOverrideReason::recommendationIncorrect);
}

// googletest treats a derived fixture as a suite of its own, so the line for GroupDetailTest does
// not cover these tests and they need their own.
LUMASIFT_IN_BOTH_LANGUAGES(NearDuplicateDetailTest);

}  // namespace
}  // namespace lumasift
