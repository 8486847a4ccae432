/*
 * Builds the window's first screens on a shared access model and carries a click, a model change
 * or a return to the application through to what is shown. Button clicks call the model or try to
 * open the privacy settings; the model's change signal comes back through a ModelBridge to
 * refresh(), which derives texts and visibility from the model's current state. The gate holds the
 * access screen and, once the model publishes a session, hides it and puts a session view in the
 * same column. The opener answers through a callback that may come late, so that callback guards
 * against widgets that have gone.
 */
#include "Lumasift_Direct/App/AccessScreens.h"

#include <QDesktopServices>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

#include "Lumasift_Direct/App/AccessModel.h"
#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift::screens {

using Phase = CustomerPhotosAccessModel::Phase;

namespace {

// The options' own list wins, even when it is empty. value_or evaluates its argument first, so the
// system's list is read on each call either way.
std::vector<std::string> preferredLanguages(const AccessScreenOptions& options) {
    return options.preferredLanguages.value_or(ReviewLocalization::systemPreferredLanguages());
}

// An empty std::function tests false, so options left at their default get the desktop opener.
PhotosPrivacySettings::Opener openerOf(const AccessScreenOptions& options) {
    return options.opener ? options.opener : PhotosPrivacySettings::desktopOpener();
}

// A wrapping text centred in the access screen's column: as wide as it is on one line, up to its maximum
// width, and as tall as its lines at that width. The column gives a centred widget no more than its
// preferred width but asks its height at the column's whole width; a plain label answers for the wider
// width, gets fewer lines than it shows there, and its last lines are cut off.
class CentredText final : public QLabel {
public:
    using QLabel::QLabel;
    // Example with no margins: a text 200 pixels long gives 201, below the 460 maximum, and stays
    // on one line; one of 700 gives 701, is held to 460, and gets the height of its lines at 460.
    // The added pixel leaves a little slack so that a text that just fits does not wrap.
    QSize sizeHint() const override {
        const QMargins margins = contentsMargins();
        const int oneLine = fontMetrics().horizontalAdvance(text()) + margins.left() + margins.right() + 2 * margin() + 1;
        const int width = std::min(oneLine, maximumWidth());
        return {width, QLabel::heightForWidth(width)};
    }
    // Asked at a column width of 900 for a label whose hint is 460, this answers for 460, the
    // width the label really gets. Both methods call QLabel::heightForWidth by its qualified name;
    // an unqualified call in sizeHint() would come back here and recurse without end.
    int heightForWidth(int width) const override { return QLabel::heightForWidth(std::min(width, sizeHint().width())); }
};

// The maximum width set here is the one CentredText::sizeHint() reads. Without it a long text
// would ask for its whole length on one line.
QLabel* centredText(const QFont& font, const QColor& textColor, QWidget* parent) {
    QLabel* label = wrappingLabel(new CentredText(parent), font, textColor);
    label->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    label->setMaximumWidth(460);
    return label;
}

// The button is made without a text; the caller sets it through updateButton, so that it can
// follow the language.
QPushButton* button(const char* objectName, bool prominent, QWidget* parent) {
    auto* made = new QPushButton(parent);
    made->setObjectName(objectName);
    made->setDefault(prominent);
    return made;
}

}  // namespace

// Each path through the returned opener calls done once: at once when xdg-mime is not found,
// otherwise from finished() or from a failed start. It captures nothing, so it does not depend on
// the view that uses it.
PhotosPrivacySettings::Opener PhotosPrivacySettings::desktopOpener() {
    return [](const QUrl& url, std::function<void(bool)> done) {
        const QString query = QStandardPaths::findExecutable("xdg-mime");
        if (query.isEmpty()) {
            done(false);
            return;
        }
        // The query runs as a child process and answers through the event loop; the main thread never waits.
        auto* process = new QProcess;
        // The process is its own connection context and has no parent, so it outlives a view that
        // closes meanwhile. The handlers release it with deleteLater(), because deleting it
        // directly would destroy the sender while it is still emitting.
        QObject::connect(process, &QProcess::finished, process,
                         [process, url, done](int exitCode, QProcess::ExitStatus status) {
                             // Exit code 0 is not enough: a query that succeeds but prints nothing
                             // has found no handler. The output is trimmed so that a lone line
                             // break counts as nothing.
                             const bool handled = status == QProcess::NormalExit && exitCode == 0 &&
                                                  !process->readAllStandardOutput().trimmed().isEmpty();
                             process->deleteLater();
                             done(handled && QDesktopServices::openUrl(url));
                         });
        QObject::connect(process, &QProcess::errorOccurred, process, [process, done](QProcess::ProcessError error) {
            if (error != QProcess::FailedToStart) return;  // a crash still ends in finished()
            // No finished() follows a failed start, so this handler has to release the process and
            // give the answer itself.
            process->deleteLater();
            done(false);
        });
        // Started only after both handlers are connected, so that an early failure is not missed.
        // For kURL the last argument is "x-scheme-handler/lumasift-settings".
        process->start(query, {"query", "default", "x-scheme-handler/" + url.scheme()});
    };
}

// The command is put in place of {0} before translation; the views pass the composed result
// through their own Localizer.
std::string privacySettingsHelp() {
    return ReviewLocalization::compose(kPrivacySettingsHelp,
                                       {privacySettingsCommand(libraryToolPath(), photos::defaultLibraryPath())});
}

// The callback may run after the view and this link are gone, so it captures a guarded pointer to
// the label and not this. A later attempt that succeeds hides the help again.
void PrivacySettingsLink::open() {
    QPointer<QLabel> help = help_;
    opener_(QUrl(QString::fromLatin1(PhotosPrivacySettings::kURL)), [help](bool opened) {
        if (help) updateShown(help, !opened);
    });
}

CustomerPhotosAccessView::CustomerPhotosAccessView(std::shared_ptr<CustomerPhotosAccessModel> model,
                                                   AccessScreenOptions options, QWidget* parent)
    : QWidget(parent), model_(std::move(model)), localize_(options.language, preferredLanguages(options)) {
    setObjectName("customer-photos-access");
    setMinimumSize(560, 420);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(40, 40, 40, 40);
    // The equal stretches above and below the column keep it centred vertically as the window
    // grows.
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(18);
    outer->addLayout(column);
    outer->addStretch(1);

    symbol_ = new SymbolView("photo.stack", color(SemanticColor::accent), 44, this);
    column->addWidget(symbol_, 0, Qt::AlignHCenter);

    QFont titleFont = textFont(TextStyle::title2);
    titleFont.setWeight(QFont::Bold);
    title_ = new QLabel(this);
    title_->setObjectName("customer-photos-title");
    title_->setFont(titleFont);
    updateTextColor(title_, color(SemanticColor::primaryText));
    column->addWidget(title_, 0, Qt::AlignHCenter);

    status_ = centredText(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
    status_->setObjectName("customer-photos-access-status");
    column->addWidget(status_, 0, Qt::AlignHCenter);

    progress_ = new QProgressBar(this);
    progress_->setObjectName("customer-photos-progress");
    progress_->setRange(0, 0);  // busy
    progress_->setTextVisible(false);
    progress_->setFixedSize(120, 6);
    column->addWidget(progress_, 0, Qt::AlignHCenter);

    // Every phase's buttons exist once; a refresh shows those of the phase.
    auto* row = new QHBoxLayout;
    row->setAlignment(Qt::AlignHCenter);
    // In refresh() a phase shows at most one of the prominent buttons. That is why Open System
    // Settings exists twice: prominent when access is blocked, and plain beside Continue or Try
    // Again.
    allow_ = button("customer-photos-allow", true, this);
    continueLimited_ = button("customer-photos-continue-limited", true, this);
    settingsPrimary_ = button("customer-photos-settings", true, this);
    tryAgain_ = button("customer-photos-try-again", true, this);
    checkAgain_ = button("customer-photos-check-again", false, this);
    settingsSecondary_ = button("customer-photos-open-settings", false, this);
    for (QPushButton* each : {allow_, continueLimited_, settingsPrimary_, tryAgain_, checkAgain_, settingsSecondary_}) {
        row->addWidget(each);
    }
    column->addLayout(row);

    help_ = centredText(textFont(12), color(SemanticColor::warning), this);
    help_->setObjectName("customer-photos-settings-help");
    help_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    // Hidden until an attempt to open the settings fails. refresh() changes this label's text but
    // not its visibility, so help once shown stays through later phases.
    help_->hide();
    column->addWidget(help_, 0, Qt::AlignHCenter);
    settings_ = std::make_unique<PrivacySettingsLink>(openerOf(options), help_);

    // The request task holds the model weakly and ends on its own; nothing waits for it.
    QObject::connect(allow_, &QPushButton::clicked, this, [this] { (void)model_->requestAccess(); });
    QObject::connect(continueLimited_, &QPushButton::clicked, this, [this] { model_->continueWithSelectedPhotos(); });
    // Check Again and Try Again do the same thing; they differ in label, prominence and the phases
    // that show them.
    QObject::connect(checkAgain_, &QPushButton::clicked, this, [this] { model_->refresh(); });
    QObject::connect(tryAgain_, &QPushButton::clicked, this, [this] { model_->refresh(); });
    // Both settings buttons share one link and so one help label.
    for (QPushButton* each : {settingsPrimary_, settingsSecondary_}) {
        QObject::connect(each, &QPushButton::clicked, this, [this] { settings_->open(); });
    }

    // Made last, because refresh() touches the widgets created above. The direct call then gives
    // them their first texts and visibility without waiting for a change in the model.
    bridge_ = std::make_unique<ModelBridge>(model_->changed(), [this] { refresh(); });
    refresh();
}

CustomerPhotosAccessView::~CustomerPhotosAccessView() = default;

void CustomerPhotosAccessView::refreshNow() { bridge_->refreshNow(); }

// Sets everything from the model's present state and keeps no memory of the previous phase, so it
// may run any number of times and in any order of phases.
void CustomerPhotosAccessView::refresh() {
    const Phase phase = model_->phase();
    updateText(title_, localize_("Photos Access"));
    const QString status = localize_(model_->message());
    updateText(status_, status);
    updateAccessibleName(status_, status);
    updateButton(allow_, localize_("Allow Photos Access"));
    updateButton(continueLimited_, localize_("Continue with Selected Photos"));
    updateButton(settingsPrimary_, localize_("Open System Settings"));
    updateButton(settingsSecondary_, localize_("Open System Settings"));
    updateButton(checkAgain_, localize_("Check Again"));
    updateButton(tryAgain_, localize_("Try Again"));
    updateText(help_, localize_(privacySettingsHelp()));

    // Denied and restricted look alike: Open System Settings with Check Again. While requesting or
    // preparing, the progress bar shows and none of the buttons does.
    const bool blocked = phase == Phase::denied || phase == Phase::restricted;
    updateShown(progress_, phase == Phase::requesting || phase == Phase::preparing);
    updateShown(allow_, phase == Phase::needsAccess);
    updateShown(continueLimited_, phase == Phase::limitedNeedsConfirmation);
    updateShown(settingsPrimary_, blocked);
    updateShown(checkAgain_, blocked);
    updateShown(tryAgain_, phase == Phase::failed);
    // In the limited phase this stands beside Continue. After a failure it stands beside Try
    // Again, unless the model reports failedBesideAccess(); then Try Again is alone.
    updateShown(settingsSecondary_, phase == Phase::limitedNeedsConfirmation ||
                                        (phase == Phase::failed && !model_->failedBesideAccess()));
}

// The options parameter is moved into options_, so localize_ has to read the member. That works
// because options_ is declared before localize_ in the class; keep that order.
CustomerPhotosGateView::CustomerPhotosGateView(std::shared_ptr<CustomerPhotosAccessModel> model,
                                               CustomerLifecycleDelegate& lifecycle, AccessScreenOptions options,
                                               QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      lifecycle_(lifecycle),
      options_(std::move(options)),
      localize_(options_.language, preferredLanguages(options_)) {
    setObjectName("customer-photos-gate");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    // The access screen gets a copy of the options; the gate keeps its own for the banner and the
    // session view it may build much later.
    accessView_ = new CustomerPhotosAccessView(model_, options_, this);
    column->addWidget(accessView_);

    // Coming back from the privacy settings (the application becomes active) re-checks access.
    QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state == Qt::ApplicationActive) model_->refresh();
    });
    bridge_ = std::make_unique<ModelBridge>(model_->changed(), [this] { refresh(); });
    // A model that already holds a session makes the switch here, before the window is first
    // shown.
    refresh();
}

CustomerPhotosGateView::~CustomerPhotosGateView() = default;

// The gate goes first, because its refresh can make the session view. Once that exists the access
// screen is hidden and is left alone.
void CustomerPhotosGateView::refreshNow() {
    bridge_->refreshNow();
    if (!sessionView_) accessView_->refreshNow();
}

// Built once, at the switch to the session. The texts are read from the model here and are not
// tied to later changes.
QWidget* CustomerPhotosGateView::buildLimitedBanner() {
    auto* banner = new QWidget(this);
    banner->setObjectName("customer-photos-limited-banner");
    // A plain child widget does not paint its palette's window colour unless this is set.
    banner->setAutoFillBackground(true);
    QPalette palette = banner->palette();
    palette.setColor(QPalette::Window, color(SemanticColor::panel));
    banner->setPalette(palette);
    auto* column = new QVBoxLayout(banner);
    column->setContentsMargins(16, 8, 16, 8);
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    row->addWidget(new SymbolView("photo.on.rectangle", color(SemanticColor::accent), 16, banner), 0, Qt::AlignVCenter);
    auto* text = wrappingLabel(textFont(13), color(SemanticColor::primaryText), banner);
    text->setObjectName("customer-photos-limited-text");
    const QString message = localize_(model_->message());
    text->setText(message);
    text->setAccessibleName(message);
    row->addWidget(text, 1, Qt::AlignVCenter);
    auto* settings = button("customer-photos-banner-settings", false, banner);
    updateButton(settings, localize_("Open System Settings"));
    row->addWidget(settings, 0, Qt::AlignVCenter);
    column->addLayout(row);
    auto* help = wrappingLabel(textFont(12), color(SemanticColor::warning), banner);
    help->setObjectName("customer-photos-banner-settings-help");
    help->setText(localize_(privacySettingsHelp()));
    help->setTextInteractionFlags(Qt::TextSelectableByMouse);
    help->hide();
    column->addWidget(help);
    // The banner needs a link and a help label of its own, since those of the access screen are
    // hidden with it.
    bannerSettings_ = std::make_unique<PrivacySettingsLink>(openerOf(options_), help);
    QObject::connect(settings, &QPushButton::clicked, this, [this] { bannerSettings_->open(); });
    return banner;
}

// Moves through three stages: a composed session is registered for the quit, a published one
// replaces the access screen, and after that each call returns early. The first stage can repeat
// with the same session while it restores.
void CustomerPhotosGateView::refresh() {
    // A session still restoring is not shown yet, but a quit must drain it as it would a shown one.
    if (!sessionView_ && !model_->session() && model_->composedSession()) {
        lifecycle_.setSession(model_->composedSession());
    }
    // The switch to the session happens once and is never reversed; the banner stays as the session was made.
    if (sessionView_ || !model_->session()) return;
    // The cast holds because the constructor installed a QVBoxLayout.
    auto* column = static_cast<QVBoxLayout*>(layout());
    if (model_->limited()) {
        banner_ = buildLimitedBanner();
        column->insertWidget(0, banner_);
        // Widgets added to a parent that is already visible stay hidden until shown. The help
        // label inside was hidden explicitly, so this does not reveal it.
        banner_->show();
    }
    sessionView_ = new CustomerSessionView(model_->session(), lifecycle_, options_.preferredLanguages, this);
    // The stretch of 1 gives the session view the spare height, while the banner keeps its own.
    column->addWidget(sessionView_, 1);
    // Hidden and not deleted, so accessView() remains valid after the switch.
    accessView_->hide();
    sessionView_->show();
}

}  // namespace lumasift::screens
