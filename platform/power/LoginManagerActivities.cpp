/*
 * Takes a logind inhibitor lock through sd-bus and wraps its descriptor in an object whose
 * destruction closes it. Each begin() opens its own bus connection and closes it before returning,
 * so a held lock depends on the descriptor alone. Calls share just the flag that limits the
 * failure log to one line per provider.
 */
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include "platform/core/Log.h"
#include "platform/power/Activity.h"

namespace lumasift::power {

namespace {

constexpr std::string_view kLog = "power";
constexpr const char* kWho = "Lumasift";
constexpr const char* kWhat = "sleep:idle";
constexpr const char* kMode = "block";
// A login manager that does not answer by then is treated as absent.
constexpr std::uint64_t kCallTimeoutMicroseconds = 5'000'000;

// The inhibitor lock: logind keeps it while any copy of the descriptor is open.
class InhibitorLock final : public Activity {
public:
    // Takes ownership of fd, which must be open; copying is deleted so that it is closed once.
    explicit InhibitorLock(int fd) : fd_(fd) {}
    ~InhibitorLock() override { ::close(fd_); }
    InhibitorLock(const InhibitorLock&) = delete;
    InhibitorLock& operator=(const InhibitorLock&) = delete;

private:
    int fd_;
};

class LoginManagerActivities final : public ActivityProvider {
public:
    std::unique_ptr<Activity> begin(std::string_view reason) override {
        sd_bus* bus = nullptr;
        sd_bus_message* reply = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        std::unique_ptr<Activity> held;
        int result = sd_bus_open_system(&bus);
        if (result >= 0) result = sd_bus_set_method_call_timeout(bus, kCallTimeoutMicroseconds);
        if (result >= 0) {
            // A string_view need not end in a null byte, which the "s" arguments require.
            const std::string why(reason);
            result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                        "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", kWhat, kWho,
                                        why.c_str(), kMode);
        }
        int fd = -1;
        if (result >= 0) result = sd_bus_message_read(reply, "h", &fd);
        // The reply owns its descriptor: a copy of our own outlives it.
        if (result >= 0) {
            // Close-on-exec keeps an exec'd child from holding the lock open; the minimum of 3
            // avoids the standard descriptors.
            const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
            if (own >= 0) held = std::make_unique<InhibitorLock>(own);
            else result = -errno;
        }
        // Without a bus error message, the text comes from the negative errno: -24 is shown as
        // strerror(24). This must precede sd_bus_error_free, which releases the message.
        if (!held) reportOnce(error.message ? error.message : std::strerror(-result));
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_flush_close_unref(bus);
        return held;
    }

private:
    void reportOnce(const std::string& why) {
        // The atomic exchange lets one of several concurrent failing calls log.
        if (reported_.exchange(true)) return;
        log::info(kLog, "no sleep inhibitor from the login manager (" + why + "); long work goes on without one");
    }

    std::atomic<bool> reported_{false};
};

}  // namespace

std::shared_ptr<ActivityProvider> loginManagerActivities() { return std::make_shared<LoginManagerActivities>(); }

std::shared_ptr<ActivityProvider> systemActivities() {
    // Initialised on first use, thread-safely.
    static const std::shared_ptr<ActivityProvider> provider = loginManagerActivities();
    return provider;
}

}  // namespace lumasift::power
