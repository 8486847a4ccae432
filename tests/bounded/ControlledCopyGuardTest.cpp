// The controlled-copy guard: the pair it declares, the outcomes of its two engine runs, and that no
// controlled copy outlives it on any path.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Lumasift_Direct/Bounded/ControlledCopyGuard.h"
#include "tests/bounded/BoundedTestSupport.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;
using testing::pairReply;
using testing::ScriptedEngine;
using testing::TempFolder;

// The one decision the guard accepts for its pair. The case table further down changes each of the
// three fields in turn and expects engineRejected every time.
const PreviewDecision kCautious{"unknown", false, "keep_both"};

// The reply is built from the snapshot the guard really passed, so its group names the digest,
// aliases and byte counts of that request. With groups = 2 a second group repeats the members
// under a digest of 64 'a' characters.
ScriptedEngine::Step answer(PreviewDecision decision, int groups = 1) {
    return [decision, groups](const PhotoScanSnapshot& snapshot) { return pairReply(snapshot, decision, groups); };
}
// The return type is spelled out because the body has no return statement: the lambda would
// otherwise deduce void and not convert to a Step.
ScriptedEngine::Step refuse(ReviewFailure failure) {
    return [failure](const PhotoScanSnapshot&) -> json::Json { fail(failure); };
}
// A cancellation travels as its own exception type and carries no ReviewFailure, so the tests can
// tell it from a failed run.
ScriptedEngine::Step cancelled() {
    return [](const PhotoScanSnapshot&) -> json::Json { throw CancellationError(); };
}

TEST(ControlledCopyGuard, WithoutAnOriginalItIsNotExercisedAndNeverRunsTheEngine) {
    TempFolder cache;
    // An empty script makes any engine run throw std::logic_error, so a run would show up even
    // before the recorded snapshots are looked at.
    ScriptedEngine engine({});
    EXPECT_EQ(ControlledCopyGuard::run({}, cache.path(), engine.run()), "not exercised; no local resource");
    EXPECT_TRUE(engine.snapshots.empty());
    EXPECT_TRUE(fs::is_empty(cache.path()));
}

TEST(ControlledCopyGuard, DeclaresTheFirstOriginalAndItsCopyWithoutNearSettingsThenChangesTheCopy) {
    TempFolder cache;
    const PhotoResourceSnapshot first = testing::writtenOriginal(cache.path(), "TEST-003");
    // The second original shares everything but the alias with the first. It must not appear in
    // either request, since the guard builds its pair from the first resource alone.
    PhotoResourceSnapshot second = first;
    second.assetID = "TEST-004";
    // The second step refuses with engineRejected, which is the outcome the guard needs: it passes
    // only if the engine turns the changed copy down.
    ScriptedEngine engine({answer(kCautious), refuse(ReviewFailure::engineRejected)});

    EXPECT_EQ(ControlledCopyGuard::run({first, second}, cache.path(), engine.run()),
              "passed derived-cache fixture; not evidence of actual duplicate assets");

    // Fatal, as is the check on the resource count below, because the elements are indexed
    // afterwards.
    ASSERT_EQ(engine.snapshots.size(), 2u);
    for (const PhotoScanSnapshot& snapshot : engine.snapshots) {
        EXPECT_EQ(snapshot.schemaVersion, 1);
        EXPECT_FALSE(snapshot.nearSettings.has_value());
        ASSERT_EQ(snapshot.resources.size(), 2u);
        // Comparing the encoded JSON covers every encoded field at once, so the original must be
        // passed on unaltered.
        EXPECT_EQ(encodeJson(snapshot.resources[0]), encodeJson(first));
        const PhotoResourceSnapshot& controlled = snapshot.resources[1];
        EXPECT_EQ(controlled.assetID, "CONTROLLED-COPY-NOT-A-PHOTOS-ASSET");
        EXPECT_EQ(controlled.resourceID, "original");
        EXPECT_EQ(controlled.cachePath, "controlled-copy.bin");
        // Digest and size stay those of the original in both requests. In the second run the copy
        // holds 26 other bytes while 21 are still declared, and that mismatch is what the engine
        // has to notice.
        EXPECT_EQ(controlled.sha256, testing::kOriginalDigest);
        EXPECT_EQ(controlled.byteCount, 21);
        EXPECT_EQ(encodeJson(controlled.metadata), encodeJson(first.metadata));
        EXPECT_FALSE(controlled.completeAssetEvidence.has_value());
    }
    // The first run sees a byte-identical copy, the second the changed content under the same declaration.
    EXPECT_EQ(engine.copies, (std::vector<std::string>{testing::kOriginalText, "changed controlled fixture"}));
    // The copy is gone after a pass as well, and the original it was made from is unchanged.
    EXPECT_FALSE(fs::exists(cache / "controlled-copy.bin"));
    EXPECT_EQ(testing::readText(cache / "first.jpg"), testing::kOriginalText);
}

TEST(ControlledCopyGuard, EveryRefusedOrFailedCheckFailsTheGuardAndRemovesTheCopy) {
    struct Case {
        const char* name;
        std::vector<ScriptedEngine::Step> steps;
        std::optional<ReviewFailure> failure;  // none: a cancellation
        // How often the engine is asked before the guard gives up: 1 when the first reply already
        // fails, 2 when the changed copy is the problem.
        std::size_t runs;
    };
    // Only engineRejected from the second run counts as the wanted refusal. A timeout or a missing
    // helper there keeps its own code and fails the guard, and a second cautious reply, meaning
    // the changed copy was accepted, becomes engineRejected.
    const std::vector<Case> cases{
        {"two exact groups", {answer(kCautious, 2)}, ReviewFailure::engineRejected, 1},
        {"risk other than unknown", {answer({"low", false, "keep_both"})}, ReviewFailure::engineRejected, 1},
        {"action other than keep_both", {answer({"unknown", false, "review"})}, ReviewFailure::engineRejected, 1},
        {"auto-queued", {answer({"unknown", true, "keep_both"})}, ReviewFailure::engineRejected, 1},
        {"first run times out", {refuse(ReviewFailure::timedOut)}, ReviewFailure::timedOut, 1},
        {"first run cancelled", {cancelled()}, std::nullopt, 1},
        {"changed copy accepted", {answer(kCautious), answer(kCautious)}, ReviewFailure::engineRejected, 2},
        {"second run times out", {answer(kCautious), refuse(ReviewFailure::timedOut)}, ReviewFailure::timedOut, 2},
        {"second run without helper",
         {answer(kCautious), refuse(ReviewFailure::helperUnavailable)},
         ReviewFailure::helperUnavailable,
         2},
        {"second run cancelled", {answer(kCautious), cancelled()}, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a fresh folder, so a copy left by one case cannot collide with the next.
        TempFolder cache;
        const PhotoResourceSnapshot first = testing::writtenOriginal(cache.path());
        ScriptedEngine engine(c.steps);
        // The lambda drops the returned text; it is called once, in whichever branch below
        // applies, so the run count stays meaningful.
        const auto guard = [&] { ControlledCopyGuard::run({first}, cache.path(), engine.run()); };
        if (c.failure) {
            EXPECT_EQ(failureOf<ReviewFailure>(guard), *c.failure);
        } else {
            EXPECT_THROW(guard(), CancellationError);
        }
        EXPECT_EQ(engine.snapshots.size(), c.runs);
        EXPECT_FALSE(fs::exists(cache / "controlled-copy.bin"));
        EXPECT_EQ(testing::readText(cache / "first.jpg"), testing::kOriginalText);
    }
}

TEST(ControlledCopyGuard, AFileAlreadyAtTheCopysNameIsNeitherReplacedNorRemoved) {
    TempFolder cache;
    const PhotoResourceSnapshot first = testing::writtenOriginal(cache.path());
    // The foreign file takes the name the guard wants for its copy. The guard has to stop with a
    // filesystem_error before asking the engine, and its cleanup must cover only a copy it made
    // itself.
    testing::writeText(cache / "controlled-copy.bin", "not ours");
    ScriptedEngine engine({});
    EXPECT_THROW(ControlledCopyGuard::run({first}, cache.path(), engine.run()), fs::filesystem_error);
    EXPECT_TRUE(engine.snapshots.empty());
    EXPECT_EQ(testing::readText(cache / "controlled-copy.bin"), "not ours");
}

TEST(ControlledCopyGuard, TheRealEngineGroupsTheCopyAndRefusesItOnceChanged) {
    // Fatal, so a build without the engine is reported as such and not as a guard failure.
    ASSERT_TRUE(fs::exists(testing::builtEngine().helperExecutable())) << "the engine is not built";
    TempFolder cache;
    const PhotoResourceSnapshot first = testing::writtenOriginal(cache.path());
    // The passing text needs both halves from the real engine: one exact group with the cautious
    // decision for the identical copy, then engineRejected once the bytes differ. As the scripted
    // cases show, other outcomes throw.
    EXPECT_EQ(ControlledCopyGuard::run({first}, cache.path(), testing::realEngine()),
              "passed derived-cache fixture; not evidence of actual duplicate assets");
    EXPECT_FALSE(fs::exists(cache / "controlled-copy.bin"));
}

}  // namespace
}  // namespace lumasift
