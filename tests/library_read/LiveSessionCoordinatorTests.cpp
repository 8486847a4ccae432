/*
 * Drives LiveSessionCoordinator with a scripted observation provider and checks the lease, the
 * authority's state and the kind of error after a step. A test usually starts the coordinator,
 * begins a session to get a lease, then changes what the provider reports or fires its callback.
 * The result is read twice: through the coordinator and through the authority that both the test
 * and the coordinator hold. Order matters, because begin throws before start has run and again
 * after stop.
 */
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "StoreCore/LiveSession/LiveSessionCoordinator.h"
#include "StoreCore/Shared/Album.h"

namespace lumasift {
namespace {

using Auth = LiveSessionAuthorization;
using Inv = LiveSessionInvalidation;

// Answers from the queued observations first and from steady once they are used up. Its fields are
// plain and unguarded, so a test sets them between calls to the coordinator, not while another
// thread is inside one.
class FakeProvider : public LiveSessionObservationProvider {
public:
    void startObserving(Callback callback) override {
        // Throws before the callback is stored and the start is counted, so a refused start leaves
        // the fake as it was.
        if (failStart) throw std::runtime_error("observer refused");
        callback_ = std::move(callback);
        ++starts;
    }
    void stopObserving() noexcept override {
        // After this there is no callback to call, so a test may deliver an event only between a
        // start and a stop.
        callback_ = nullptr;
        ++stops;
    }
    LiveSessionObservation currentObservation() override {
        // The hook runs before the failure check and before the queue is read, so a test can place
        // an event in the middle of an observation and still decide what that observation returns.
        if (beforeObservation) beforeObservation();
        if (failObservation) throw std::runtime_error("observation failed");
        if (!queued.empty()) {
            auto next = queued.front();
            queued.pop_front();
            return next;
        }
        return steady;
    }
    // Delivers from another thread, as the library layer does.
    void deliverFromAnotherThread(Inv reason) {
        // The join means the callback has finished when this returns, so a test can assert at once
        // without waiting. It also means that a coordinator holding a lock over
        // currentObservation, and taking the same lock in its callback, would hang when the hook
        // delivers from here.
        auto callback = callback_;
        std::thread([callback, reason] { callback(reason); }).join();
    }

    LiveSessionObservation steady{Auth::authorized, true};
    std::deque<LiveSessionObservation> queued;
    std::function<void()> beforeObservation;
    bool failStart = false;
    bool failObservation = false;
    int starts = 0;
    int stops = 0;

private:
    Callback callback_;
};

// Members are built in the order written, so the provider and the authority must stand above the
// coordinator that receives them. The test keeps its own references to both and can look at them
// after the coordinator has acted.
struct Fixture {
    std::shared_ptr<FakeProvider> provider = std::make_shared<FakeProvider>();
    std::shared_ptr<LiveSessionAuthority> authority = LiveSessionAuthority::create();
    LiveSessionCoordinator coordinator{provider, "local-photos-library-v1", authority};
};

LiveSessionState invalidated(Inv reason) { return LiveSessionState::invalidated(reason); }

TEST(LiveSessionCoordinator, BeginBeforeStartFailsAndChangesNothing) {
    Fixture f;
    EXPECT_THROW(f.coordinator.begin(), Failure<LiveSessionError>);
    // A refused begin uses up no generation: the count stays at 0.
    EXPECT_EQ(f.authority->generation(), 0u);
    EXPECT_EQ(f.authority->current(), LiveSessionState::needsRevalidation());
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
}

// A successful begin needs two observations that are both usable and agree with each other. Rows
// with one entry fail at the first observation; "full then limited" fails although either value
// would pass if it came twice. Bad access is reported as authorizationChanged, while good access
// to a library that is not there is reported as unavailable.
TEST(LiveSessionCoordinator, BeginObservationTable) {
    struct Case {
        const char* name;
        std::vector<LiveSessionObservation> observations;
        std::optional<Inv> failure;  // none: begin succeeds
    };
    const Case cases[] = {
        {"full", {{Auth::authorized, true}, {Auth::authorized, true}}, std::nullopt},
        {"limited", {{Auth::limited, true}, {Auth::limited, true}}, std::nullopt},
        {"denied", {{Auth::denied, true}}, Inv::authorizationChanged},
        {"restricted", {{Auth::restricted, true}}, Inv::authorizationChanged},
        {"unknown", {{Auth::unknown, true}}, Inv::authorizationChanged},
        {"authorized but unavailable", {{Auth::authorized, false}}, Inv::unavailable},
        {"limited but unavailable", {{Auth::limited, false}}, Inv::unavailable},
        {"full then limited", {{Auth::authorized, true}, {Auth::limited, true}}, Inv::authorizationChanged},
        {"second unusable", {{Auth::authorized, true}, {Auth::notDetermined, true}}, Inv::authorizationChanged},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.coordinator.start();
        f.provider->queued.assign(c.observations.begin(), c.observations.end());
        // Later observations repeat the last value of the row. In the "limited" row the default of
        // full access would differ from what the session began with, and currentLease below would
        // throw.
        f.provider->steady = c.observations.back();
        if (!c.failure) {
            auto lease = f.coordinator.begin();
            EXPECT_NO_THROW(lease.validate());
            // Asking again returns the lease that begin gave, not a newly issued one.
            EXPECT_EQ(f.coordinator.currentLease(), lease);
        } else {
            EXPECT_THROW(f.coordinator.begin(), Failure<LiveSessionError>);
            EXPECT_EQ(f.authority->current(), invalidated(*c.failure));
            EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
        }
    }
}

TEST(LiveSessionCoordinator, CallbackBetweenObservationsAndActivationFailsBegin) {
    Fixture f;
    f.coordinator.start();
    int calls = 0;
    f.provider->beforeObservation = [&] {
        // The second observation is the last one begin makes before it activates the session. The
        // observation itself still reports full access, so the callback alone must make begin
        // fail, and its reason is the one recorded.
        if (++calls == 2) f.provider->deliverFromAnotherThread(Inv::libraryChanged);
    };
    EXPECT_THROW(f.coordinator.begin(), Failure<LiveSessionError>);
    EXPECT_EQ(f.authority->current(), invalidated(Inv::libraryChanged));
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
    // A later begin with calm observations succeeds again.
    f.provider->beforeObservation = nullptr;
    // No new start is needed, because the failed begin left the coordinator observing.
    EXPECT_NO_THROW(f.coordinator.begin());
}

TEST(LiveSessionCoordinator, CurrentLeaseRechecksAgainstBaseline) {
    Fixture f;
    f.coordinator.start();
    auto lease = f.coordinator.begin();
    // Limited access is usable on its own, but it is not what the session was granted on.
    f.provider->steady = {Auth::limited, true};
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
    EXPECT_EQ(f.authority->state(lease), invalidated(Inv::authorizationChanged));
    // The kept lease is gone, so even a restored observation needs a new begin.
    f.provider->steady = {Auth::authorized, true};
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
}

TEST(LiveSessionCoordinator, CrossThreadInvalidationEndsTheLease) {
    Fixture f;
    f.coordinator.start();
    auto lease = f.coordinator.begin();
    f.provider->deliverFromAnotherThread(Inv::unavailable);
    // The lease is already invalid here, before currentLease has had a chance to look at the
    // library again.
    EXPECT_THROW(lease.validate(), Failure<LiveSessionError>);
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
    EXPECT_EQ(f.authority->state(lease), invalidated(Inv::unavailable));
}

// A provider's own error passes unchanged; the kept lease is dropped and an active session ends as unavailable.
TEST(LiveSessionCoordinator, ProviderFailurePassesOnAfterCleanUp) {
    Fixture f;
    f.coordinator.start();
    auto lease = f.coordinator.begin();
    f.provider->failObservation = true;
    EXPECT_THROW(f.coordinator.currentLease(), std::runtime_error);
    EXPECT_EQ(f.authority->state(lease), invalidated(Inv::unavailable));
    f.provider->failObservation = false;
    // The provider works again, but the error is now the coordinator's own: the lease was dropped
    // and no begin has followed.
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);

    f.provider->failObservation = true;
    EXPECT_THROW(f.coordinator.begin(), std::runtime_error);
    // No session was active this time, so there is none to end as unavailable and the authority is
    // left at needsRevalidation.
    EXPECT_EQ(f.authority->current(), LiveSessionState::needsRevalidation());
    f.provider->failObservation = false;
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
}

TEST(LiveSessionCoordinator, StopCancelsAndIsRepeatable) {
    Fixture f;
    f.coordinator.start();
    f.coordinator.start();  // once only
    EXPECT_EQ(f.provider->starts, 1);
    auto lease = f.coordinator.begin();
    f.coordinator.stop();
    f.coordinator.stop();
    // The second stop neither throws nor replaces the reason that the first one recorded.
    EXPECT_EQ(f.authority->current(), invalidated(Inv::cancelled));
    EXPECT_THROW(f.coordinator.currentLease(), Failure<LiveSessionError>);
    EXPECT_THROW(f.coordinator.begin(), Failure<LiveSessionError>);
    EXPECT_FALSE(f.coordinator.observing());
}

// Leases kept elsewhere outlive the coordinator; once it is gone nothing watches the library for them.
TEST(LiveSessionCoordinator, DestructionWithoutStopCancelsTheSession) {
    auto provider = std::make_shared<FakeProvider>();
    auto authority = LiveSessionAuthority::create();
    // Declared outside the block so that the lease is still there after the coordinator has been
    // destroyed.
    std::optional<LiveSessionLease> kept;
    {
        LiveSessionCoordinator coordinator(provider, "local-photos-library-v1", authority);
        coordinator.start();
        kept = coordinator.begin();
        EXPECT_NO_THROW(kept->validate());
    }
    EXPECT_THROW(kept->validate(), Failure<LiveSessionError>);
    EXPECT_EQ(authority->state(*kept), invalidated(Inv::cancelled));
    // The destructor also has to end the observation, and the provider is told so exactly once.
    EXPECT_EQ(provider->stops, 1);
}

TEST(LiveSessionCoordinator, FailedStartInvalidatesAndPassesTheErrorOn) {
    Fixture f;
    f.provider->failStart = true;
    EXPECT_THROW(f.coordinator.start(), std::runtime_error);
    EXPECT_FALSE(f.coordinator.observing());
    EXPECT_EQ(f.authority->current(), invalidated(Inv::unavailable));
    // The provider is told to stop even though its start threw. The check asks for at least one
    // call and leaves open how many there are.
    EXPECT_GE(f.provider->stops, 1);
}

TEST(LiveSessionCoordinator, LibraryContextMustPassTheTokenCheck) {
    // Empty text, 1,025 characters and a line break are refused in the constructor. Together with
    // the 1,024 characters accepted below, this puts the longest allowed context at exactly 1,024.
    for (const std::string& context : {std::string(), std::string(1025, 'x'), std::string("a\nb")}) {
        try {
            LiveSessionCoordinator c(std::make_shared<FakeProvider>(), context, LiveSessionAuthority::create());
            // The size is enough to tell which case got through: 0, 1025 or 3.
            ADD_FAILURE() << context.size();
        } catch (const Failure<AlbumWorkflowError>& e) {
            EXPECT_EQ(e.code(), AlbumWorkflowError::invalid);
        }
    }
    EXPECT_NO_THROW(
        LiveSessionCoordinator(std::make_shared<FakeProvider>(), std::string(1024, 'x'), LiveSessionAuthority::create()));
}

}  // namespace
}  // namespace lumasift
