#pragma once
// The "Check for Updates…" command of the application menu: enabled exactly while the updater can check,
// and pressing it asks the updater to check. Its text follows the system language.
//
// Ownership: the action belongs to the menu it was added to; the command keeps no other state.
// Thread rules: main thread only.
#include <memory>
#include <string>
#include <vector>

#include "Lumasift_Direct/Screens/ModelBridge.h"

class QAction;
class QMenu;

namespace lumasift {
class DirectUpdates;
}

namespace lumasift::screens {

class DirectUpdateCommands {
public:
    // Adds the command to the menu; `updates` must outlive this object.
    DirectUpdateCommands(DirectUpdates& updates, QMenu& menu, const std::vector<std::string>& preferredLanguages);
    QAction* action() const { return action_; }
    void refreshNow() { bridge_->refreshNow(); }

private:
    DirectUpdates& updates_;
    QAction* action_;
    std::unique_ptr<ModelBridge> bridge_;
};

}  // namespace lumasift::screens
