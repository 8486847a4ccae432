#pragma once
// Software update. UpdaterController is what the application asks of an updater: a start, a check
// action and an observable flag saying whether a check may be made now. StandardUpdaterController is the
// one this program ships: it has no update feed, so a check downloads and runs nothing; it only logs
// that there is nothing to fetch. DirectUpdates wraps one controller for the screens: it starts the
// updater once, however often the window appears, and mirrors the flag on the main thread.
//
// Ownership: DirectUpdates owns its controller; the application owns the one DirectUpdates.
// Thread rules: DirectUpdates is used on the main thread. A controller may change its flag on any thread;
// DirectUpdates carries every change to the main thread before its listeners see it.
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

#include "platform/concurrency/MainExecutor.h"
#include "platform/core/ChangeSignal.h"

namespace lumasift {

class UpdaterController {
public:
    using CanCheckObserver = std::function<void(bool canCheck)>;
    virtual ~UpdaterController() = default;
    virtual void startUpdater() = 0;
    virtual void checkForUpdates() = 0;
    virtual bool canCheckForUpdates() const = 0;
    // The observer gets the current value at once, then every change, on the thread that made it.
    virtual void observeCanCheck(CanCheckObserver observer) = 0;
};

class StandardUpdaterController final : public UpdaterController {
public:
    // A check can be made once the updater has started.
    void startUpdater() override;
    // Logs that no update feed is configured; nothing is downloaded or run.
    void checkForUpdates() override;
    bool canCheckForUpdates() const override;
    void observeCanCheck(CanCheckObserver observer) override;

private:
    mutable std::mutex mutex_;
    bool started_ = false;
    CanCheckObserver observer_;
};

class DirectUpdates {
public:
    DirectUpdates(std::shared_ptr<UpdaterController> controller, concurrency::MainExecutor& main);
    DirectUpdates(const DirectUpdates&) = delete;
    DirectUpdates& operator=(const DirectUpdates&) = delete;

    // Starts the updater on the first call only.
    void start();
    bool started() const { return started_; }
    // The controller's check action.
    void checkNow();
    // The controller's flag as last delivered to the main thread; false until the first delivery.
    bool canCheck() const { return mirror_->canCheck; }
    // Announces each change of canCheck, on the main thread.
    ChangeSignal& changed() { return mirror_->changed; }

private:
    // Outlives this object while a delivery is still queued on the main thread.
    struct Mirror {
        bool canCheck = false;
        ChangeSignal changed;
    };
    std::shared_ptr<UpdaterController> controller_;
    std::shared_ptr<Mirror> mirror_ = std::make_shared<Mirror>();
    bool started_ = false;
};

}  // namespace lumasift
