/*
 * Both subscriptions feed one single-shot timer; its timeout and refreshNow() are the two places
 * that run the refresh callback.
 */
#include "Lumasift_Direct/Screens/ModelBridge.h"

#include <utility>

namespace lumasift::screens {

ModelBridge::ModelBridge(ChangeSignal& signal, std::function<void()> refresh) : refresh_(std::move(refresh)) {
    timer_.setSingleShot(true);
    timer_.setInterval(0);
    QObject::connect(&timer_, &QTimer::timeout, &timer_, [this] { refresh_(); });
    subscription_ = signal.subscribe([this] { schedule(); });
}

void ModelBridge::alsoWatch(ChangeSignal* signal) {
    extra_.reset();
    if (signal) extra_ = signal->subscribe([this] { schedule(); });
}

void ModelBridge::schedule() {
    if (!timer_.isActive()) timer_.start();
}

void ModelBridge::refreshNow() {
    // Stopped before the refresh, not after, so a change announced while it runs keeps the new
    // refresh it schedules.
    timer_.stop();
    refresh_();
}

}  // namespace lumasift::screens
