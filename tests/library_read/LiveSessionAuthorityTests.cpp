/*
 * Tests the ticket logic behind live sessions without any photo library. An authority holds a
 * state, a session identifier and a generation counter; activation issues a lease that records the
 * session and generation, and every later event moves the counter on so that older leases stop
 * validating. When the counter wraps, a new session identifier keeps old leases from matching
 * again. The binding tests add a library context and a revision text on top of a lease and check
 * how these are validated and compared.
 */
#include <gtest/gtest.h>

#include <limits>

#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"
#include "StoreCore/Shared/Album.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;

using Kind = LiveSessionState::Kind;
// The counter's largest value; one more event wraps it to 0.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Turns a session failure into false. Other exceptions pass through and fail the test, so a wrong
// error type is not taken for a stale lease.
bool validates(const LiveSessionLease& lease) {
    try {
        lease.validate();
        return true;
    } catch (const Failure<LiveSessionError>&) {
        return false;
    }
}

TEST(LiveSessionAuthority, FreshAuthorityNeedsRevalidationAndIssuesNothingUntilActivated) {
    auto authority = LiveSessionAuthority::create();
    EXPECT_EQ(authority->current(), LiveSessionState::needsRevalidation());
    EXPECT_EQ(authority->generation(), 0u);
    // Owner and generation match the fresh authority, but no activation has taken place, so
    // matching fields alone must not be enough.
    LiveSessionLease forged{authority, authority->owner(), "", 0};
    EXPECT_FALSE(validates(forged));
}

// The generation runs 0, 1, 2, 3, 4 through activate, invalidate, activate and
// markNeedsRevalidation. Activation takes the generation the caller last saw and succeeds only if
// it is still current, so a caller acting on old knowledge cannot revive a session that ended
// meanwhile.
TEST(LiveSessionAuthority, StateTableOfEvents) {
    auto authority = LiveSessionAuthority::create();
    auto lease = authority->activate(0);
    EXPECT_EQ(lease.observedGeneration, 1u);
    EXPECT_EQ(authority->current(), LiveSessionState::active());
    EXPECT_TRUE(validates(lease));
    EXPECT_EQ(authority->state(lease), LiveSessionState::active());

    // A second activation with the same expected generation fails and changes nothing.
    EXPECT_THROW(authority->activate(0), Failure<LiveSessionError>);
    EXPECT_EQ(authority->generation(), 1u);
    EXPECT_TRUE(validates(lease));

    // A lease is a plain value whose validity is looked up in the authority, so copies go stale
    // together with the original.
    const LiveSessionLease copy = lease;
    authority->invalidate(LiveSessionInvalidation::libraryChanged);
    EXPECT_EQ(authority->generation(), 2u);
    EXPECT_FALSE(validates(copy));
    EXPECT_EQ(authority->state(copy), LiveSessionState::invalidated(LiveSessionInvalidation::libraryChanged));

    // Activation with the generation read before the invalidation fails and keeps the reason.
    EXPECT_THROW(authority->activate(1), Failure<LiveSessionError>);
    EXPECT_EQ(authority->current(), LiveSessionState::invalidated(LiveSessionInvalidation::libraryChanged));
    EXPECT_EQ(authority->generation(), 2u);

    auto next = authority->activate(2);
    EXPECT_NE(next, lease);
    EXPECT_NE(next.sessionID, lease.sessionID);
    EXPECT_FALSE(validates(lease));
    // A stale lease never sees `active`.
    EXPECT_EQ(authority->state(lease), LiveSessionState::needsRevalidation());

    // The counter moves here as well, from 3 to 4, which is what ends the lease just issued.
    authority->markNeedsRevalidation();
    EXPECT_EQ(authority->current(), LiveSessionState::needsRevalidation());
    EXPECT_EQ(authority->generation(), 4u);
    EXPECT_FALSE(validates(next));
}

// Each case starts one step below the maximum, activates to reach it and then lets one event wrap
// the counter to 0. All three kinds of event must draw a new session at that point.
TEST(LiveSessionAuthority, GenerationWrapDrawsNewSession) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*event)(LiveSessionAuthority&);
    };
    const Case cases[] = {
        {"invalidate", [](LiveSessionAuthority& a) { a.invalidate(LiveSessionInvalidation::unavailable); }},
        {"markNeedsRevalidation", [](LiveSessionAuthority& a) { a.markNeedsRevalidation(); }},
        {"activate", [](LiveSessionAuthority& a) { a.activate(kMax); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto authority = LiveSessionAuthority::create();
        authority->setGenerationForTesting(kMax - 1);
        auto lease = authority->activate(kMax - 1);
        ASSERT_EQ(lease.observedGeneration, kMax);
        c.event(*authority);
        EXPECT_EQ(authority->generation(), 0u);
        // Bring the counter round to the old lease's generation: the session moved, so it stays stale.
        authority->setGenerationForTesting(kMax);
        LiveSessionLease sameGeneration = lease;
        EXPECT_FALSE(validates(sameGeneration));
    }
}

TEST(LiveSessionAuthority, LeaseOfAnotherAuthorityNeverValidates) {
    auto a = LiveSessionAuthority::create();
    auto b = LiveSessionAuthority::create();
    auto leaseA = a->activate(0);
    auto leaseB = b->activate(0);
    // Session and generation are the ones b would accept; only the owner, taken from a, is wrong.
    // This shows that the owner is checked on its own.
    LiveSessionLease forged{b, leaseA.owner, leaseB.sessionID, leaseB.observedGeneration};
    EXPECT_FALSE(validates(forged));
    EXPECT_EQ(b->state(forged), LiveSessionState::needsRevalidation());
    // Equality ignores the authority object.
    LiveSessionLease sameTicket{b, leaseA.owner, leaseA.sessionID, leaseA.observedGeneration};
    EXPECT_EQ(sameTicket, leaseA);
}

// The revision text is a fixed prefix followed by the lease's generation in decimal, tested here
// at the largest value to show that no digits are lost.
TEST(AlbumLibraryBinding, RevisionContextAndLeaseChecks) {
    auto authority = LiveSessionAuthority::create();
    authority->setGenerationForTesting(kMax - 1);
    auto lease = authority->activate(kMax - 1);
    auto binding = AlbumLibraryBinding::make("local-photos-library-v1", lease);
    EXPECT_EQ(binding.authorizationRevision, "app-observation-18446744073709551615");
    EXPECT_NO_THROW(binding.validate());

    // The context must be 1 to 1024 characters long: empty and 1025 are refused, and 1024 is still
    // accepted.
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { AlbumLibraryBinding::make("", lease); }),
              AlbumWorkflowError::libraryContextUnverified);
    EXPECT_NO_THROW(AlbumLibraryBinding::make(std::string(1024, 'c'), lease));
    try {
        AlbumLibraryBinding::make(std::string(1025, 'c'), lease);
        ADD_FAILURE();
    } catch (const Failure<AlbumWorkflowError>& e) {
        EXPECT_EQ(e.code(), AlbumWorkflowError::libraryContextUnverified);
    }

    authority->invalidate(LiveSessionInvalidation::libraryChanged);
    try {
        binding.validate();
        ADD_FAILURE();
    } catch (const Failure<AlbumWorkflowError>& e) {
        EXPECT_EQ(e.code(), AlbumWorkflowError::sessionNeedsRevalidation);
    }
    // With a stale lease, make() passes on the session error, whereas validate() on an existing
    // binding reports that the session needs revalidation.
    EXPECT_THROW(AlbumLibraryBinding::make("local-photos-library-v1", lease), Failure<LiveSessionError>);
    // The invalidation wrapped the counter from its maximum to 0, so this activation gives
    // generation 1 and a different revision text.
    auto later = AlbumLibraryBinding::make("local-photos-library-v1", authority->activate(authority->generation()));
    EXPECT_NE(later, binding);
}

TEST(AlbumLibraryBinding, EqualityFollowsContextRevisionAndLeaseNotTheAuthority) {
    auto authority = LiveSessionAuthority::create();
    authority->setGenerationForTesting(kMax);
    auto lease = authority->activate(kMax);  // the counter wraps to 0
    auto binding = AlbumLibraryBinding::make("local-photos-library-v1", lease);
    EXPECT_EQ(binding.authorizationRevision, "app-observation-0");
    ASSERT_TRUE(binding.liveLease.has_value());
    EXPECT_EQ(*binding.liveLease, lease);

    // The same ticket held through another authority object is the same binding.
    AlbumLibraryBinding viaOther = binding;
    // Only the authority pointer differs now; owner, session and generation are still those of the
    // original lease.
    viaOther.liveLease->authority = LiveSessionAuthority::create();
    EXPECT_EQ(viaOther, binding);

    // Same context and revision, another session: not equal.
    AlbumLibraryBinding otherSession = binding;
    // The revision text holds just the generation, so two sessions can share it. The lease has to
    // take part in the comparison to tell them apart.
    otherSession.liveLease->sessionID = "another-session";
    EXPECT_NE(otherSession, binding);
    AlbumLibraryBinding withoutLease{binding.context, binding.authorizationRevision, std::nullopt};
    EXPECT_NE(withoutLease, binding);
    EXPECT_NE(AlbumLibraryBinding::make("another-library", lease), binding);

    // Without a lease only the texts are checked; a control character in either fails them.
    EXPECT_NO_THROW(withoutLease.validate());
    AlbumLibraryBinding badRevision{binding.context, "app-observation-\t0", std::nullopt};
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { badRevision.validate(); }),
              AlbumWorkflowError::libraryContextUnverified);
    // The three escaped bytes are the UTF-8 form of a zero-width space, which cannot be seen when
    // printed. The lease is still live, so the context text alone causes the failure.
    AlbumLibraryBinding badContext{"local\xE2\x80\x8Blibrary", binding.authorizationRevision, lease};
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { badContext.validate(); }), AlbumWorkflowError::libraryContextUnverified);
}

}  // namespace
}  // namespace lumasift
