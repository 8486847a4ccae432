#pragma once
// The window's first content. CustomerPhotosGateView shows the photo library access screen
// (CustomerPhotosAccessView: the phase's text and buttons) until the access model holds a session, then
// the session's review window with a banner above it while access is limited to selected photos. The
// gate re-checks access whenever the application becomes active again, so a change made in the privacy
// settings takes effect on return. Every text goes through ReviewLocalization with the gate's language.
//
// PhotosPrivacySettings is this platform's privacy pane: the control tool's authorization command,
// reached through the desktop's URL handler for the "lumasift-settings" scheme. Where the desktop has no
// handler for it, the screen says what to run instead.
//
// Ownership: the views share the access model with the application; the gate makes the session view
// once, when the model publishes its session, and never goes back.
// Thread rules: main thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QString>
#include <QUrl>
#include <QWidget>

#include "Lumasift_Direct/App/PrivacySettingsCommand.h"
#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Review/ReviewPreferences.h"

class QLabel;
class QProgressBar;
class QPushButton;

namespace lumasift {
class CustomerLifecycleDelegate;
class CustomerPhotosAccessModel;
}  // namespace lumasift

namespace lumasift::screens {

class CustomerSessionView;
class SymbolView;

struct PhotosPrivacySettings {
    // What the desktop's URL handler is asked to open.
    static constexpr char kURL[] = "lumasift-settings:privacy/photos";
    // Opens a URL; calls done (on the main thread, at once or later) with whether a handler took it.
    using Opener = std::function<void(const QUrl& url, std::function<void(bool opened)> done)>;
    // Asks the desktop (xdg-mime) whether a handler for the scheme is installed and, when one is, opens
    // the URL with it; without xdg-mime or a handler it reports false.
    static Opener desktopOpener();
};

// What the gate and its screens are built with; tests replace the environment's parts.
struct AccessScreenOptions {
    ReviewLanguage language = ReviewLanguage::system;
    // The system's preferred languages; none: read from the environment.
    std::optional<std::vector<std::string>> preferredLanguages;
    // none: PhotosPrivacySettings::desktopOpener().
    PhotosPrivacySettings::Opener opener;
};

// The text that tells what to run when no settings pane opens; {0} is the command, on a line of its own and
// with no quotes around it, so that what is selected and copied runs in a shell as it stands.
inline constexpr char kPrivacySettingsHelp[] =
    "No settings pane opens on this desktop. To change Photos access, run this command in a terminal, then come "
    "back to Lumasift:\n{0}";
// kPrivacySettingsHelp with the command for this build's tool and the library this process reads.
std::string privacySettingsHelp();

// A label that stays hidden until an attempt to open the privacy settings found no handler.
class PrivacySettingsLink {
public:
    PrivacySettingsLink(PhotosPrivacySettings::Opener opener, QLabel* help) : opener_(std::move(opener)), help_(help) {}
    void open();

private:
    PhotosPrivacySettings::Opener opener_;
    QLabel* help_;
};

class CustomerPhotosAccessView final : public QWidget {
public:
    CustomerPhotosAccessView(std::shared_ptr<CustomerPhotosAccessModel> model, AccessScreenOptions options,
                             QWidget* parent = nullptr);
    ~CustomerPhotosAccessView() override;
    void refreshNow();

private:
    void refresh();

    std::shared_ptr<CustomerPhotosAccessModel> model_;
    Localizer localize_;
    std::unique_ptr<PrivacySettingsLink> settings_;
    SymbolView* symbol_ = nullptr;
    QLabel* title_ = nullptr;
    QLabel* status_ = nullptr;
    QProgressBar* progress_ = nullptr;
    QPushButton* allow_ = nullptr;
    QPushButton* continueLimited_ = nullptr;
    QPushButton* settingsPrimary_ = nullptr;
    QPushButton* checkAgain_ = nullptr;
    QPushButton* tryAgain_ = nullptr;
    QPushButton* settingsSecondary_ = nullptr;
    QLabel* help_ = nullptr;
    std::unique_ptr<ModelBridge> bridge_;
};

class CustomerPhotosGateView final : public QWidget {
public:
    CustomerPhotosGateView(std::shared_ptr<CustomerPhotosAccessModel> model, CustomerLifecycleDelegate& lifecycle,
                           AccessScreenOptions options, QWidget* parent = nullptr);
    ~CustomerPhotosGateView() override;

    CustomerPhotosAccessView* accessView() const { return accessView_; }
    // None until the model holds a session.
    CustomerSessionView* sessionView() const { return sessionView_; }
    void refreshNow();

private:
    void refresh();
    QWidget* buildLimitedBanner();

    std::shared_ptr<CustomerPhotosAccessModel> model_;
    CustomerLifecycleDelegate& lifecycle_;
    AccessScreenOptions options_;
    Localizer localize_;
    CustomerPhotosAccessView* accessView_ = nullptr;
    CustomerSessionView* sessionView_ = nullptr;
    QWidget* banner_ = nullptr;
    std::unique_ptr<PrivacySettingsLink> bannerSettings_;
    std::unique_ptr<ModelBridge> bridge_;
};

}  // namespace lumasift::screens
