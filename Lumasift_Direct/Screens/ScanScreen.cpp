/*
 * Builds and updates the scan page and the card that offers to resume a saved synthetic scan. Both
 * constructors create their widgets once and leave the changing texts empty; refresh then reads
 * the model and fills in translated text, visibility and enabled states, so it has to run before
 * the first showing. Clicks go the other way, from the buttons to the model's scan, cancel and
 * resume operations. A refused start is the one thing the scan page remembers itself: startScan
 * records the reason or that the start is waiting, and later refreshes decide whether the reason
 * is shown or dropped.
 */
#include "Lumasift_Direct/Screens/ScanScreen.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

// Progress bars count in thousandths of their total.
constexpr int kProgressSteps = 1000;

// Shared by the scan page and the recovery card. The range must stay nonempty, because Qt draws an
// endless busy indicator when minimum and maximum are both 0.
QProgressBar* progressBar(QWidget* parent) {
    auto* bar = new QProgressBar(parent);
    bar->setRange(0, kProgressSteps);
    bar->setTextVisible(false);
    bar->setFixedHeight(6);
    return bar;
}

// English source texts that refresh passes through the localizer. The views point at string
// literals, which live as long as the program; a text built at run time could not be stored here.
struct ContextTexts {
    std::string_view title;
    std::string_view subtitle;
    std::string_view start;
};

// The switch has no default, so a compiler can warn when a new context is left out. The empty
// result after it is reached only by a value outside the enumeration.
ContextTexts contextTexts(ReviewContext context) {
    switch (context) {
        case ReviewContext::fixtures:
            return {"Scan a sample selection", "Choose a fixture to explore the result and failure states.",
                    "Scan sample"};
        case ReviewContext::boundedPhotos:
            return {"Scan the bounded selection",
                    "Read at most 100 distinct assets in this locked selection. Reruns use the same assets. No "
                    "iCloud downloads or library changes.",
                    "Scan up to 100 locked assets"};
        case ReviewContext::photosLibrary:
            return {"Scan the visible Photos selection",
                    "Enumerate the assets visible to existing Photos access. Local image originals are checked "
                    "within the cache budget. Videos and unavailable originals are reported as skipped. No iCloud "
                    "downloads or library changes.",
                    "Scan visible selection"};
    }
    return {};
}

// Idle and scanning share the neutral symbol, so the icon changes only once a scan has ended in
// one of three ways. The final return covers values outside the enumeration.
QString statusSymbol(ReviewPhase::Kind phase) {
    switch (phase) {
        case ReviewPhase::Kind::idle:
        case ReviewPhase::Kind::scanning: return "info.circle";
        case ReviewPhase::Kind::ready: return "checkmark.circle";
        case ReviewPhase::Kind::cancelled: return "stop.circle";
        case ReviewPhase::Kind::failed: return "exclamationmark.triangle";
    }
    return "info.circle";
}

}  // namespace

// Which widgets exist depends on the context and on canScan, both fixed here. The scenario picker
// and the permission note are therefore optional, and refresh tests their pointers before using
// them. The model argument has been moved from by the time the body runs, so the body and its
// handlers use model_.
ScanScreen::ScanScreen(std::shared_ptr<ReviewModel> model, ReviewContext context, bool canScan, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), context_(context), canScan_(canScan) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    title_ = wrappingLabel(textFont(TextStyle::title2), color(SemanticColor::primaryText), this);
    title_->setObjectName("scan-title");
    subtitle_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
    subtitle_->setObjectName("scan-subtitle");
    column->addWidget(title_);
    column->addWidget(subtitle_);

    auto* statusCard = new PanelCard(PanelCard::Look{.spacing = 15}, this);
    statusCard->setObjectName("scan-status-card");
    QVBoxLayout* card = statusCard->content();
    // Exactly one branch runs: fixtures get a scenario to choose, the Photos contexts get a note
    // on skipped originals. refresh repeats the choice by testing scenarioPicker_, so the heading
    // and the picker must be created together.
    if (context_ == ReviewContext::fixtures) {
        scenarioHeading_ = wrappingLabel(textFont(TextStyle::headline), color(SemanticColor::primaryText), statusCard);
        scenarioHeading_->setObjectName("sample-scenario-heading");
        scenarioPicker_ = new QComboBox(statusCard);
        scenarioPicker_->setObjectName("fixture-scenario");
        scenarioPicker_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // Items are added in the order of kAllFixtureScenarios, so an item's index is also its
        // index in that array; the change handler and refresh both rely on it. The visible text
        // stays empty until refresh translates it, while the untranslated scenario name is kept as
        // item data.
        for (FixtureScenario scenario : kAllFixtureScenarios) {
            scenarioPicker_->addItem(QString(),
                                     QString::fromUtf8(fixtureScenarioName(scenario).data(),
                                                       static_cast<qsizetype>(fixtureScenarioName(scenario).size())));
        }
        // Connected after the items are added on purpose: the first item put into an empty combo
        // box moves the current index from -1 to 0, which would otherwise set the model's scenario
        // while the page is still being built.
        QObject::connect(scenarioPicker_, &QComboBox::currentIndexChanged, this, [this](int index) {
            // Qt reports -1 when nothing is selected, which must not be used as an array index.
            if (index >= 0 && index < static_cast<int>(std::size(kAllFixtureScenarios))) {
                model_->setScenario(kAllFixtureScenarios[index]);
            }
        });
        card->addWidget(scenarioHeading_);
        card->addWidget(scenarioPicker_, 0, Qt::AlignLeft);
    } else {
        skipText_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), statusCard);
        skipText_->setObjectName("scan-skip-note");
        card->addWidget(skipText_);
    }

    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(10);
    start_ = new QPushButton(statusCard);
    start_->setObjectName("start-scan");
    start_->setDefault(true);  // the prominent style
    // Only the active and inactive colour groups are replaced, so a disabled start button keeps
    // the disabled colours of the review palette and does not look ready to press.
    start_->setPalette([] {
        QPalette palette = reviewPalette();
        palette.setColor(QPalette::Active, QPalette::Button, color(SemanticColor::accent));
        palette.setColor(QPalette::Inactive, QPalette::Button, color(SemanticColor::accent));
        palette.setColor(QPalette::Active, QPalette::ButtonText, color(SemanticColor::background));
        palette.setColor(QPalette::Inactive, QPalette::ButtonText, color(SemanticColor::background));
        return palette;
    }());
    cancel_ = new QPushButton(statusCard);
    cancel_->setObjectName("cancel-scan");
    // Start goes through this class's own startScan, because a refusal has to be remembered for
    // the label beside the button. Cancelling has no such result to keep and calls the model
    // directly.
    QObject::connect(start_, &QPushButton::clicked, this, [this] { startScan(); });
    QObject::connect(cancel_, &QPushButton::clicked, this, [this] { model_->cancelScan(); });
    // Why the last start was refused stands beside the button; the model's own place for the reason may be
    // out of sight (a collapsed panel, another route).
    refusal_ = wrappingLabel(textFont(13), color(SemanticColor::warning), statusCard);
    refusal_->setObjectName("scan-refusal");
    refusal_->hide();
    buttons->addWidget(start_, 0, Qt::AlignVCenter);
    buttons->addWidget(cancel_, 0, Qt::AlignVCenter);
    // The reason takes the row's free width while it shows; otherwise the spacer (no stretch of its own) does.
    buttons->addWidget(refusal_, 1);
    buttons->addStretch(0);
    card->addLayout(buttons);

    progress_ = progressBar(statusCard);
    progress_->setObjectName("scan-progress");
    card->addWidget(progress_);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(6);
    statusSymbol_ = new SymbolView("info.circle", color(SemanticColor::secondaryText), 16, statusCard);
    statusSymbol_->setObjectName("scan-status");
    status_ = wrappingLabel(textFont(14), color(SemanticColor::secondaryText), statusCard);
    status_->setObjectName("scan-status");
    // A failure's cause line can name a folder or a command to run: the user can select and copy it.
    status_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    statusRow->addWidget(statusSymbol_, 0, Qt::AlignTop);
    statusRow->addWidget(status_, 1);
    card->addLayout(statusRow);

    // Created only when this window cannot scan. Since canScan_ is set once, the note never needs
    // to be hidden or shown later.
    if (!canScan_) {
        permission_ = wrappingLabel(textFont(13), color(SemanticColor::secondaryText), statusCard);
        permission_->setObjectName("scan-permission-note");
        card->addWidget(permission_);
    }
    column->addWidget(statusCard);

    auto* ruleCard = new PanelCard(PanelCard::Look{.spacing = 10}, this);
    ruleCard->setObjectName("preserve-first-card");
    auto* ruleRow = new QHBoxLayout;
    ruleRow->setSpacing(8);
    ruleRow->addWidget(new SymbolView("checkmark.shield", color(SemanticColor::primaryText), 18, ruleCard));
    ruleTitle_ = wrappingLabel(textFont(TextStyle::headline), color(SemanticColor::primaryText), ruleCard);
    ruleTitle_->setObjectName("preserve-first-title");
    ruleRow->addWidget(ruleTitle_, 1);
    ruleCard->content()->addLayout(ruleRow);
    ruleText_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), ruleCard);
    ruleText_->setObjectName("preserve-first-text");
    ruleCard->content()->addWidget(ruleText_);
    column->addWidget(ruleCard);
}

// Asks the model to start and records the outcome without touching a widget; the refusal label
// changes in refresh. The old reason is dropped first, so a new attempt never shows the answer to
// an earlier one.
void ScanScreen::startScan() {
    ReviewModel& model = *model_;
    refusalReason_.reset();
    if (model.startScan(false)) {
        // An accepted start may still be waiting for the open session to close. Remembering that
        // lets refresh notice when the wait ends and find out whether the close refused the scan.
        // A start that is not pending leaves the flag false.
        awaitingSessionClose_ = model.scanStartPending();
        return;
    }
    // Only the unsaved drafts message is taken as the reason here. With any other decision message
    // the label stays hidden, so an unrelated message is not presented as the cause.
    if (model.decisionMessage() == kDraftsBlockScanMessage) refusalReason_ = std::string(kDraftsBlockScanMessage);
}

// The review window calls this on every refresh, even while another screen is showing. That
// matters for a waiting start, whose end is noticed here. The order matters too: the wait is
// settled first, then the reason is checked, and only then is the label updated.
void ScanScreen::refresh(const Localizer& tr) {
    const ReviewModel& model = *model_;
    const ReviewPhase::Kind phase = model.phase().kind();
    const bool scanning = phase == ReviewPhase::Kind::scanning;
    const ContextTexts texts = contextTexts(context_);

    updateText(title_, tr(texts.title));
    updateText(subtitle_, tr(texts.subtitle));
    if (scenarioPicker_) {
        updateText(scenarioHeading_, tr("Sample scenario"));
        updateAccessibleName(scenarioPicker_, tr("Sample scenario"));
        // Selecting the model's scenario below would otherwise emit currentIndexChanged and call
        // setScenario back into the model in the middle of a refresh. The block lasts until the
        // end of this branch.
        const QSignalBlocker quiet(scenarioPicker_);
        for (int i = 0; i < static_cast<int>(std::size(kAllFixtureScenarios)); ++i) {
            const QString title = tr(fixtureScenarioTitle(kAllFixtureScenarios[i]));
            if (scenarioPicker_->itemText(i) != title) scenarioPicker_->setItemText(i, title);
            // The picker follows the model: if the model's scenario stands at index 2 and the
            // picker at 0, the pass with i equal to 2 moves it.
            if (kAllFixtureScenarios[i] == model.scenario() && scenarioPicker_->currentIndex() != i) {
                scenarioPicker_->setCurrentIndex(i);
            }
        }
        updateEnabled(scenarioPicker_, !scanning);
    } else {
        updateText(skipText_, tr("Missing or nonlocal originals are skipped; the preview remains incomplete."));
    }

    updateButton(start_, tr(texts.start));
    updateEnabled(start_, !scanning && canScan_);
    updateButton(cancel_, tr("Cancel scan"));
    updateShown(cancel_, scanning);
    // A start that waited for the open session and did not scan was refused by the close.
    if (awaitingSessionClose_ && !model.scanStartPending()) {
        // Cleared at once, so the session notice is judged a single time per waiting start. If the
        // scan did begin, scanning is true and no reason is recorded.
        awaitingSessionClose_ = false;
        // The close's notice, with the line under it that says what stood in its way.
        if (!scanning && model.sessionNotice() && model.sessionNotice()->starts_with(kSessionNotClosedNotice))
            refusalReason_ = *model.sessionNotice();
    }
    // Shown while the reason holds: saving or discarding the drafts, a later notice or a scan ends it.
    if (refusalReason_) {
        // Each kind of reason has its own test. The drafts reason holds while the model still
        // gives that message and drafts remain unsaved. A session reason was stored as the whole
        // notice, so a changed or absent notice compares unequal and ends it.
        const bool holds = *refusalReason_ == kDraftsBlockScanMessage
                               ? model.decisionMessage() == kDraftsBlockScanMessage && model.hasUnsavedDrafts()
                               : model.sessionNotice() == *refusalReason_;
        if (scanning || !holds) refusalReason_.reset();
    }
    updateShown(refusal_, refusalReason_.has_value());
    if (refusalReason_) {
        // The reason is stored in English and translated on each refresh, so it follows a change
        // of language. The drafts reason gets a second line on discarding them.
        QString reason = tr(*refusalReason_);
        if (*refusalReason_ == kDraftsBlockScanMessage) reason += "\n" + tr(kDraftsDiscardWhereLine);
        updateText(refusal_, reason);
    }

    updateShown(progress_, scanning);
    updateAccessibleName(progress_, tr("Scan progress"));
    setFraction(progress_, model.progress());

    // Taken from the same function as the sidebar's status line, so the two texts agree in each
    // context and phase.
    const QString statusText = tr(reviewStatusLine(context_, model.phase(), model.statusText()));
    updateText(status_, statusText);
    updateAccessibleName(status_, statusText);
    const QColor statusColor =
        color(phase == ReviewPhase::Kind::failed ? SemanticColor::warning : SemanticColor::secondaryText);
    statusSymbol_->setSymbol(statusSymbol(phase));
    statusSymbol_->setSymbolColor(statusColor);
    updateTextColor(status_, statusColor);

    // Null when the window can scan, as the constructor then creates no note.
    if (permission_) {
        updateText(permission_, tr("Saved review is available without Photos access. A new scan requires authorization; "
                                   "nothing is being checked now."));
    }
    updateText(ruleTitle_, tr("Preserve first"));
    updateText(ruleText_, tr("Unknown metadata means keep both. Matching resource bytes alone do not prove that complete "
                             "Photos assets are duplicates."));
}

// The card is itself the panel, so its widgets go into its own content column. Resuming needs no
// local state: the click goes straight to the model, and refresh decides when the button may be
// pressed.
RecoveryCard::RecoveryCard(std::shared_ptr<ReviewModel> model, bool canScan,
                           std::shared_ptr<const SystemFormatter> formatter, QWidget* parent)
    : PanelCard(PanelCard::Look{.spacing = 10}, parent),
      model_(std::move(model)),
      canScan_(canScan),
      formatter_(std::move(formatter)) {
    setObjectName("recovery-progress");
    QVBoxLayout* column = content();
    const QColor secondary = color(SemanticColor::secondaryText);
    heading_ = wrappingLabel(textFont(TextStyle::headline), color(SemanticColor::primaryText), this);
    heading_->setObjectName("recovery-progress-heading");
    counts_ = wrappingLabel(textFont(12), secondary, this);
    counts_->setObjectName("recovery-progress-counts");
    progress_ = progressBar(this);
    progress_->setObjectName("recovery-progress-bar");
    stage_ = wrappingLabel(textFont(12), secondary, this);
    stage_->setObjectName("recovery-progress-stage");
    warning_ = wrappingLabel(textFont(12), color(SemanticColor::warning), this);
    warning_->setObjectName("recovery-progress-warning");
    resume_ = new QPushButton(this);
    resume_->setObjectName("resume-synthetic-scan");
    QObject::connect(resume_, &QPushButton::clicked, this, [this] { model_->resumeScan(); });
    supersedes_ = wrappingLabel(textFont(12), secondary, this);
    supersedes_->setObjectName("recovery-progress-note");
    column->addWidget(heading_);
    column->addWidget(counts_);
    column->addWidget(progress_);
    column->addWidget(stage_);
    column->addWidget(warning_);
    column->addWidget(resume_, 0, Qt::AlignLeft);
    column->addWidget(supersedes_);
}

// Without a saved checkpoint this returns early and leaves the earlier content in place; the
// review window refreshes the card only while it is to be shown.
void RecoveryCard::refresh(const Localizer& tr) {
    const ReviewModel& model = *model_;
    if (!model.recovery()) return;
    const SyntheticCheckpoint& checkpoint = *model.recovery();
    using L = ReviewLocalization;

    updateText(heading_, tr("Saved synthetic scan progress"));
    // The numbers are put in before translation, so the localizer receives the finished sentence,
    // such as "3 of 12 locked slots · Available: 2 · Skipped: 1", and not the pattern with its
    // placeholders.
    updateText(counts_, tr(L::compose("{0} of {1} locked slots · Available: {2} · Skipped: {3}",
                                      {L::decimal(checkpoint.cursor), L::decimal(checkpoint.selectionCount),
                                       L::decimal(checkpoint.availableCount()), L::decimal(checkpoint.skippedCount)})));
    // An empty selection gives 0 and avoids a division by zero. The casts keep the fraction: a
    // cursor of 3 in a selection of 12 gives 0.25, where integer division would give 0.
    setFraction(progress_, checkpoint.selectionCount > 0
                               ? static_cast<double>(checkpoint.cursor) / static_cast<double>(checkpoint.selectionCount)
                               : 0.0);
    // If the formatter yields no text for the time, the stage line is still shown, with nothing
    // after "Last checkpoint:".
    const std::string when = formatter_
                                 ->dateTime(static_cast<double>(checkpoint.updatedAt),
                                            SystemFormatter::DateStyle::abbreviatedDate,
                                            SystemFormatter::TimeStyle::standardTime)
                                 .value_or(std::string());
    updateText(stage_, tr(L::compose("Stage: {0} · Last checkpoint: {1}", {recoveryStageName(checkpoint.stage), when})));
    updateText(warning_, tr("Progress is not a current result. Resume uses the same synthetic selection and rebuilds its "
                            "resources before review. No Photos access; actions remain unavailable."));
    updateButton(resume_, tr("Resume saved synthetic selection"));
    // Three conditions must hold together: no scan is running, this window may scan, and the model
    // reports no recovery notice. The card can therefore be visible while its button is disabled.
    updateEnabled(resume_, model.phase().kind() != ReviewPhase::Kind::scanning && canScan_ && !model.recoveryNotice());
    updateText(supersedes_, tr("Resuming supersedes any earlier attempt on this synthetic selection. Skipped slots are "
                               "not replaced."));
}

}  // namespace lumasift::screens
