/*
 * Assembles the application's state, its window and the way it ends. CustomerReviewApp makes the
 * lifecycle delegate, the updater and the entry, and hands them to the window, which shows either
 * the access gate or a session view according to the entry. The Quit action and the window's close
 * button both arrive at closeEvent, where QuitOnClose asks the delegate and either ends at once or
 * holds the window open until the delegate's later answer. A session view registers its session
 * with that same delegate when shown, so that a quit knows what to drain.
 */
#include "Lumasift_Direct/App/Application.h"

#include <QAction>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDialog>
#include <QKeySequence>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QShowEvent>
#include <QVBoxLayout>

#include <utility>
#include <variant>

#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "Lumasift_Direct/App/SoftwareUpdate.h"
#include "Lumasift_Direct/App/SoftwareUpdateCommands.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "platform/core/Paths.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

// Both photo scopes that are not the whole library share one context. The switch has no default,
// so a compiler can warn about a scope that is added but not handled; the last return covers a
// value outside the enumeration.
ReviewContext reviewContext(ReviewScope scope) {
    switch (scope) {
        case ReviewScope::synthetic: return ReviewContext::fixtures;
        case ReviewScope::boundedPhotos:
        case ReviewScope::isolatedPhotos: return ReviewContext::boundedPhotos;
        case ReviewScope::photosLibrary: return ReviewContext::photosLibrary;
    }
    return ReviewContext::photosLibrary;
}

namespace {

ReviewView::Options reviewOptions(std::optional<std::vector<std::string>> preferredLanguages) {
    ReviewView::Options options;
    options.preferredLanguages = std::move(preferredLanguages);
    return options;
}

}  // namespace

// The session must not be null: its review model is read here at once. Without a given context,
// the model's scope decides it.
CustomerSessionView::CustomerSessionView(std::shared_ptr<CustomerReviewSession> session,
                                         CustomerLifecycleDelegate& lifecycle,
                                         std::optional<std::vector<std::string>> preferredLanguages, QWidget* parent,
                                         std::optional<ReviewContext> context)
    : QWidget(parent), session_(std::move(session)), lifecycle_(lifecycle) {
    setObjectName("customer-session");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    const std::shared_ptr<ReviewModel>& model = session_->review();
    review_ = new ReviewView(model, context.value_or(reviewContext(model->scope())), true,
                             reviewOptions(std::move(preferredLanguages)), this);
    column->addWidget(review_);
}

CustomerSessionView::~CustomerSessionView() = default;

// Runs at every show, so the delegate can be given the same session more than once.
void CustomerSessionView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    lifecycle_.setSession(session_);
}

CustomerReviewWindow::CustomerReviewWindow(const CustomerStoreEntry& entry, CustomerLifecycleDelegate& lifecycle,
                                           DirectUpdates& updates, AccessScreenOptions options, Terminate terminate,
                                           QWidget* parent)
    : QMainWindow(parent), lifecycle_(lifecycle), updates_(updates), quitOnClose_(lifecycle, std::move(terminate)) {
    setObjectName("customer-window");
    // The product name stands as it is, in every language.
    setWindowTitle(QString::fromLatin1(kTitle));
    const std::vector<std::string> languages =
        options.preferredLanguages.value_or(ReviewLocalization::systemPreferredLanguages());
    // The menu is translated by the preferred languages alone; options.language reaches the access
    // gate but not this menu.
    const Localizer localize(ReviewLanguage::system, languages);

    QMenu* menu = menuBar()->addMenu(QString::fromLatin1(kTitle));
    menu->setObjectName("application-menu");
    commands_ = std::make_unique<DirectUpdateCommands>(updates_, *menu, languages);
    menu->addSeparator();
    quit_ = menu->addAction(localize("Quit Lumasift"));
    quit_->setObjectName("quit");
    // A platform whose keyboard scheme has no standard quit key (the offscreen one, a Windows-like theme)
    // would leave the action without any key: Ctrl+Q always quits, beside whatever the platform adds.
    QList<QKeySequence> quitKeys = QKeySequence::keyBindings(QKeySequence::Quit);
    // An empty list becomes just Ctrl+Q, and a list that already has it is unchanged. Otherwise it
    // is put in front, which makes it the action's primary shortcut.
    if (const QKeySequence ctrlQ(Qt::CTRL | Qt::Key_Q); !quitKeys.contains(ctrlQ)) quitKeys.prepend(ctrlQ);
    quit_->setShortcuts(quitKeys);
    quit_->setMenuRole(QAction::QuitRole);
    // Quitting and closing the window are one request.
    QObject::connect(quit_, &QAction::triggered, this, [this] { close(); });
    // A window-modal sheet blocks the window's own shortcuts while it is up; each one shown over this window
    // is handed the Quit action, so Ctrl+Q quits from it too.
    QCoreApplication::instance()->installEventFilter(this);

    if (const auto* model = std::get_if<std::shared_ptr<CustomerPhotosAccessModel>>(&entry)) {
        // The options are moved only in this branch; the other one still reads preferredLanguages
        // from them.
        gate_ = new CustomerPhotosGateView(*model, lifecycle_, std::move(options), this);
        setCentralWidget(gate_);
    } else {
        // std::get throws std::bad_variant_access if the entry holds neither a model nor a
        // session.
        sessionView_ = new CustomerSessionView(std::get<std::shared_ptr<CustomerReviewSession>>(entry), lifecycle_,
                                               options.preferredLanguages, this);
        setCentralWidget(sessionView_);
    }
}

// Defined here because DirectUpdateCommands is only forward-declared in the header, and unique_ptr
// needs the complete type to delete it.
CustomerReviewWindow::~CustomerReviewWindow() = default;

QAction* CustomerReviewWindow::checkForUpdates() const { return commands_->action(); }

// Installed on the application, so it sees the events of objects far outside this window; the
// cheap type test comes first. A dialog matches when its parent lies anywhere in this window, but
// not when its parent is itself another dialog. The contains() test keeps a dialog shown twice
// from being given the action again. Events are passed on, not consumed.
bool CustomerReviewWindow::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Show) {
        auto* dialog = qobject_cast<QDialog*>(watched);
        if (dialog && dialog->parentWidget() && dialog->parentWidget()->window() == this &&
            !dialog->actions().contains(quit_)) {
            dialog->addAction(quit_);
        }
    }
    return QMainWindow::eventFilter(watched, event);
}

// The updater starts here and not in the constructor, so a window that is built but never shown
// does not start it. start() is called again at each later show.
void CustomerReviewWindow::showEvent(QShowEvent* event) {
    QMainWindow::showEvent(event);
    updates_.start();
}

// Can run twice for one quit. The first pass asks the delegate and ignores the event; when the
// drain ends, the callback sets mayClose_ and closes the window, and the second pass accepts
// without asking again.
void QuitOnClose::closeRequested(QWidget& window, QCloseEvent* event) {
    if (mayClose_) {
        event->accept();
        return;
    }
    // The delegate answers after the drain on a later turn of the main loop; the window may be gone by then.
    QPointer<QWidget> guarded(&window);
    const auto reply = lifecycle_.applicationShouldTerminate([this, guarded](bool terminate) {
        // The guard covers this object too, as it is a member of the window it closes. An answer
        // of false leaves mayClose_ unset, so the next close asks the delegate afresh.
        if (!guarded || !terminate) return;
        mayClose_ = true;
        guarded->close();
        end();
    });
    if (reply == CustomerLifecycleDelegate::TerminateReply::now) {
        // Set before end(), so that a further close event raised by quitting is accepted at once.
        mayClose_ = true;
        event->accept();
        end();
        return;
    }
    // The window stays, and stays live, until the session has drained.
    event->ignore();
}

// An empty terminate_ means the event loop's quit, which returns from exec().
void QuitOnClose::end() {
    if (terminate_) terminate_();
    else QCoreApplication::quit();
}

// The Quit action comes here as well, through close(). The base class is not called; QuitOnClose
// alone decides whether the event is accepted.
void CustomerReviewWindow::closeEvent(QCloseEvent* event) {
    static_assert(CustomerLifecycleDelegate::applicationShouldTerminateAfterLastWindowClosed(),
                  "closing the one window is a quit request");
    quitOnClose_.closeRequested(*this, event);
}

// Members are made in their declared order, so the delegate and the updater exist before makeEntry
// runs, and the entry is released before them at the end. context.main must not be null, as it is
// dereferenced here.
CustomerReviewApp::CustomerReviewApp(concurrency::TaskContext context, const MakeEntry& makeEntry,
                                     std::shared_ptr<UpdaterController> controller)
    : lifecycle_(context),
      updates_(std::make_unique<DirectUpdates>(
          controller ? std::move(controller) : std::make_shared<StandardUpdaterController>(), *context.main)),
      entry_(makeEntry(dataRoot())) {}

// Defined here because DirectUpdates is incomplete in the header and unique_ptr has to delete it.
CustomerReviewApp::~CustomerReviewApp() = default;

std::filesystem::path CustomerReviewApp::dataRoot() { return paths::applicationSupport() / "Lumasift"; }

// Returns null for the access gate and also for a session entry whose pointer is empty.
std::shared_ptr<ReviewModel> CustomerReviewApp::review() const {
    const auto* session = std::get_if<std::shared_ptr<CustomerReviewSession>>(&entry_);
    return session && *session ? (*session)->review() : nullptr;
}

// The window reads the entry only while it is constructed, but keeps references to the delegate
// and the updater.
std::unique_ptr<CustomerReviewWindow> CustomerReviewApp::makeWindow(AccessScreenOptions options,
                                                                    CustomerReviewWindow::Terminate terminate) {
    return std::make_unique<CustomerReviewWindow>(entry_, lifecycle_, *updates_, std::move(options), std::move(terminate));
}

}  // namespace lumasift::screens
