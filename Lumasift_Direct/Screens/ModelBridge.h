#pragma once
// The screens' side of an observable model: every change the model announces schedules one refresh on the
// next turn of the event loop (a zero-interval single-shot timer), so a burst of announcements costs one
// refresh. A render that cannot wait for the loop calls refreshNow().
//
// Thread rules: main thread only, like the model. The bridge unsubscribes when destroyed; a refresh still
// scheduled then never runs.
#include <functional>

#include <QTimer>

#include "platform/core/ChangeSignal.h"

namespace lumasift::screens {

class ModelBridge {
public:
    ModelBridge(ChangeSignal& signal, std::function<void()> refresh);
    ModelBridge(const ModelBridge&) = delete;
    ModelBridge& operator=(const ModelBridge&) = delete;

    // Runs the refresh at once and drops the scheduled one.
    void refreshNow();
    // Also schedules the refresh on the changes of a second signal: that of an observable part the model
    // publishes and replaces. Watching another one, or none, drops the earlier.
    void alsoWatch(ChangeSignal* signal);
    bool refreshPending() const { return timer_.isActive(); }

private:
    void schedule();

    std::function<void()> refresh_;
    QTimer timer_;
    ChangeSignal::Subscription subscription_;
    ChangeSignal::Subscription extra_;
};

}  // namespace lumasift::screens
