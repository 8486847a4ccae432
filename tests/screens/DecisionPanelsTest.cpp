// The local decision card, the member and keeper selection block and the album destination controls over
// real review models and their decision, result and album queue stores in a temporary folder: decisions
// saved, undone and recovered from the card with keyed history rows; a "Review later" group's selection
// saved, its album prepared, sent and reconciled; the plan buttons without a picker; the album list of an
// existing album; typed album names surviving refreshes; renders in English and Thai.
#include <gtest/gtest.h>

#include <QBuffer>
#include <QComboBox>
#include <QDir>
#include <QImage>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QRect>
#include <QScrollArea>
#include <QScrollBar>
#include <QToolButton>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Lumasift_Direct/Screens/DecisionPanels.h"
#include "Lumasift_Direct/Screens/DestinationControls.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "tests/screens/ScreensFixture.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace {

using screens::DecisionCard;
using screens::SelectionBlock;
using testing::find;
using testing::inLanguage;
using testing::waitFor;
using L = ReviewLocalization;
using Kind = AlbumActionState::Kind;

// A scan client that returns its report at once, with the live catalog its members were registered in.
class CatalogClient final : public PreviewScanClient {
public:
    CatalogClient(PreviewReport report, std::shared_ptr<NativeReviewCatalog> catalog, ScanCoverage coverage)
        : report_(std::move(report)), catalog_(std::move(catalog)), coverage_(std::move(coverage)) {}
    PreviewReport scan(FixtureScenario, const Progress&, concurrency::CancellationToken) override { return report_; }
    ScanCoverage coverage(const PreviewReport&, FixtureScenario) const override { return coverage_; }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return catalog_; }

private:
    PreviewReport report_;
    std::shared_ptr<NativeReviewCatalog> catalog_;
    ScanCoverage coverage_;
};

// Holds a provider call on its worker until the test opens it.
class Gate {
public:
    void wait() {
        std::unique_lock lock(mutex_);
        reached_ = true;
        changed_.wait(lock, [&] { return open_; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void close() {
        std::lock_guard lock(mutex_);
        open_ = false;
        reached_ = false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool reached_ = false;
    bool open_ = true;
};

// The in-memory album provider with an album list; listing the albums waits at the gate.
class ListingProvider final : public testing::ForwardingProvider<AlbumSelectionProvider> {
public:
    using ForwardingProvider::ForwardingProvider;
    AlbumLibraryBinding currentBinding(concurrency::CancellationToken t) override { return inner_->currentBinding(t); }
    std::vector<AlbumPickerCollection> collections(concurrency::CancellationToken) override {
        gate.wait();
        ++listings;
        return albums;
    }
    std::vector<AlbumPickerCollection> albums;
    std::atomic<int> listings = 0;
    Gate gate;
};

AlbumPickerCollection album(const std::string& id, const std::string& title) { return {{id, true, true}, title}; }

// A small grey PNG, as a library's thumbnail.
Bytes thumbnail() {
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(QColor(120, 120, 120));
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return Bytes(png.begin(), png.end());
}

std::string buttonText(QWidget& root, const char* name) { return find<QPushButton>(root, name)->text().toStdString(); }
bool enabled(QWidget& root, const char* name) { return find(root, name)->isEnabled(); }

// Sends the text as key presses, as typing does.
void type(QLineEdit* field, const QString& text) {
    for (const QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(field, &press);
    }
}

class DecisionPanelsTest : public testing::LanguageTest {
protected:
    void TearDown() override {
        host_.reset();
        LanguageTest::TearDown();
    }

    // The card and the block one under the other in a host of the given width, over the model.
    void makePanels(const std::shared_ptr<ReviewModel>& model) {
        model_ = model;
        host_ = std::make_unique<QWidget>();
        host_->setObjectName("panels-host");
        host_->setAutoFillBackground(true);
        auto* column = new QVBoxLayout(host_.get());
        column->setContentsMargins(26, 26, 26, 26);
        column->setSpacing(18);
        card_ = new DecisionCard(model, formatter(), host_.get());
        block_ = new SelectionBlock(model, formatter(), host_.get());
        column->addWidget(card_);
        column->addWidget(block_);
        column->addStretch(1);
        host_->resize(900, 1200);
        host_->show();
    }
    void refresh() {
        const screens::Localizer tr(model_->preferences().language, {"en-US"});
        card_->refresh(tr, group_);
        block_->refresh(tr, group_);
    }
    bool shown(const char* name) { return testing::shown(*host_, name); }
    std::string text(const char* name) { return testing::text(*host_, name); }
    std::string tr(std::string_view english) const { return inLanguage(english, GetParam()); }

    // A fixture review of the small report with decisions, ready and bound.
    std::shared_ptr<ReviewModel> fixtureModel() {
        auto model = makeModel(GetParam(), true);
        EXPECT_TRUE(model->startScan(true));
        EXPECT_TRUE(waitFor([&] { return model->decisionGroups().size() == 3 && !model->scanTaskInProgress(); }));
        group_ = model->report()->allGroups()[2];
        return model;
    }

    // A library review of one group of four live assets with the album provider given (none: no picker).
    std::shared_ptr<ReviewModel> libraryModel(std::shared_ptr<AlbumExecutionProvider> albumProvider,
                                              bool blockedByExact = false) {
        authority_ = LiveSessionAuthority::create();
        binding_ = AlbumLibraryBinding::make(std::string(NativeReviewCatalog::kLiveLibraryContext),
                                             authority_->activate(authority_->generation()));
        albums_->binding = binding_;
        std::vector<NativeAssetSource> sources;
        for (int m = 0; m < 4; ++m) {
            sources.push_back(catalogtest::source("asset-" + std::to_string(m)));
            albums_->addSource(sources.back());
            library_->presentations[sources.back().nativeID] = {thumbnail(), catalogtest::knownMetadata(m == 1)};
        }
        testing::FakeScanClient scratch;
        PreviewReport report = testing::albumReport(scratch, library_, sources, binding_);
        if (blockedByExact) report.exactResourceGroups[0].blockedByExact = true;
        group_ = report.allGroups()[0];
        store_ = std::make_shared<ReviewResultStore>(folder_.path() / "Library" / "Results", ReviewScope::photosLibrary);
        ReviewPreferences preferences;
        preferences.language = GetParam();
        ReviewPreferencesStore(store_->folder() / kPreferencesFolderName).save(preferences);
        auto model = lumasift::testing::makeReviewModel(
            lumasift::testing::runEventsUntil, concurrency::TaskContext(executor_),
            std::make_shared<CatalogClient>(report, scratch.nativeCatalog, *scratch.scanCoverage), store_,
            ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(folder_.path() / "Library" / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), std::move(albumProvider));
        models_.push_back(model);
        EXPECT_TRUE(model->startScan());
        EXPECT_TRUE(waitFor([&] {
            return model->decisionGroups().size() == 1 && model->decisionIndexAvailable() &&
                   !model->resultPreparationInProgress() && model->presentations().count(group_.members[0].id()) != 0;
        })) << model->statusText()
            << " groups " << model->decisionGroups().size() << " presentations " << model->presentations().size()
            << " notice " << model->persistenceNotice().value_or("-") << model->decisionBindingNotice().value_or("-");
        return model;
    }

    // Clicks a button and waits until the decision or selection change it started has ended.
    void clickAndSettle(const char* name) {
        find<QPushButton>(*host_, name)->click();
        ASSERT_TRUE(waitFor([&] { return !model_->decisionSaveInProgress(); }));
        refresh();
    }

    std::unique_ptr<QWidget> host_;
    DecisionCard* card_ = nullptr;
    SelectionBlock* block_ = nullptr;
    std::shared_ptr<ReviewModel> model_;
    PreviewGroup group_;
    std::shared_ptr<LiveSessionAuthority> authority_;
    AlbumLibraryBinding binding_;
    std::shared_ptr<testing::FakeAlbumProvider> albums_ =
        std::make_shared<testing::FakeAlbumProvider>(std::string(NativeReviewCatalog::kLiveLibraryContext));
    std::shared_ptr<catalogtest::FakeLibrary> library_ = std::make_shared<catalogtest::FakeLibrary>();
    std::shared_ptr<ReviewResultStore> store_;
};

TEST_P(DecisionPanelsTest, DecisionsAreSavedUndoneAndRecoveredFromTheCardWithKeyedHistoryRows) {
    makePanels(fixtureModel());
    refresh();
    auto* choice = find<QComboBox>(*host_, "local-decision-choice");
    EXPECT_TRUE(shown("local-decision-choice"));
    EXPECT_EQ(choice->accessibleName().toStdString(), tr("Local decision"));
    EXPECT_EQ(choice->itemText(0).toStdString(), tr("Keep both"));
    EXPECT_EQ(choice->itemText(1).toStdString(), tr("Review later"));
    EXPECT_EQ(choice->currentIndex(), 0);
    EXPECT_FALSE(shown("saved-local-decision"));
    EXPECT_EQ(buttonText(*host_, "save-local-decision"), tr("Save local decision"));
    EXPECT_TRUE(enabled(*host_, "save-local-decision"));
    EXPECT_EQ(buttonText(*host_, "send-prepared-album"), tr("Send prepared selection to review album"));
    EXPECT_FALSE(enabled(*host_, "send-prepared-album"));
    EXPECT_FALSE(shown("cancel-album-operation"));
    EXPECT_EQ(buttonText(*host_, "undo-local-decision"), tr("Undo local decision"));
    EXPECT_FALSE(enabled(*host_, "undo-local-decision"));
    EXPECT_FALSE(shown("local-decision-message"));
    EXPECT_FALSE(shown("local-decision-history"));
    EXPECT_EQ(text("local-decision-note"), tr("Choose Keep both or Review later. Send Review later photos to a review "
                                              "album, then delete photos yourself in Photos."));
    // A fixture result has no presentations: no selection block.
    EXPECT_FALSE(shown("member-selection-block"));

    // Choosing writes the draft; saving shows the running state, then the saved decision and its history.
    choice->setCurrentIndex(1);
    EXPECT_EQ(model_->decisionDraft(group_.id()), LocalReviewDecision::reviewLater);
    find<QPushButton>(*host_, "save-local-decision")->click();
    refresh();
    EXPECT_EQ(buttonText(*host_, "save-local-decision"), tr("Saving…"));
    EXPECT_FALSE(choice->isEnabled());
    ASSERT_TRUE(waitFor([&] { return !model_->decisionSaveInProgress(); }));
    refresh();
    EXPECT_TRUE(choice->isEnabled());
    EXPECT_EQ(text("local-decision-message"), tr("Local decision saved. No Photos changes."));
    EXPECT_EQ(text("saved-local-decision"), tr(L::compose("Saved local selection: {0}", {tr("Review later")})));
    EXPECT_TRUE(enabled(*host_, "undo-local-decision"));
    auto* toggle = find<QToolButton>(*host_, "local-decision-history");
    EXPECT_TRUE(shown("local-decision-history"));
    EXPECT_EQ(toggle->text().toStdString(), tr(L::compose("Local decision history ({0})", {"1"})));
    EXPECT_FALSE(shown("local-decision-history-content"));  // collapsed at first
    toggle->click();
    EXPECT_TRUE(shown("local-decision-history-content"));
    EXPECT_EQ(text("local-decision-history-note"),
              tr("Undo changes the local choice only. Photos changes cannot be undone here."));
    auto rows = [&] { return host_->findChildren<QWidget*>("local-decision-history-row"); };
    ASSERT_EQ(rows().size(), 1);
    QWidget* saved = rows()[0];
    const std::vector<LocalDecisionHistoryEntry> history = model_->decisionHistory(group_.id());
    EXPECT_EQ(saved->property("history-id").toString().toStdString(), history[0].id);
    EXPECT_EQ(testing::text(*saved, "local-decision-history-change"),
              tr(L::compose("{0}: {1} → {2}", {tr("Saved"), tr("Not decided"), tr("Review later")})));
    EXPECT_EQ(testing::text(*saved, "local-decision-history-date"),
              *formatter()->dateTime(history[0].at + kSecondsFrom1970To2001, SystemFormatter::DateStyle::abbreviatedDate,
                                     SystemFormatter::TimeStyle::standardTime));
    auto* recoverSaved = find<QPushButton>(*saved, "recover-local-decision");
    EXPECT_TRUE(recoverSaved->isVisibleTo(host_.get()));
    EXPECT_EQ(recoverSaved->text().toStdString(), tr("Recover this decision"));

    // Undo adds the newest row on top; the earlier row is the same widget, the disclosure stays open.
    clickAndSettle("undo-local-decision");
    EXPECT_EQ(text("local-decision-message"), tr("Local decision undone. Undoing does not reverse Photos changes."));
    EXPECT_FALSE(shown("saved-local-decision"));
    EXPECT_EQ(choice->currentIndex(), 0);
    EXPECT_TRUE(shown("local-decision-history-content"));
    EXPECT_EQ(toggle->text().toStdString(), tr(L::compose("Local decision history ({0})", {"2"})));
    ASSERT_EQ(rows().size(), 2);
    auto* layout = saved->parentWidget()->layout();
    EXPECT_EQ(layout->indexOf(saved), 1);
    QWidget* undone = layout->itemAt(0)->widget();
    EXPECT_EQ(testing::text(*undone, "local-decision-history-change"),
              tr(L::compose("{0}: {1} → {2}", {tr("Undo"), tr("Review later"), tr("Not decided")})));
    EXPECT_FALSE(find(*undone, "recover-local-decision")->isVisibleTo(host_.get()));  // an undo has none

    // Recovering the saved entry saves its decision again as a new change.
    recoverSaved->click();
    ASSERT_TRUE(waitFor([&] { return !model_->decisionSaveInProgress(); }));
    refresh();
    EXPECT_EQ(text("local-decision-message"),
              tr("Local decision recovered. Undo remains available; Photos is unchanged."));
    EXPECT_EQ(text("saved-local-decision"), tr(L::compose("Saved local selection: {0}", {tr("Review later")})));
    ASSERT_EQ(rows().size(), 3);
    EXPECT_EQ(layout->indexOf(saved), 2);
    EXPECT_EQ(layout->indexOf(undone), 1);
}

// "Saving…" stands in the save button while a save runs: neither that button nor the send button beside it
// moves along their row or changes size before, during or after the save, and the button is wide enough for
// either title. (The saved decision's line that appears above the row after the save moves the row down.)
TEST_P(DecisionPanelsTest, ARunningSaveMovesNoButtonOfTheCard) {
    makePanels(fixtureModel());
    refresh();
    auto* save = find<QPushButton>(*host_, "save-local-decision");
    auto* send = find<QPushButton>(*host_, "send-prepared-album");
    // Lays the host out without running anything else the event loop holds (the save's completion), until a
    // pass moves nothing (a nested layout's change reaches its parent in a later pass), then gives each
    // button's place in the row and its size.
    const auto geometries = [&] {
        std::vector<QRect> now;
        for (std::vector<QRect> last;; last = now) {
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            now = {save->geometry().translated(0, -save->y()), send->geometry().translated(0, -send->y())};
            if (now == last) break;
        }
        EXPECT_EQ(save->y(), send->y());
        return now;
    };
    const std::vector<QRect> before = geometries();
    const auto fits = [&] {
        const int text = save->fontMetrics().size(Qt::TextShowMnemonic, save->text()).width();
        return save->width() > text;
    };
    EXPECT_TRUE(fits());

    find<QComboBox>(*host_, "local-decision-choice")->setCurrentIndex(1);
    save->click();
    refresh();
    ASSERT_EQ(save->text().toStdString(), tr("Saving…"));
    EXPECT_EQ(geometries(), before);
    EXPECT_TRUE(fits());
    ASSERT_TRUE(waitFor([&] { return !model_->decisionSaveInProgress(); }));
    refresh();
    ASSERT_EQ(save->text().toStdString(), tr("Save local decision"));
    EXPECT_EQ(geometries(), before);
}

TEST_P(DecisionPanelsTest, ARestoredResultDisablesTheChoiceAndRecoveryButKeepsTheCard) {
    {
        auto first = fixtureModel();
        first->setDecisionDraft(LocalReviewDecision::reviewLater, group_.id());
        ASSERT_TRUE(first->saveDecision(group_.id()));
        ASSERT_TRUE(waitFor([&] { return !first->decisionSaveInProgress(); }));
        retire(first);
    }
    auto restored = makeModel(GetParam(), true);
    ASSERT_TRUE(restored->restoredResult());
    group_ = restored->report()->allGroups()[2];
    makePanels(restored);
    refresh();
    EXPECT_FALSE(enabled(*host_, "local-decision-choice"));
    EXPECT_FALSE(enabled(*host_, "save-local-decision"));
    EXPECT_FALSE(enabled(*host_, "undo-local-decision"));
    EXPECT_FALSE(enabled(*host_, "send-prepared-album"));
    // None of the steps can be taken here: the note says how editing comes back instead.
    EXPECT_TRUE(shown("local-decision-note"));
    EXPECT_EQ(text("local-decision-note"),
              tr("Saved local choices only. Current Photos data is unverified; editing requires a fresh scan."));
    EXPECT_EQ(find<QComboBox>(*host_, "local-decision-choice")->currentIndex(), 1);
}

// A restored review whose decisions cannot be read shows no choice rather than a "Keep both" it never saved.
TEST_P(DecisionPanelsTest, ARestoredResultWithoutItsDecisionsShowsNoChoice) {
    std::filesystem::path ledger;
    {
        auto first = fixtureModel();
        first->setDecisionDraft(LocalReviewDecision::reviewLater, group_.id());
        ASSERT_TRUE(first->saveDecision(group_.id()));
        ASSERT_TRUE(waitFor([&] { return !first->decisionSaveInProgress(); }));
        ledger = first->decisionPolicy()->store().fileURL();
        retire(first);
    }
    std::filesystem::rename(ledger, ledger.string() + ".aside");
    auto restored = makeModel(GetParam(), true);
    ASSERT_TRUE(restored->restoredResult());
    ASSERT_FALSE(restored->decisionIndexAvailable());
    group_ = restored->report()->allGroups()[2];
    makePanels(restored);
    refresh();
    EXPECT_TRUE(shown("local-decision-choice"));
    EXPECT_EQ(find<QComboBox>(*host_, "local-decision-choice")->currentIndex(), -1);
    EXPECT_FALSE(shown("saved-local-decision"));
}

TEST_P(DecisionPanelsTest, WithoutLocalActionsTheCardShowsNoChoiceButItsButtonsAndNote) {
    // A library review without an action context offers no local actions.
    auto store = std::make_shared<ReviewResultStore>(folder_.path() / "Results", ReviewScope::photosLibrary);
    ReviewPreferences preferences;
    preferences.language = GetParam();
    ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
    auto model = lumasift::testing::makeReviewModel(
        lumasift::testing::runEventsUntil, concurrency::TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
        std::make_shared<TrialDecisionStore>(folder_.path() / "Trial", ReviewScope::photosLibrary));
    models_.push_back(model);
    ASSERT_TRUE(model->startScan());
    ASSERT_TRUE(waitFor([&] { return model->phase() == ReviewPhase::ready(); }));
    group_ = model->report()->allGroups()[0];
    makePanels(model);
    refresh();
    EXPECT_FALSE(shown("local-decision-choice"));
    EXPECT_FALSE(shown("saved-local-decision"));
    EXPECT_TRUE(shown("save-local-decision"));
    EXPECT_FALSE(enabled(*host_, "save-local-decision"));
    EXPECT_TRUE(shown("send-prepared-album"));
    EXPECT_TRUE(shown("undo-local-decision"));
    EXPECT_TRUE(shown("local-decision-note"));
}

TEST_P(DecisionPanelsTest, AReviewLaterGroupIsQueuedPreparedSentAndReconciledFromThePanels) {
    makePanels(libraryModel(albums_));
    ASSERT_TRUE(model_->albumPicker());
    refresh();
    ASSERT_TRUE(shown("member-selection-block"));
    EXPECT_EQ(buttonText(*host_, "save-local-album-selection"), tr("Save member and keeper selection"));
    EXPECT_FALSE(enabled(*host_, "save-local-album-selection"));
    EXPECT_EQ(buttonText(*host_, "undo-local-album-selection"), tr("Undo member and keeper selection"));
    EXPECT_FALSE(enabled(*host_, "undo-local-album-selection"));
    EXPECT_FALSE(shown("member-selection-history"));
    EXPECT_TRUE(shown("album-destination-controls"));
    EXPECT_FALSE(shown("album-plan-buttons"));
    EXPECT_EQ(text("member-selection-note"), tr("Save Review later, then save the member and keeper selection. Then "
                                                "choose a review album, prepare and send."));
    EXPECT_FALSE(shown("saved-album-queue"));

    // "Review later" saved from the card, two members ticked (as the member cards do), the selection saved.
    find<QComboBox>(*host_, "local-decision-choice")->setCurrentIndex(1);
    clickAndSettle("save-local-decision");
    model_->setAlbumMember(group_.members[0].id(), true, group_.id());
    model_->setAlbumMember(group_.members[1].id(), true, group_.id());
    refresh();
    ASSERT_TRUE(enabled(*host_, "save-local-album-selection"));
    clickAndSettle("save-local-album-selection");
    EXPECT_EQ(text("album-gate-message"),
              tr("Selection saved: 2 selected, 2 kept. Choose a review album, then prepare and send."));
    EXPECT_EQ(text("saved-album-queue"), tr("Saved queue: 2 selected · 2 kept. Revalidation required before execution."));
    EXPECT_TRUE(enabled(*host_, "undo-local-album-selection"));
    auto* toggle = find<QToolButton>(*host_, "member-selection-history");
    EXPECT_EQ(toggle->text().toStdString(), tr(L::compose("Member selection history ({0})", {"1"})));
    toggle->click();
    EXPECT_EQ(text("member-selection-history-note"), tr("Local queue only. Undo does not undo Photos changes."));
    const std::vector<SelectionHistoryEntry> history = model_->selectionHistory(group_.id());
    ASSERT_EQ(history.size(), 1u);
    const std::string when = *formatter()->dateTime(history[0].at + kSecondsFrom1970To2001,
                                                    SystemFormatter::DateStyle::abbreviatedDate,
                                                    SystemFormatter::TimeStyle::standardTime);
    EXPECT_EQ(text("member-selection-history-change"),
              tr(L::compose("{0}: {1} → {2} selected · {3}", {tr("Saved"), tr("Not queued"), "2", when})));
    EXPECT_EQ(buttonText(*host_, "recover-member-selection"), tr("Recover this member selection"));
    EXPECT_TRUE(enabled(*host_, "recover-member-selection"));
    QWidget* row = find(*host_, "member-selection-history-row");

    // The album name being typed survives refreshes, cursor and all, and is the picker's title.
    auto* name = find<QLineEdit>(*host_, "review-album-name");
    EXPECT_EQ(name->placeholderText().toStdString(), tr("Album name"));
    EXPECT_EQ(name->text().toStdString(), "Lumasift Review");
    name->setFocus();
    name->setCursorPosition(8);
    type(name, " Dec");
    EXPECT_EQ(model_->albumPicker()->newTitle(), "Lumasift Dec Review");
    refresh();
    EXPECT_EQ(name->text().toStdString(), "Lumasift Dec Review");
    EXPECT_EQ(name->cursorPosition(), 12);
    EXPECT_EQ(find(*host_, "member-selection-history-row"), row);  // the row is reused

    // Prepare, then send: the card's send button takes the prepared operation.
    EXPECT_EQ(buttonText(*host_, "prepare-album"), tr("Prepare selected assets"));
    ASSERT_TRUE(enabled(*host_, "prepare-album"));
    EXPECT_FALSE(enabled(*host_, "send-prepared-album"));
    find<QPushButton>(*host_, "prepare-album")->click();
    refresh();
    EXPECT_EQ(buttonText(*host_, "prepare-album"), tr("Preparing…"));
    EXPECT_TRUE(shown("cancel-album-operation"));
    EXPECT_FALSE(enabled(*host_, "review-album-name"));
    EXPECT_FALSE(enabled(*host_, "review-album-target"));
    EXPECT_FALSE(enabled(*host_, "recover-member-selection"));
    ASSERT_TRUE(waitFor([&] { return !model_->albumPlanningInProgress(); }));
    refresh();
    EXPECT_EQ(text("album-gate-message"), tr("Review album selection prepared. Send it explicitly to continue."));
    EXPECT_FALSE(shown("cancel-album-operation"));
    ASSERT_TRUE(enabled(*host_, "send-prepared-album"));

    // A send whose outcome is lost offers the reconcile through the same button, and only then.
    albums_->createFailsAfterReserve = true;
    find<QPushButton>(*host_, "send-prepared-album")->click();
    ASSERT_TRUE(waitFor([&] { return !model_->albumExecutionInProgress(); }));
    refresh();
    ASSERT_EQ(model_->albumActionState(), AlbumActionState::of(Kind::indeterminate));
    EXPECT_EQ(buttonText(*host_, "send-prepared-album"), tr("Reconcile album result"));
    EXPECT_TRUE(enabled(*host_, "send-prepared-album"));
    albums_->createFailsAfterReserve = false;
    find<QPushButton>(*host_, "send-prepared-album")->click();
    ASSERT_TRUE(waitFor([&] { return !model_->albumExecutionInProgress(); }));
    refresh();
    EXPECT_EQ(model_->albumActionState(), AlbumActionState::completed(2));
    EXPECT_EQ(buttonText(*host_, "send-prepared-album"), tr("Send prepared selection to review album"));
    ASSERT_EQ(albums_->titles().size(), 1u);
    EXPECT_EQ(albums_->titles().begin()->second, "Lumasift Dec Review");
}

TEST_P(DecisionPanelsTest, WithoutAnAlbumPickerThePlanButtonsSaveTheNewAndExistingPlans) {
    makePanels(libraryModel(nullptr));
    ASSERT_FALSE(model_->albumPicker());
    testing::queueReviewLater(*model_, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    refresh();
    EXPECT_FALSE(shown("album-destination-controls"));
    ASSERT_TRUE(shown("album-plan-buttons"));
    EXPECT_EQ(buttonText(*host_, "plan-new-review-album"), tr("Plan selected assets · New album"));
    EXPECT_EQ(buttonText(*host_, "plan-existing-review-album"), tr("Plan selected assets · Existing album"));
    // A plan is saved on a worker.
    const auto planned = [&] { return waitFor([&] { return !model_->albumPlanningInProgress(); }); };
    find<QPushButton>(*host_, "plan-new-review-album")->click();
    ASSERT_TRUE(planned());
    refresh();
    EXPECT_EQ(text("album-gate-message"), tr("Saved selection of 2 asset for a new review album plan. No Photos "
                                             "changes. Reopen requires revalidation before execution."));
    find<QPushButton>(*host_, "plan-existing-review-album")->click();
    ASSERT_TRUE(planned());
    refresh();
    EXPECT_EQ(text("album-gate-message"), tr("Saved selection of 2 asset for an existing review album plan. No Photos "
                                             "changes. Reopen requires revalidation before execution."));
    EXPECT_EQ(text("saved-album-queue"), tr("Saved queue: 2 selected · 2 kept. Revalidation required before execution."));
    // The plan buttons are never disabled, even while nothing can be planned.
    model_->setAlbumMember(group_.members[2].id(), true, group_.id());
    refresh();
    EXPECT_TRUE(enabled(*host_, "plan-new-review-album"));
    EXPECT_TRUE(enabled(*host_, "plan-existing-review-album"));
}

TEST_P(DecisionPanelsTest, AnExistingAlbumIsChosenFromTheLoadedList) {
    auto listing = std::make_shared<ListingProvider>(albums_);
    for (const char* id : {"album-b", "album-u1", "album-u2", "album-x"}) albums_->addAlbum(id);
    makePanels(libraryModel(listing));
    testing::queueReviewLater(*model_, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    refresh();
    auto* target = find<QComboBox>(*host_, "review-album-target");
    EXPECT_EQ(target->accessibleName().toStdString(), tr("Review album"));
    EXPECT_EQ(target->itemText(0).toStdString(), tr("Create a new album"));
    EXPECT_EQ(target->itemText(1).toStdString(), tr("Use an existing album"));
    EXPECT_TRUE(shown("review-album-name"));
    EXPECT_FALSE(shown("review-album-existing"));
    EXPECT_FALSE(shown("cancel-album-selection"));

    // An empty name leaves nothing to prepare.
    auto* name = find<QLineEdit>(*host_, "review-album-name");
    name->selectAll();
    QKeyEvent erase(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(name, &erase);
    EXPECT_EQ(model_->albumPicker()->newTitle(), "");
    refresh();
    EXPECT_FALSE(enabled(*host_, "prepare-album"));

    target->setCurrentIndex(1);
    EXPECT_EQ(model_->albumPicker()->target(), ReviewAlbumTarget::existingReviewAlbum);
    refresh();
    EXPECT_FALSE(shown("review-album-name"));
    ASSERT_TRUE(shown("review-album-existing"));
    auto* choice = find<QComboBox>(*host_, "review-album-choice");
    EXPECT_EQ(choice->accessibleName().toStdString(), tr("Album"));
    ASSERT_EQ(choice->count(), 1);
    EXPECT_EQ(choice->itemText(0).toStdString(), tr("Choose an album"));
    EXPECT_FALSE(enabled(*host_, "prepare-album"));
    EXPECT_EQ(buttonText(*host_, "refresh-albums"), tr("Refresh albums"));

    // A library without writable albums says so.
    find<QPushButton>(*host_, "refresh-albums")->click();
    ASSERT_TRUE(waitFor([&] { return !model_->albumPicker()->isLoading(); }));
    refresh();
    EXPECT_EQ(choice->count(), 1);
    EXPECT_EQ(text("album-picker-message"), tr("No writable review album is available."));

    // Loading: the list and the refresh button wait, the load can be cancelled.
    listing->albums = {album("album-b", "Beach"), album("album-u1", "  "), album("album-u2", ""),
                       album("album-x", "Untitled albums 2020")};
    listing->gate.close();
    find<QPushButton>(*host_, "refresh-albums")->click();
    refresh();
    EXPECT_EQ(buttonText(*host_, "refresh-albums"), tr("Loading…"));
    EXPECT_FALSE(enabled(*host_, "refresh-albums"));
    EXPECT_FALSE(enabled(*host_, "review-album-choice"));
    ASSERT_TRUE(shown("cancel-album-selection"));
    EXPECT_EQ(buttonText(*host_, "cancel-album-selection"), tr("Cancel album selection"));
    find<QPushButton>(*host_, "cancel-album-selection")->click();
    refresh();
    EXPECT_FALSE(shown("cancel-album-selection"));
    EXPECT_EQ(buttonText(*host_, "refresh-albums"), tr("Refresh albums"));
    EXPECT_TRUE(enabled(*host_, "refresh-albums"));
    listing->gate.open();

    find<QPushButton>(*host_, "refresh-albums")->click();
    ASSERT_TRUE(waitFor([&] { return !model_->albumPicker()->isLoading(); }));
    refresh();
    EXPECT_FALSE(shown("album-picker-message"));
    ASSERT_EQ(choice->count(), 5);
    // The picker's own titles for unnamed albums are localized; a title the user gave stands as it is.
    std::vector<std::string> labels;
    for (int i = 1; i < choice->count(); ++i) labels.push_back(choice->itemText(i).toStdString());
    // In the picker's order: blank titles sort first.
    EXPECT_EQ(labels, (std::vector<std::string>{tr("Untitled album"), tr("Untitled album") + " (2)", "Beach",
                                                "Untitled albums 2020"}));
    EXPECT_TRUE(enabled(*host_, "review-album-choice"));
    EXPECT_FALSE(enabled(*host_, "prepare-album"));

    choice->setCurrentIndex(1);
    EXPECT_EQ(model_->albumPicker()->selectedChoice(), model_->albumPicker()->choices()[0].id);
    refresh();
    EXPECT_TRUE(enabled(*host_, "prepare-album"));
    // "Choose an album" writes nothing: the earlier album stays chosen and shown.
    choice->setCurrentIndex(0);
    EXPECT_EQ(model_->albumPicker()->selectedChoice(), model_->albumPicker()->choices()[0].id);
    EXPECT_EQ(choice->currentIndex(), 1);
    refresh();
    EXPECT_EQ(choice->currentIndex(), 1);
    EXPECT_TRUE(enabled(*host_, "prepare-album"));
}

// Choosing "Use an existing album" shows the library's albums without a press of "Refresh albums"; the
// picker's state itself (as a restore sets it) loads nothing.
TEST_P(DecisionPanelsTest, ChoosingAnExistingAlbumLoadsTheListOnce) {
    auto listing = std::make_shared<ListingProvider>(albums_);
    albums_->addAlbum("album-b");
    listing->albums = {album("album-b", "Beach")};
    makePanels(libraryModel(listing));
    testing::queueReviewLater(*model_, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    refresh();
    auto* target = find<QComboBox>(*host_, "review-album-target");
    target->setCurrentIndex(1);
    EXPECT_FALSE(model_->albumPicker()->isLoading());

    emit target->activated(1);
    ASSERT_TRUE(waitFor([&] { return !model_->albumPicker()->isLoading(); }));
    refresh();
    auto* choice = find<QComboBox>(*host_, "review-album-choice");
    ASSERT_EQ(choice->count(), 2);
    EXPECT_EQ(choice->itemText(1).toStdString(), "Beach");
    // A list already there is not loaded again.
    emit target->activated(1);
    EXPECT_FALSE(model_->albumPicker()->isLoading());
    EXPECT_EQ(listing->listings, 1);
}

TEST_P(DecisionPanelsTest, ThePanelsRenderInTheLanguage) {
    makePanels(libraryModel(albums_));
    testing::queueReviewLater(*model_, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    model_->setDecisionDraft(LocalReviewDecision::reviewLater, group_.id());
    refresh();
    find<QToolButton>(*host_, "member-selection-history")->click();
    find<QPushButton>(*host_, "prepare-album")->click();
    ASSERT_TRUE(waitFor([&] { return !model_->albumPlanningInProgress(); }));
    refresh();
    const QString folder = renderFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    for (int width : {900, 620}) {
        host_->resize(width, 1200);
        host_->resize(width, host_->layout()->totalHeightForWidth(width));
        const QString path = QString("%1/decision-panels-%2-%3.png")
                                 .arg(folder, QString::fromUtf8(reviewLanguageName(GetParam()).data()))
                                 .arg(width);
        EXPECT_TRUE(host_->grab().save(path)) << path.toStdString();
    }
}

// In the window the panels sit in the group detail's slots and follow the model's changes and the album
// picker's own announcements without any refresh by hand.
TEST_P(DecisionPanelsTest, InTheWindowThePanelsFillTheGroupDetailsSlotsAndFollowTheAlbumPicker) {
    auto listing = std::make_shared<ListingProvider>(albums_);
    listing->albums = {album("album-b", "Beach")};
    albums_->addAlbum("album-b");
    auto model = libraryModel(listing);
    testing::queueReviewLater(*model, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    screens::ReviewView& view = makeView(model, screens::ReviewContext::photosLibrary);
    model->navigate(ReviewRoute::group(group_.id()));
    ASSERT_TRUE(waitFor([&] { return testing::shown(view, "member-selection-block"); }));
    EXPECT_TRUE(find(view, "decision-card-slot")->isAncestorOf(find(view, "local-decision-card")));
    EXPECT_TRUE(find(view, "selection-block-slot")->isAncestorOf(find(view, "member-selection-block")));
    EXPECT_EQ(find<QPushButton>(view, "save-local-album-selection")->text().toStdString(),
              tr("Save member and keeper selection"));

    // A choice of target announces through the model; the list loading and loaded only through the picker.
    find<QComboBox>(view, "review-album-target")->setCurrentIndex(1);
    ASSERT_TRUE(waitFor([&] { return testing::shown(view, "review-album-existing"); }));
    listing->gate.close();
    find<QPushButton>(view, "refresh-albums")->click();
    ASSERT_TRUE(waitFor([&] { return testing::shown(view, "cancel-album-selection"); }));
    EXPECT_EQ(find<QPushButton>(view, "refresh-albums")->text().toStdString(), tr("Loading…"));
    listing->gate.open();
    ASSERT_TRUE(waitFor([&] { return find<QComboBox>(view, "review-album-choice")->count() == 2; }));
    ASSERT_TRUE(waitFor([&] { return !testing::shown(view, "cancel-album-selection"); }));
    EXPECT_EQ(find<QComboBox>(view, "review-album-choice")->itemText(1).toStdString(), "Beach");

    // The window scrolled down to the panels, at both render sizes.
    model->setAlbumMember(group_.members[2].id(), true, group_.id());
    const QString folder = renderFolder();
    ASSERT_TRUE(QDir().mkpath(folder));
    for (const QSize& size : screens::kRenderSizes) {
        screens::renderWindow(view, size);
        find<QScrollArea>(view, "content-scroll")->ensureWidgetVisible(find(view, "local-decision-card"), 0, 0);
        const QString path = QString("%1/decision-panels-window-%2-%3x%4.png")
                                 .arg(folder, QString::fromUtf8(reviewLanguageName(GetParam()).data()))
                                 .arg(size.width())
                                 .arg(size.height());
        EXPECT_TRUE(screens::renderWindow(view, size).save(path)) << path.toStdString();
    }
}

TEST_P(DecisionPanelsTest, SavingAndPreparingKeepThePageAndShowTheOutcomeBelowTheButton) {
    auto model = libraryModel(albums_);
    testing::queueReviewLater(*model, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    model->setAlbumMember(group_.members[2].id(), true, group_.id());
    screens::ReviewView& view = makeView(model, screens::ReviewContext::photosLibrary);
    view.resize(900, 660);
    model->navigate(ReviewRoute::group(group_.id()));
    ASSERT_TRUE(waitFor([&] { return testing::shown(view, "member-selection-block"); }));
    auto* scroll = find<QScrollArea>(view, "content-scroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    QWidget* outcome = find(view, "album-gate-message");
    const auto top = [&](QWidget* widget) { return widget->mapTo(scroll->widget(), QPoint()).y(); };
    const auto bottom = [&](QWidget* widget) { return top(widget) + widget->height(); };

    // Each button pressed as a pointer does (it takes the focus) while it stands at the foot of the page.
    // Its work disables it and the focus passes on to controls out of sight; the button stays where it
    // stood in the view, also when the earlier outcome above it moved away (the photos above may still grow
    // as their images arrive), and the outcome stands right below the control that asked (one spacing of
    // the block's column).
    const auto press = [&](const char* name, QWidget* asker, const std::function<bool()>& ended, std::string_view said) {
        auto* button = find<QPushButton>(view, name);
        ASSERT_TRUE(waitFor([&] {
            scroll->ensureWidgetVisible(button, 0, 0);
            return button->isEnabled() && bar->value() > 0 &&
                   bottom(button) == bar->value() + scroll->viewport()->height();
        }));
        const QPoint before = button->mapTo(scroll->viewport(), QPoint());
        button->setFocus(Qt::MouseFocusReason);
        button->click();
        ASSERT_TRUE(waitFor(ended));
        ASSERT_TRUE(waitFor(
            [&] { return testing::text(view, "album-gate-message") == tr(said) && top(outcome) > bottom(asker); }));
        EXPECT_TRUE(waitFor([&] { return button->mapTo(scroll->viewport(), QPoint()) == before; })) << name;
        EXPECT_EQ(button->mapTo(scroll->viewport(), QPoint()), before) << name;
        EXPECT_LE(top(outcome) - bottom(asker), 10) << name;
        EXPECT_FALSE(button->hasFocus());
    };
    QWidget* undo = find(view, "undo-local-album-selection");
    QWidget* destination = find(view, "album-destination-controls");
    // A group that is not blocked by an exact group gives no reason beside its save.
    EXPECT_FALSE(testing::shown(view, "album-selection-blocked"));
    press(
        "save-local-album-selection", find(view, "undo-local-album-selection"),
        [&] { return !model->decisionSaveInProgress(); },
        "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send.");
    press(
        "prepare-album", destination,
        [&] { return !model->albumPlanningInProgress() && model->isPreparedAlbumGroup(group_.id()); },
        "Review album selection prepared. Send it explicitly to continue.");
    // Where "Selection saved" stood, between the selection's history and the destination, no empty room
    // is left: one spacing of the block's column.
    QWidget* history = find(view, "member-selection-history-disclosure");
    ASSERT_TRUE(history->isVisible());
    EXPECT_EQ(top(history), bottom(undo) + 10);
    EXPECT_EQ(top(destination), bottom(history) + 10);

    // A name typed afterwards drops the prepared operation, and the send button goes off with it.
    ASSERT_TRUE(waitFor([&] { return enabled(view, "send-prepared-album"); }));
    type(find<QLineEdit>(view, "review-album-name"), "x");
    ASSERT_TRUE(waitFor([&] { return !enabled(view, "send-prepared-album"); }));

    // The send's outcome stands in the decision card, right below the send button (one spacing of its column).
    find<QPushButton>(view, "prepare-album")->click();
    auto* send = find<QPushButton>(view, "send-prepared-album");
    ASSERT_TRUE(waitFor([&] { return send->isEnabled(); }));
    send->click();
    ASSERT_TRUE(waitFor([&] { return model->albumActionState() == AlbumActionState::completed(3); }));
    ASSERT_TRUE(waitFor([&] {
        return testing::text(view, "album-gate-message") == tr("Review album operation verified: 3 selected assets.") &&
               outcome->isVisible();
    }));
    EXPECT_TRUE(find(view, "local-decision-card")->isAncestorOf(outcome));
    EXPECT_GT(top(outcome), bottom(send));
    EXPECT_LE(top(outcome) - bottom(send), 14);
}

// Choosing another value in the decision box clears the outcome line under the card's buttons. With the page
// scrolled to its end, that line's height no longer pulls the view back: the box, the saved decision's line
// and the buttons stay where they stood in the view.
TEST_P(DecisionPanelsTest, ChoosingADecisionAtTheFootOfThePageMovesNothingInView) {
    auto model = libraryModel(albums_);
    screens::ReviewView& view = makeView(model, screens::ReviewContext::photosLibrary);
    model->navigate(ReviewRoute::group(group_.id()));
    ASSERT_TRUE(waitFor([&] { return testing::shown(view, "member-selection-block"); }));
    auto* choice = find<QComboBox>(view, "local-decision-choice");
    choice->setCurrentIndex(1);
    auto* save = find<QPushButton>(view, "save-local-decision");
    ASSERT_TRUE(waitFor([&] { return save->isEnabled(); }));
    save->click();
    ASSERT_TRUE(waitFor([&] {
        return !model->decisionSaveInProgress() && testing::shown(view, "local-decision-message") &&
               testing::shown(view, "saved-local-decision");
    }));

    auto* scroll = find<QScrollArea>(view, "content-scroll");
    QScrollBar* bar = scroll->verticalScrollBar();
    const std::vector<QWidget*> watched = {choice, find(view, "saved-local-decision"), save,
                                           find(view, "undo-local-decision")};
    const auto places = [&] {
        std::vector<QPoint> out;
        for (QWidget* widget : watched) out.push_back(widget->mapTo(scroll->viewport(), QPoint()));
        return out;
    };
    ASSERT_TRUE(waitFor([&] {
        bar->setValue(bar->maximum());
        return bar->value() > 0 && places()[0].y() >= 0 && bar->value() == bar->maximum() &&
               bar->value() + scroll->viewport()->height() == scroll->widget()->height();
    }));
    const std::vector<QPoint> before = places();

    choice->setFocus(Qt::MouseFocusReason);
    choice->setCurrentIndex(0);
    ASSERT_TRUE(waitFor([&] { return !testing::shown(view, "local-decision-message"); }));
    EXPECT_FALSE(model->decisionMessage().has_value());
    EXPECT_TRUE(waitFor([&] { return places() == before; }));
    EXPECT_EQ(places(), before);

    // Scrolled up, the view keeps no room below the page it no longer needs: the column's bottom margin
    // alone stands under the screen.
    bar->setValue(0);
    QWidget* screen = find(view, "route-screen");
    EXPECT_TRUE(waitFor([&] {
        return scroll->widget()->height() == screen->mapTo(scroll->widget(), QPoint()).y() + screen->height() + 16;
    }));
}

// A group that an exact group blocks can never have its selection saved in this result, whatever is decided
// and ticked: the reason stands right under the disabled save, in the language of the screen.
TEST_P(DecisionPanelsTest, ABlockedGroupSaysUnderItsSaveWhyItsSelectionCannotBeSaved) {
    makePanels(libraryModel(albums_, true));
    refresh();
    EXPECT_TRUE(shown("album-selection-blocked"));
    find<QComboBox>(*host_, "local-decision-choice")->setCurrentIndex(1);
    clickAndSettle("save-local-decision");
    ASSERT_EQ(model_->savedDecisions().at(group_.id()), LocalReviewDecision::reviewLater);
    model_->setAlbumMember(group_.members[2].id(), true, group_.id());
    refresh();
    ASSERT_TRUE(waitFor([&] {
        refresh();
        return model_->storeViewsSettled();
    }));

    EXPECT_FALSE(enabled(*host_, "save-local-album-selection"));
    ASSERT_TRUE(shown("album-selection-blocked"));
    EXPECT_EQ(text("album-selection-blocked"),
              tr("This Similar Moment holds exact copies, so its members can't be sent to a review album. Review "
                 "the copies in Exact resource groups; after you delete them in Photos, scan again."));
    QWidget* save = find(*host_, "save-local-album-selection");
    QWidget* reason = find(*host_, "album-selection-blocked");
    QWidget* undo = find(*host_, "undo-local-album-selection");
    EXPECT_GT(reason->y(), save->y() + save->height());
    EXPECT_GT(undo->y(), reason->y() + reason->height());

    // Nothing offers the album steps the reason rules out: no preparation, no guide to it.
    ASSERT_TRUE(model_->albumPicker() && model_->albumPicker()->isReady());
    EXPECT_FALSE(model_->canPrepareAlbum(group_.id()));
    EXPECT_FALSE(enabled(*host_, "prepare-album"));
    EXPECT_FALSE(shown("member-selection-note"));
    // A preparation asked for anyway is refused for that reason, not sent to validate and retry; a plan keeps
    // its own text with the reason under it.
    const std::string exact =
        "This Similar Moment holds exact copies, so its members can't be sent to a review "
        "album. Review the copies in Exact resource groups; after you delete them in Photos, "
        "scan again.";
    model_->planReviewAlbum(group_.id());
    ASSERT_TRUE(waitFor([&] { return !model_->albumPlanningInProgress(); }));
    EXPECT_EQ(model_->albumGateMessage(), exact);
    model_->saveAlbumPlan(group_.id(), ReviewAlbumTarget::existingReviewAlbum);
    ASSERT_TRUE(waitFor([&] { return !model_->albumPlanningInProgress(); }));
    EXPECT_EQ(model_->albumGateMessage(), std::string(kAlbumPlanBlockedNotice) + "\n" + exact);
    refresh();
    EXPECT_EQ(text("album-gate-message"), tr(kAlbumPlanBlockedNotice) + "\n" + tr(exact));
}

TEST_P(DecisionPanelsTest, AnotherGroupOpensWithTheOutcomeClosingTheBlockAndNoHeightLeftBehind) {
    makePanels(libraryModel(albums_));
    ASSERT_TRUE(model_->albumPicker());
    refresh();
    find<QComboBox>(*host_, "local-decision-choice")->setCurrentIndex(1);
    clickAndSettle("save-local-decision");
    model_->setAlbumMember(group_.members[0].id(), true, group_.id());
    refresh();
    clickAndSettle("save-local-album-selection");
    find<QPushButton>(*host_, "prepare-album")->click();
    ASSERT_TRUE(waitFor([&] { return !model_->albumPlanningInProgress() && model_->isPreparedAlbumGroup(group_.id()); }));
    refresh();
    QWidget* outcome = find(*host_, "album-gate-message");
    QWidget* note = find(*host_, "member-selection-note");
    const auto top = [&](QWidget* widget) { return widget->mapTo(host_.get(), QPoint()).y(); };

    // The group the window opens next: the same photos under another group's identity.
    PreviewGroup other = group_;
    other.sha256 = std::string(64, 'e');
    const screens::Localizer tr(model_->preferences().language, {"en-US"});
    const auto open = [&](const PreviewGroup& group) {
        card_->refresh(tr, group);
        block_->refresh(tr, group);
    };

    // The outcome stands below the destination; the next group starts with it after the note that closes
    // the block.
    QWidget* destination = find(*host_, "album-destination-controls");
    ASSERT_GT(top(outcome), top(destination));
    ASSERT_LT(top(outcome), top(note));
    open(other);
    EXPECT_EQ(outcome->parentWidget(), block_);
    EXPECT_TRUE(waitFor([&] { return top(outcome) > top(note); }));

    // An outcome standing under the send button of one group does not stay in the next group's card.
    open(group_);
    block_->placeOutcomeIn(card_->sendOutcomeSlot());
    ASSERT_TRUE(card_->isAncestorOf(outcome));
    open(other);
    EXPECT_EQ(outcome->parentWidget(), block_);
    EXPECT_FALSE(card_->sendOutcomeSlot()->isVisible());
}

TEST_P(DecisionPanelsTest, TypingAnAlbumNameRefreshesOnlyTheDestinationControls) {
    auto model = libraryModel(albums_);
    testing::queueReviewLater(*model, *store_, group_, {0, 1}, [](auto pred) { return waitFor(pred); });
    screens::ReviewView& view = makeView(model, screens::ReviewContext::photosLibrary);
    model->navigate(ReviewRoute::group(group_.id()));
    ASSERT_TRUE(waitFor([&] { return testing::shown(view, "member-selection-block"); }));
    auto* name = find<QLineEdit>(view, "review-album-name");
    auto* prepare = find<QPushButton>(view, "prepare-album");
    ASSERT_TRUE(waitFor([&] { return prepare->isEnabled(); }));
    name->selectAll();
    QKeyEvent erase(QEvent::KeyPress, Qt::Key_Backspace, Qt::NoModifier);
    QApplication::sendEvent(name, &erase);
    ASSERT_TRUE(waitFor([&] { return !prepare->isEnabled(); }));

    // A whole refresh rewrites every text of the window: the status line written over here tells whether
    // one ran. The prepare button tells that the destination controls were refreshed.
    auto* status = find<QLabel>(view, "sidebar-status");
    status->setText("written over");
    type(name, "B");
    EXPECT_EQ(model->albumPicker()->newTitle(), "B");
    ASSERT_TRUE(waitFor([&] { return prepare->isEnabled(); }));
    QCoreApplication::processEvents();  // whatever else the keystroke scheduled runs now
    EXPECT_EQ(status->text().toStdString(), "written over");
    EXPECT_EQ(name->text().toStdString(), "B");
}

LUMASIFT_IN_BOTH_LANGUAGES(DecisionPanelsTest);

TEST(AlbumChoiceLabel, OnlyThePickersOwnUnnamedTitlesAreLocalized) {
    const screens::Localizer thai(ReviewLanguage::thai, {});
    const QString untitled = QString::fromStdString(testing::thai("Untitled album"));
    ASSERT_NE(untitled.toStdString(), "Untitled album");
    struct Case {
        const char* title;
        QString shown;
    };
    for (const Case& c :
         {Case{"Untitled album", untitled}, Case{"Untitled album (12)", untitled + " (12)"},
          Case{"Untitled album (x)", "Untitled album (x)"}, Case{"Untitled album ()", "Untitled album ()"},
          Case{"Untitled albums", "Untitled albums"}, Case{"Beach", "Beach"}, Case{"ทะเล (2)", "ทะเล (2)"}}) {
        EXPECT_EQ(screens::albumChoiceLabel(thai, c.title), c.shown) << c.title;
    }
}

// The window's bridge also follows the album picker's own announcements, of the picker it watches now.
TEST(ModelBridgeWatch, ASecondSignalSchedulesTheRefreshUntilItIsReplaced) {
    testing::offscreenApplication();
    ChangeSignal model;
    ChangeSignal first;
    ChangeSignal second;
    int refreshes = 0;
    screens::ModelBridge bridge(model, [&] { ++refreshes; });
    first.notify();
    EXPECT_FALSE(bridge.refreshPending());
    bridge.alsoWatch(&first);
    first.notify();
    EXPECT_TRUE(bridge.refreshPending());
    bridge.refreshNow();
    bridge.alsoWatch(&second);
    first.notify();
    EXPECT_FALSE(bridge.refreshPending());
    second.notify();
    EXPECT_TRUE(bridge.refreshPending());
    bridge.refreshNow();
    bridge.alsoWatch(nullptr);
    second.notify();
    EXPECT_FALSE(bridge.refreshPending());
    EXPECT_EQ(refreshes, 2);
}

}  // namespace
}  // namespace lumasift
