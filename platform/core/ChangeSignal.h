#pragma once
// The change announcement of an observable model: after the model changed, its listeners are called in
// subscription order. The screens' bridge subscribes once and turns the calls into one refresh.
//
// Thread rules: the model's thread only (the main thread). A listener may subscribe or unsubscribe while
// it is called; a listener unsubscribed meanwhile is not called. A Subscription may outlive its signal.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace lumasift {

class ChangeSignal {
    struct Listeners {
        std::uint64_t nextID = 1;
        std::map<std::uint64_t, std::function<void()>> byID;
    };

public:
    // Keeps one listener subscribed; move-only; unsubscribes on destruction or reset().
    class Subscription {
    public:
        Subscription() = default;
        Subscription(Subscription&& other) noexcept
            : listeners_(std::move(other.listeners_)), id_(std::exchange(other.id_, 0)) {}
        Subscription& operator=(Subscription&& other) noexcept {
            if (this != &other) {
                reset();
                listeners_ = std::move(other.listeners_);
                id_ = std::exchange(other.id_, 0);
            }
            return *this;
        }
        ~Subscription() { reset(); }
        void reset() {
            if (auto listeners = listeners_.lock()) listeners->byID.erase(id_);
            listeners_.reset();
            id_ = 0;
        }

    private:
        friend class ChangeSignal;
        Subscription(std::weak_ptr<Listeners> listeners, std::uint64_t id) : listeners_(std::move(listeners)), id_(id) {}
        std::weak_ptr<Listeners> listeners_;
        std::uint64_t id_ = 0;
    };

    [[nodiscard]] Subscription subscribe(std::function<void()> listener) {
        const std::uint64_t id = listeners_->nextID++;
        listeners_->byID.emplace(id, std::move(listener));
        return Subscription(listeners_, id);
    }

    void notify() const {
        // The listeners as they are now, each looked up again before its call: one may drop another.
        auto keep = listeners_;
        std::vector<std::uint64_t> ids;
        for (const auto& entry : keep->byID) ids.push_back(entry.first);
        for (auto id : ids) {
            auto found = keep->byID.find(id);
            if (found == keep->byID.end()) continue;
            auto listener = found->second;  // a copy: the listener may unsubscribe itself
            listener();
        }
    }

private:
    std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
};

}  // namespace lumasift
