/*
 * Shows the state of a ReadOnlyQAModel and passes the operator's input back to it. A click on a
 * check box calls a model setter, the model announces the change, and ModelBridge answers with
 * refresh(), which brings every text, check mark and visibility in line with the model. The
 * constructor therefore builds the widgets without texts and leaves those to its first refresh().
 * The panel and the session's review screen share one layout, and refresh() shows one or the
 * other.
 */
#include "Lumasift_Direct/IsolatedQA/IsolatedReadOnlyQAWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/App/ApplicationLifecycle.h"
#include "Lumasift_Direct/IsolatedQA/ReadOnlyQAModel.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift::screens {

namespace {

constexpr char kBanner[] = "ISOLATED READ-ONLY QA · Runtime disabled";
// refresh() puts systemLibrary_ in the place of {0} before the sentence is localized.
constexpr char kSystemLibraryReviewed[] = "I reviewed {0} as the System Photo Library with only six synthetic assets";
constexpr char kNoCloudReviewed[] = "I reviewed that this test user has no Apple Account/iCloud Photos";
constexpr char kPrepare[] = "Prepare one read-only scan";

// A check box beside its label, which wraps: the first confirmation is longer than the narrowest panel.
QCheckBox* toggle(const QString& objectName, QLabel*& label, QVBoxLayout* column, QWidget* parent) {
    auto* row = new QHBoxLayout;
    row->setSpacing(8);
    auto* box = new QCheckBox(parent);
    box->setObjectName(objectName);
    label = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::primaryText), parent);
    label->setObjectName(objectName + "-label");
    label->setBuddy(box);
    row->addWidget(box, 0, Qt::AlignTop);
    row->addWidget(label, 1);
    column->addLayout(row);
    return box;
}

// Model and box update each other, and the equal-value tests end the circle. After a click the box
// already matches when refresh() comes here; after a change made in the model, setChecked() emits
// toggled, but the model's setter finds its value unchanged and announces nothing.
void updateChecked(QCheckBox* box, bool checked) {
    if (box->isChecked() != checked) box->setChecked(checked);
}

}  // namespace

std::string IsolatedReadOnlyQAWindow::systemLibraryFor(const std::optional<IsolatedTestAccount>& testAccount) {
    return IsolatedAccountGuard::systemLibraryPath(testAccount ? testAccount->home
                                                               : "~" + std::string(IsolatedAccountGuard::kTestUserName));
}

// preferredLanguages is copied into its member, not moved, because localize_ is initialized later
// from the same parameter; a move would leave it without the caller's languages.
IsolatedReadOnlyQAWindow::IsolatedReadOnlyQAWindow(std::shared_ptr<ReadOnlyQAModel> model,
                                                   CustomerLifecycleDelegate& lifecycle, std::string systemLibrary,
                                                   std::optional<std::vector<std::string>> preferredLanguages,
                                                   Terminate terminate, QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      lifecycle_(lifecycle),
      systemLibrary_(std::move(systemLibrary)),
      preferredLanguages_(preferredLanguages),
      quitOnClose_(lifecycle, std::move(terminate)),
      localize_(ReviewLanguage::system, preferredLanguages.value_or(ReviewLocalization::systemPreferredLanguages())) {
    setObjectName("isolated-qa-window");
    setWindowTitle(QString::fromUtf8(kTitle));
    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(0, 0, 0, 0);
    panel_ = new QWidget(this);
    panel_->setObjectName("isolated-qa-panel");
    panel_->setMinimumWidth(kMinimumPanelWidth);
    content->addWidget(panel_);
    auto* column = new QVBoxLayout(panel_);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(16);
    column->setAlignment(Qt::AlignLeft | Qt::AlignTop);

    banner_ = wrappingLabel(textFont(TextStyle::headline), color(SemanticColor::primaryText), panel_);
    banner_->setObjectName("isolated-qa-banner");
    column->addWidget(banner_);
    message_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), panel_);
    message_->setObjectName("isolated-qa-message");
    column->addWidget(message_);
    systemLibraryReviewed_ = toggle("isolated-qa-system-library-reviewed", systemLibraryLabel_, column, panel_);
    noCloudReviewed_ = toggle("isolated-qa-no-cloud-reviewed", noCloudLabel_, column, panel_);
    prepare_ = new QPushButton(panel_);
    prepare_->setObjectName("isolated-qa-prepare");
    column->addWidget(prepare_, 0, Qt::AlignLeft);
    column->addStretch(1);

    QObject::connect(systemLibraryReviewed_, &QCheckBox::toggled, this,
                     [this](bool checked) { model_->setSystemLibraryReviewed(checked); });
    QObject::connect(noCloudReviewed_, &QCheckBox::toggled, this,
                     [this](bool checked) { model_->setNoCloudReviewed(checked); });
    QObject::connect(prepare_, &QPushButton::clicked, this, [this] { model_->prepare(); });
    // The bridge comes after all widgets because refresh() uses each of them without a null test.
    // The direct call below fills in the first texts without waiting for a change of the model.
    bridge_ = std::make_unique<ModelBridge>(model_->changed(), [this] { refresh(); });
    refresh();
}

// Members go in reverse order of declaration: bridge_, declared last, goes first, while model_,
// whose signal it was given, still exists.
IsolatedReadOnlyQAWindow::~IsolatedReadOnlyQAWindow() = default;

void IsolatedReadOnlyQAWindow::refreshNow() { bridge_->refreshNow(); }

void IsolatedReadOnlyQAWindow::closeEvent(QCloseEvent* event) {
    // The window is the application's only one: closing it is a quit request.
    quitOnClose_.closeRequested(*this, event);
}

void IsolatedReadOnlyQAWindow::refresh() {
    // The review screen of the session the model holds, made again when the session changes; it hands the
    // session to the lifecycle delegate when it appears.
    const std::shared_ptr<CustomerReviewSession>& session = model_->session();
    // Going from session A to B deletes A's screen here and makes B's below; going from A to none
    // only deletes, and the panel returns. An unchanged session keeps its screen, so a mere
    // message change does not rebuild it. The member is already null when the delete runs.
    if (sessionView_ && sessionView_->session() != session) {
        delete std::exchange(sessionView_, nullptr);
    }
    if (session && !sessionView_) {
        sessionView_ =
            new CustomerSessionView(session, lifecycle_, preferredLanguages_, this, ReviewContext::photosLibrary);
        // This is the constructor's outer layout, which still holds the panel; a hidden widget
        // takes up no room in it, so the screen gets the whole window.
        layout()->addWidget(sessionView_);
    }
    panel_->setVisible(!sessionView_);
    // The minimum of 660 belongs to the panel; with 0 the window sets no explicit minimum of its
    // own while a session is shown.
    setMinimumWidth(sessionView_ ? 0 : kMinimumPanelWidth);
    // A child created in a window that is already on screen starts out hidden, so it is shown
    // explicitly.
    if (sessionView_) sessionView_->setVisible(true);

    updateText(banner_, localize_(kBanner));
    // The message is the model's own text, shown as it is.
    updateText(message_, QString::fromStdString(model_->message()));
    // The check box carries no text of its own, so the same sentence serves as its label and as
    // its accessible name.
    const QString systemLibrary = localize_(ReviewLocalization::compose(kSystemLibraryReviewed, {systemLibrary_}));
    updateText(systemLibraryLabel_, systemLibrary);
    updateAccessibleName(systemLibraryReviewed_, systemLibrary);
    const QString noCloud = localize_(kNoCloudReviewed);
    updateText(noCloudLabel_, noCloud);
    updateAccessibleName(noCloudReviewed_, noCloud);
    updateChecked(systemLibraryReviewed_, model_->systemLibraryReviewed());
    updateChecked(noCloudReviewed_, model_->noCloudReviewed());
    updateButton(prepare_, localize_(kPrepare));
    // Forced off: this build has no isolated runtime to prepare, whatever the confirmations say.
    updateEnabled(prepare_, false);
}

}  // namespace lumasift::screens
