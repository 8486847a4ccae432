#pragma once
// The customer application: its data root, its entry state, its one window "Lumasift" with the
// application menu ("Check for Updates…", "Quit Lumasift"), and the quit.
//
// The window shows the access gate (or, for a development entry, a session at once). Closing it or
// choosing Quit asks the lifecycle delegate: without a running session the application ends at once;
// with one, the window stays open (and live) while the session drains, and closes when the drain has
// ended, whatever its clean-up did. A second request meanwhile does nothing new. The updater starts when
// the window's content first appears.
//
// Ownership: CustomerReviewApp owns the entry state, the lifecycle delegate and the updater, and must
// outlive the window it makes; the window owns its widgets.
// Thread rules: main thread only, after the QApplication exists.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QMainWindow>
#include <QWidget>

#include "Lumasift_Direct/App/AccessScreens.h"
#include "Lumasift_Direct/App/ApplicationLifecycle.h"
#include "Lumasift_Direct/Screens/ReviewContext.h"
#include "StoreCore/Shared/ReviewTypes.h"

class QAction;
class QCloseEvent;
class QShowEvent;

namespace lumasift {
class CustomerReviewSession;
class ReviewModel;
class DirectUpdates;
class UpdaterController;
}  // namespace lumasift

namespace lumasift::screens {

class DirectUpdateCommands;
class ReviewView;

// The review screens' context for a session's scope.
ReviewContext reviewContext(ReviewScope scope);

// A session's review window. When first shown it registers its session with the lifecycle delegate, the
// only place the delegate learns of a session. context: none means the one of the model's scope.
class CustomerSessionView final : public QWidget {
public:
    CustomerSessionView(std::shared_ptr<CustomerReviewSession> session, CustomerLifecycleDelegate& lifecycle,
                        std::optional<std::vector<std::string>> preferredLanguages = std::nullopt,
                        QWidget* parent = nullptr, std::optional<ReviewContext> context = std::nullopt);
    ~CustomerSessionView() override;
    const std::shared_ptr<CustomerReviewSession>& session() const { return session_; }
    ReviewView* review() const { return review_; }

protected:
    void showEvent(QShowEvent* event) override;

private:
    std::shared_ptr<CustomerReviewSession> session_;
    CustomerLifecycleDelegate& lifecycle_;
    ReviewView* review_;
};

// The close of an application's only window, which is a quit request: the window closes at once when the
// delegate lets it, and otherwise stays, live, until the session has drained; then it closes and the
// application ends (through `terminate`, else the event loop's quit).
class QuitOnClose {
public:
    QuitOnClose(CustomerLifecycleDelegate& lifecycle, std::function<void()> terminate)
        : lifecycle_(lifecycle), terminate_(std::move(terminate)) {}

    // From the window's closeEvent.
    void closeRequested(QWidget& window, QCloseEvent* event);

private:
    void end();

    CustomerLifecycleDelegate& lifecycle_;
    std::function<void()> terminate_;
    bool mayClose_ = false;
};

class CustomerReviewWindow final : public QMainWindow {
public:
    static constexpr char kTitle[] = "Lumasift";
    // Ends the application once the window may close; default QCoreApplication::quit().
    using Terminate = std::function<void()>;

    CustomerReviewWindow(const CustomerStoreEntry& entry, CustomerLifecycleDelegate& lifecycle, DirectUpdates& updates,
                         AccessScreenOptions options, Terminate terminate = {}, QWidget* parent = nullptr);
    ~CustomerReviewWindow() override;

    // One of the two is set, by the entry.
    CustomerPhotosGateView* gate() const { return gate_; }
    CustomerSessionView* sessionView() const { return sessionView_; }
    QAction* checkForUpdates() const;
    QAction* quitAction() const { return quit_; }

protected:
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    CustomerLifecycleDelegate& lifecycle_;
    DirectUpdates& updates_;
    QuitOnClose quitOnClose_;
    CustomerPhotosGateView* gate_ = nullptr;
    CustomerSessionView* sessionView_ = nullptr;
    QAction* quit_ = nullptr;
    std::unique_ptr<DirectUpdateCommands> commands_;
};

class CustomerReviewApp {
public:
    // Makes the entry state for a data root; the shipped road makes the access gate over the library's
    // authorization with the live session composition as its session closure.
    using MakeEntry = std::function<CustomerStoreEntry(const std::filesystem::path& dataRoot)>;

    // Fixes the data root (Application Support, then "Lumasift") and makes the entry, which may already
    // compose the live session when access was granted earlier. controller: none means the shipped
    // updater.
    CustomerReviewApp(concurrency::TaskContext context, const MakeEntry& makeEntry,
                      std::shared_ptr<UpdaterController> controller = nullptr);
    ~CustomerReviewApp();

    static std::filesystem::path dataRoot();
    const CustomerStoreEntry& entry() const { return entry_; }
    // The review model of an entry that is a session; none for the access gate, which shows its session once
    // that session's review is restored.
    std::shared_ptr<ReviewModel> review() const;
    CustomerLifecycleDelegate& lifecycle() { return lifecycle_; }
    DirectUpdates& updates() { return *updates_; }

    std::unique_ptr<CustomerReviewWindow> makeWindow(AccessScreenOptions options = {},
                                                     CustomerReviewWindow::Terminate terminate = {});

private:
    CustomerLifecycleDelegate lifecycle_;
    std::unique_ptr<DirectUpdates> updates_;
    CustomerStoreEntry entry_;
};

}  // namespace lumasift::screens
