/*
 * Adds one action to a menu and ties it to DirectUpdates in both directions. A trigger goes out to
 * checkNow(); a change signal comes back through the bridge, whose callback reads canCheck() again
 * instead of carrying a value.
 */
#include "Lumasift_Direct/App/SoftwareUpdateCommands.h"

#include <QAction>
#include <QMenu>

#include "Lumasift_Direct/App/SoftwareUpdate.h"
#include "Lumasift_Direct/Screens/Widgets.h"

namespace lumasift::screens {

DirectUpdateCommands::DirectUpdateCommands(DirectUpdates& updates, QMenu& menu,
                                           const std::vector<std::string>& preferredLanguages)
    : updates_(updates) {
    const Localizer localize(ReviewLanguage::system, preferredLanguages);
    action_ = menu.addAction(localize("Check for Updates…"));
    action_->setObjectName("check-for-updates");
    action_->setMenuRole(QAction::ApplicationSpecificRole);
    // The signal announces changes only, so the current value is read here.
    action_->setEnabled(updates_.canCheck());
    QObject::connect(action_, &QAction::triggered, &menu, [this] { updates_.checkNow(); });
    bridge_ = std::make_unique<ModelBridge>(updates_.changed(), [this] { action_->setEnabled(updates_.canCheck()); });
}

}  // namespace lumasift::screens
