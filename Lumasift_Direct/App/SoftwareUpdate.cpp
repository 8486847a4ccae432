/*
 * A flag set in the controller under its mutex reaches the screens in two steps: the stored
 * observer posts it to the main executor, and the posted job writes it into the shared mirror and
 * notifies. Both controller methods that call the observer do so after releasing the mutex, so an
 * observer may call canCheckForUpdates() without deadlock.
 */
#include "Lumasift_Direct/App/SoftwareUpdate.h"

#include <utility>

#include "platform/core/Log.h"

namespace lumasift {

void StandardUpdaterController::startUpdater() {
    CanCheckObserver observer;
    {
        std::lock_guard lock(mutex_);
        if (started_) return;
        started_ = true;
        observer = observer_;
    }
    if (observer) observer(true);
}

void StandardUpdaterController::checkForUpdates() {
    if (!canCheckForUpdates()) return;
    log::info("update", "no update feed is configured: nothing was downloaded or run");
}

bool StandardUpdaterController::canCheckForUpdates() const {
    std::lock_guard lock(mutex_);
    return started_;
}

void StandardUpdaterController::observeCanCheck(CanCheckObserver observer) {
    bool current = false;
    {
        std::lock_guard lock(mutex_);
        observer_ = observer;
        current = started_;
    }
    if (observer) observer(current);
}

DirectUpdates::DirectUpdates(std::shared_ptr<UpdaterController> controller, concurrency::MainExecutor& main)
    : controller_(std::move(controller)) {
    std::weak_ptr<Mirror> weak = mirror_;
    controller_->observeCanCheck([weak, &main](bool canCheck) {
        main.post([weak, canCheck] {
            std::shared_ptr<Mirror> mirror = weak.lock();
            // Equal values are dropped: the first delivery is false when the updater has not
            // started, which matches the mirror's initial value, so no listener is notified.
            if (!mirror || mirror->canCheck == canCheck) return;
            mirror->canCheck = canCheck;
            mirror->changed.notify();
        });
    });
}

void DirectUpdates::start() {
    if (started_) return;
    started_ = true;
    controller_->startUpdater();
}

void DirectUpdates::checkNow() { controller_->checkForUpdates(); }

}  // namespace lumasift
