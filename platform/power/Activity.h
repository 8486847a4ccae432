#pragma once
// Activities: long work the user started (a scan) keeps the machine from sleeping or idling away while it
// runs. An activity is held from begin() until the returned object is destroyed.
//
// The system's provider asks the login manager (logind) over the system bus for an inhibitor lock, which
// is the descriptor it hands back: Inhibit("sleep:idle", "Lumasift", reason, "block"). Where there is no
// system bus or no login manager (a container), it says so once in the log and the work goes on without one.
//
// Thread rules: begin() may block on the bus for up to a few seconds: call it from a worker thread, never
// from the main thread. An Activity may be released on any thread. Providers are thread-safe.
// Errors: none; begin() never throws.
#include <memory>
#include <string_view>

namespace lumasift::power {

// A held activity; destroying it releases it.
class Activity {
public:
    virtual ~Activity() = default;
};

class ActivityProvider {
public:
    virtual ~ActivityProvider() = default;
    // Holds an activity with the reason shown to the user; nothing when the system grants none.
    virtual std::unique_ptr<Activity> begin(std::string_view reason) = 0;
};

// The login manager's inhibitor; each provider says once that there is none.
std::shared_ptr<ActivityProvider> loginManagerActivities();
// One such provider for the whole process.
std::shared_ptr<ActivityProvider> systemActivities();

}  // namespace lumasift::power
