/*
 * Checks which checkpoints pass validation and which values are derived from their stored fields.
 * One builder supplies a checkpoint that passes, and each table case changes a fresh copy of it
 * before validating against a fixed time. A case that moves one field also moves the fields tied
 * to it, such as the fingerprint with the selection count or the skipped count with the cursor, so
 * that a refusal points to the rule the case is named after.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "StoreCore/Review/SyntheticCheckpoint.h"
#include "tests/support/FailureOf.h"

using namespace lumasift;
using namespace lumasift::testing;

namespace {

// Handed to validate as the current time, so the limits on updatedAt do not depend on the
// machine's clock.
constexpr std::int64_t kNow = 1767225600;  // 2026-01-01T00:00:00Z
// python3: hashlib.sha256(b'{"profileVersion":1,"scope":"synthetic_only","selectionCount":1000}').hexdigest()
constexpr const char* kFingerprint1000 = "f6c2d2724914e7ca058e6f24c12c7308a1d74263d0cf0142ef6b1660229f20cb";

// Fields not set here keep their defaults, and the "as built" case proves that those defaults
// pass. The skipped count belongs to the cursor: the pairs in this file fit cursor / 17 in integer
// division, as 250 / 17 = 14.
SyntheticCheckpoint valid() {
    SyntheticCheckpoint checkpoint;
    checkpoint.runID = "1F0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41";
    checkpoint.attemptID = "2A0C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C42";
    checkpoint.selectionCount = 1000;
    checkpoint.selectionFingerprint = kFingerprint1000;
    checkpoint.startedAt = kNow - 60;
    checkpoint.updatedAt = kNow;
    checkpoint.cursor = 250;
    checkpoint.skippedCount = 14;
    return checkpoint;
}

}  // namespace

TEST(SyntheticCheckpoint, FingerprintDependsOnlyOnTheCount) {
    EXPECT_EQ(SyntheticCheckpoint::fingerprint(1000), kFingerprint1000);
    EXPECT_NE(SyntheticCheckpoint::fingerprint(999), kFingerprint1000);
}

TEST(SyntheticCheckpoint, EveryValidationRuleRefusesItsBreakAndAcceptsItsBound) {
    struct Case {
        const char* name;
        std::function<void(SyntheticCheckpoint&)> change;
        bool accepted;
    };
    // Limits appear in pairs, the last accepted value beside the first refused one: 2,000 and
    // 2,001 slots, or 300 and 301 seconds ahead. A new rule needs both sides too.
    const std::vector<Case> cases = {
        {"as built", [](auto&) {}, true},
        {"schema version 2", [](auto& c) { c.schemaVersion = 2; }, false},
        {"profile version 0", [](auto& c) { c.profileVersion = 0; }, false},
        {"another scope", [](auto& c) { c.scope = "synthetic"; }, false},
        {"2,000 slots",
         [](auto& c) {
             c.selectionCount = 2000;
             c.selectionFingerprint = SyntheticCheckpoint::fingerprint(2000);
         },
         true},
        {"2,001 slots",
         [](auto& c) {
             // fingerprint must return a value even for a count that validate refuses, because a
             // throw here would escape the check below.
             c.selectionCount = 2001;
             c.selectionFingerprint = SyntheticCheckpoint::fingerprint(2001);
         },
         false},
        {"no slots",
         [](auto& c) {
             c.selectionCount = 0;
             c.cursor = 0;
             c.skippedCount = 0;
             c.selectionFingerprint = SyntheticCheckpoint::fingerprint(0);
         },
         false},
        {"fingerprint of another count", [](auto& c) { c.selectionFingerprint = SyntheticCheckpoint::fingerprint(999); },
         false},
        {"fingerprint in upper case", [](auto& c) { c.selectionFingerprint[0] = 'F'; }, false},
        {"negative cursor",
         [](auto& c) {
             // -25 / 17 truncates to -1, so the skipped count still matches and only the sign of
             // the cursor is at fault.
             c.cursor = -25;
             c.skippedCount = -1;
         },
         false},
        {"cursor past the selection",
         [](auto& c) {
             c.cursor = 1025;
             c.skippedCount = 60;
         },
         false},
        {"cursor off the batch grid",
         [](auto& c) {
             // 260 is neither a multiple of 25 nor the end of the selection; 15 is its matching
             // skipped count.
             c.cursor = 260;
             c.skippedCount = 15;
         },
         false},
        {"cursor at an odd selection end",
         [](auto& c) {
             // 1010 is off the grid of 25 as well, but it is accepted because it equals the
             // selection count. The stage changes too, since the builder's stage is refused once
             // the cursor reaches the end.
             c.selectionCount = 1010;
             c.selectionFingerprint = SyntheticCheckpoint::fingerprint(1010);
             c.cursor = 1010;
             c.skippedCount = 59;
             c.stage = RecoveryStage::finalizing;
         },
         true},
        {"skipped count one short", [](auto& c) { c.skippedCount = 13; }, false},
        {"resume count 1,000,000", [](auto& c) { c.resumeCount = 1'000'000; }, true},
        {"resume count 1,000,001", [](auto& c) { c.resumeCount = 1'000'001; }, false},
        {"negative resume count", [](auto& c) { c.resumeCount = -1; }, false},
        {"started before 1970", [](auto& c) { c.startedAt = -1; }, false},
        {"started after the update", [](auto& c) { c.startedAt = c.updatedAt + 1; }, false},
        {"updated 300 s ahead", [](auto& c) { c.updatedAt = kNow + 300; }, true},
        {"updated 301 s ahead", [](auto& c) { c.updatedAt = kNow + 301; }, false},
        {"updated at the end of time", [](auto& c) { c.updatedAt = std::numeric_limits<std::int64_t>::max(); }, false},
        {"revalidation not required", [](auto& c) { c.revalidationRequired = false; }, false},
        {"actions authorized", [](auto& c) { c.actionsAuthorized = true; }, false},
        {"processing at the end",
         [](auto& c) {
             c.cursor = 1000;
             c.skippedCount = 58;
         },
         false},
        {"paused at the end",
         [](auto& c) {
             // Same cursor and skipped count as the refused case above, so the stage alone makes
             // the difference.
             c.stage = RecoveryStage::paused;
             c.cursor = 1000;
             c.skippedCount = 58;
         },
         true},
        {"finalizing before the end", [](auto& c) { c.stage = RecoveryStage::finalizing; }, false},
        {"complete before the end", [](auto& c) { c.stage = RecoveryStage::complete; }, false},
        {"complete at the end",
         [](auto& c) {
             c.stage = RecoveryStage::complete;
             c.cursor = 1000;
             c.skippedCount = 58;
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, so no change leaks into the next one.
        SyntheticCheckpoint checkpoint = valid();
        c.change(checkpoint);
        if (c.accepted) {
            EXPECT_NO_THROW(checkpoint.validate(kNow));
        } else {
            // The error must be exactly invalid; a refusal for another reason fails the case.
            EXPECT_EQ(failureOf<ScanRecoveryError>([&] { checkpoint.validate(kNow); }), ScanRecoveryError::invalid);
        }
    }
}

TEST(SyntheticCheckpoint, DerivedValuesFollowTheStoredFields) {
    SyntheticCheckpoint checkpoint = valid();
    EXPECT_EQ(checkpoint.lease(), (RecoveryLease{checkpoint.runID, checkpoint.attemptID}));
    // 250 positions passed less 14 skipped leaves 236; the 750 slots still ahead are not counted.
    EXPECT_EQ(checkpoint.availableCount(), 236);
    EXPECT_TRUE(checkpoint.isUnfinished());
    checkpoint.stage = RecoveryStage::complete;
    EXPECT_FALSE(checkpoint.isUnfinished());
}
