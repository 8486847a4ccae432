/*
 * Drives a real ReviewModel over synthetic photos in two phases that share nothing but the folder
 * on disk: run scans, saves and prints, and restore later checks what run left there. Each phase
 * builds its own model, waits for it to restore, then alternates model calls with waitUntilIdle,
 * because the outcome of a scan or a save shows only later in the model's state. The first failed
 * check ends a phase by exception, which is held until the model has been shut down and then
 * rethrown. restore needs a completed run under the same profile.
 */
#include "Lumasift_Direct/QA/NearFixtureChecks.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <set>
#include <stop_token>
#include <system_error>
#include <utility>
#include <vector>

#include "Lumasift_Direct/Fixture/FixtureScanClient.h"
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"
#include "platform/concurrency/Sleep.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Paths.h"
#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"

namespace lumasift::qa {

namespace fs = std::filesystem;
using concurrency::MainTask;
using concurrency::TaskContext;
using namespace std::chrono_literals;

namespace {

// The budget holds for one wait, not for a phase: run waits four times (scan, decision, two album
// plans), so its waits may add up to about 180 s.
constexpr auto kIdleBudget = 45s;
// At this interval a wait looks at the model at most about 2250 times before the budget is spent.
constexpr auto kIdlePollInterval = 20ms;

// Throws instead of returning a result, so steps after a check may rely on what it required.
void check(bool condition, const std::string& message) {
    if (!condition) fail(NearFixtureQAError::checkFailed, message);
}

// A letter, mark or digit of any script, or "-".
bool profileScalar(UChar32 scalar) {
    // The mask has one bit set, that of the scalar's general category, so a single AND tests all
    // three category groups. Dots, slashes, spaces and underscores fall outside them, which keeps
    // a profile such as "../x" from leading out of the fixtures folder.
    return scalar == '-' || (U_GET_GC_MASK(scalar) & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK)) != 0;
}

// The reference points into the report and is good only while the report lives: run copies the
// group, and restore takes the id in the same expression that holds the report.
const PreviewGroup& similarGroup(const PreviewReport& report) {
    if (!report.similarGroups || report.similarGroups->empty()) fail(ReviewFailure::engineRejected);
    return report.similarGroups->front();
}

// Hands out shared ownership, so the caller's report stays alive even if the model moves on to
// another one.
std::shared_ptr<const PreviewReport> requireReport(const ReviewModel& model) {
    if (!model.report()) fail(ReviewFailure::engineRejected);
    return model.report();
}

// A group without a saved decision gives false, just like one with a different decision.
bool savedReviewLater(const ReviewModel& model, const std::string& groupID) {
    const auto saved = model.savedDecisions().find(groupID);
    return saved != model.savedDecisions().end() && saved->second == LocalReviewDecision::reviewLater;
}

bool noSelection(const ReviewModel& model) { return model.selectedAlbumMembers().empty(); }

void checkPersistedPlan(const ReviewModel& model) {
    // The count is optional and is tested before it is read, so a missing plan fails the check
    // instead of dereferencing nothing.
    check(model.selectedAlbumPlanCount() && *model.selectedAlbumPlanCount() == 1,
          "selected album plan holds exactly one asset");
    check(model.persistedAlbumMemberCount() == 1 && model.persistedAlbumKeeperCount() == 1,
          "explicit selected member and keeper are persisted separately from decision label");
}

}  // namespace

// Bad input is replaced as a whole, never trimmed or repaired: "my profile" gives the default
// because of its space.
std::string NearFixtureChecks::profile(const char* value) {
    if (!value || !*value) return kDefaultProfile;
    const std::string text(value);
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    for (std::int32_t offset = 0; offset < length;) {
        UChar32 scalar = 0;
        // U8_NEXT moves offset past one whole sequence and yields a negative scalar for malformed
        // UTF-8, which the next line refuses.
        U8_NEXT(bytes, offset, length, scalar);
        if (scalar < 0 || !profileScalar(scalar)) return kDefaultProfile;
    }
    // The limit handed over is 65, one above the maximum, so a count that stops there still tells
    // 64 characters, accepted, from 65, refused. Combining marks pass the scalar test, so an
    // accepted text can hold more than 64 scalars.
    if (graphemeClusterCount(text, kMaximumProfileCharacters + 1) > kMaximumProfileCharacters) return kDefaultProfile;
    return text;
}

fs::path NearFixtureChecks::fixtureRoot() {
    // The environment is read again on each call, so the variable must stay the same during a
    // phase; otherwise the model, the renders and the reopened store would use different folders.
    return paths::applicationSupport() / FixtureScanClient::kFixturesFolder / profile(std::getenv(kProfileVariable));
}

std::shared_ptr<ReviewModel> NearFixtureChecks::makeModel(TaskContext context, const QAPhaseOptions& options) {
    const fs::path root = fixtureRoot();
    // The nullopt stands where the recovery checks pass a journal folder; these scans are given
    // none.
    auto client = std::make_shared<FixtureScanClient>(std::nullopt, options.engine);
    // run reopens this same "Results" folder with a second store, so the two paths have to stay
    // equal.
    auto store = std::make_shared<ReviewResultStore>(root / "Results", ReviewScope::synthetic);
    auto decisions = std::make_shared<TrialDecisionStore>(root / "Trial", ReviewScope::synthetic);
    return ReviewModel::create(context, std::move(client), std::move(store), ReviewScope::synthetic, std::move(decisions));
}

std::string NearFixtureChecks::render(const std::shared_ptr<ReviewModel>& model, const std::string& name) {
    const fs::path folder = fixtureRoot() / "Renders";
    if (!paths::makeDirectories(folder)) {
        throw std::system_error(errno, std::generic_category(), "cannot create the renders folder");
    }
    ReviewUIFixtureChecks::RenderOptions options;
    options.width = kRenderWidth;
    options.height = kRenderHeight;
    // Only ReviewUIFixtureError is translated here; exceptions of other types reach the caller
    // unchanged.
    try {
        ReviewUIFixtureChecks::render(model, name, folder, options);
    } catch (const Failure<ReviewUIFixtureError>&) {
        fail(ReviewFailure::engineRejected);  // no image or no PNG data
    }
    return folder.string();
}

MainTask<void> NearFixtureChecks::waitUntilIdle(TaskContext, concurrency::TimerService& timers,
                                                std::shared_ptr<ReviewModel> model) {
    // The deadline comes from the same timer service as the sleeps, so with a manual clock both
    // move together.
    const concurrency::Clock::TimePoint deadline = timers.clock().now() + kIdleBudget;
    // The open groups' histories and saved selections are read on a worker after a scan or a save.
    while (model->phase() == ReviewPhase::scanning() || model->scanTaskInProgress() || !model->recoverySettled() ||
           model->decisionSaveInProgress() || model->albumPlanningInProgress() || !model->storeViewsSettled()) {
        // Looked at only while the model is still busy, so a model that becomes idle just at the
        // deadline passes. A timeout does not stop the work; the phase's shutdown does that.
        if (timers.clock().now() >= deadline) fail(ReviewFailure::timedOut);
        co_await concurrency::sleepFor(timers, kIdlePollInterval);
    }
}

MainTask<void> NearFixtureChecks::run(TaskContext context, QAPhaseOptions options) {
    // The model is made outside the try block, so the shutdown at the end can reach it on both
    // paths.
    std::shared_ptr<ReviewModel> model = makeModel(context, options);
    MainTask<void> restored = model->restored();
    co_await std::move(restored);
    // A coroutine cannot co_await inside a catch handler, so the exception is carried out of it
    // and the shutdown is awaited afterwards.
    std::exception_ptr failure;
    try {
        model->setScenario(FixtureScenario::nearDuplicates);
        model->startScan();
        MainTask<void> scanned = waitUntilIdle(context, *options.timers, model);
        co_await std::move(scanned);
        // Being idle does not mean success, since the wait also ends after a failed scan; hence
        // the test for the ready phase and for no persistence notice.
        check(model->phase() == ReviewPhase::ready() && !model->persistenceNotice(),
              "near fixture completed and persisted");
        const std::shared_ptr<const PreviewReport> report = requireReport(*model);
        check(report->resourceCount == 5 && report->assetCount == 5 && report->exactResourceGroups.size() == 1 &&
                  report->similarGroups && report->similarGroups->size() == 1,
              "five assets produce exact and near groups");
        // A copy, so the group's id and members stay usable through the saves and plans below,
        // whatever the model does with its report.
        const PreviewGroup near = similarGroup(*report);
        check(!near.assetDuplicatesVerified && !near.decision.can_auto_queue && near.decision.risk == "unknown" &&
                  near.blockedByExact == false,
              "near remains manual/incomplete");
        std::set<std::string> digests;
        // Members without a digest are skipped and equal digests collapse in the set, so a size of
        // 2 takes two members whose bytes really differ.
        for (const PreviewMember& member : near.members) {
            if (member.resourceSHA256) digests.insert(*member.resourceSHA256);
        }
        check(digests.size() == 2, "near resources have distinct original bytes even if pHash matches");
        check(model->presentations().size() == 4, "native local thumbnails and metadata reach both group types");
        bool favorite = false;
        bool unknownPreserved = true;
        // One favorite is enough, while a single title or keyword value breaks unknownPreserved.
        // If no member had a presentation, unknownPreserved would stay true, but the favorite
        // check would then fail.
        for (const PreviewMember& member : near.members) {
            const auto presentation = model->presentations().find(member.id());
            if (presentation == model->presentations().end()) continue;
            const PhotoSafetyMetadata& metadata = presentation->second.metadata;
            favorite = favorite || metadata.favorite == true;
            unknownPreserved = unknownPreserved && !metadata.title && !metadata.keywords;
        }
        check(favorite, "favorite metadata visible");
        check(unknownPreserved, "unknown public fields preserved");

        // render takes no route, so the model has to be navigated first for each picture.
        model->navigate(ReviewRoute::results());
        render(model, "01-exact-and-similar-results");
        model->navigate(ReviewRoute::group(near.id()));
        render(model, "02-near-thumbnail-metadata");

        // The digest check has already proved at least two members, so index 1 exists.
        model->setAlbumMember(near.members.at(1).id(), true, near.id());
        // saveDecision is given only the group, so the decision must be in the draft before it is
        // called.
        model->setDecisionDraft(LocalReviewDecision::reviewLater, near.id());
        model->saveDecision(near.id());
        MainTask<void> saved = waitUntilIdle(context, *options.timers, model);
        co_await std::move(saved);
        check(savedReviewLater(*model, near.id()), "near Review later decision saved");
        // The counts must still be one after the second target: a plan that added to the first
        // instead of replacing it would give two.
        for (ReviewAlbumTarget target : {ReviewAlbumTarget::newReviewAlbum, ReviewAlbumTarget::existingReviewAlbum}) {
            model->saveAlbumPlan(near.id(), target);
            MainTask<void> planned = waitUntilIdle(context, *options.timers, model);
            co_await std::move(planned);
            checkPersistedPlan(*model);
        }
        const std::string renders = render(model, "03-selected-full-album-plan");

        // A store of its own, so the file is read again and not taken from the model's store; on a worker,
        // as the main thread takes no store lock.
        auto reopen = [folder = fixtureRoot() / "Results"](std::stop_token) {
            // The folder was captured by value when the lambda was made, so the worker does not
            // read the environment.
            return ReviewResultStore(folder, ReviewScope::synthetic).load();
        };
        std::optional<SavedReviewResult> stored = co_await concurrency::offload(reopen);
        check(stored.has_value(), "saved near review reopened");
        const std::string text = toJson(*stored).dump();
        bool clean = true;
        // The search covers the whole serialized text, so a marker fails the check as a key name
        // as well as inside a value.
        for (const char* leak : {"private-synthetic", ".png", "resourceSHA256", "favorite"}) {
            clean = clean && text.find(leak) == std::string::npos;
        }
        check(clean, "saved review excludes native IDs, paths, original digests and metadata values");

        json::Json distance = json::Json::array();
        json::Json similarity = json::Json::array();
        // A missing value is written as -1, which keeps both arrays as long as near.members, so
        // the same index means the same member in each.
        for (const PreviewMember& member : near.members) {
            distance.push_back(member.distance.value_or(-1));
            similarity.push_back(member.similarity.value_or(-1.0));
        }
        // Apart from distance, similarity and renders, the values are constants. Numbers such as
        // five resources and four presentations repeat what the checks above demanded, so a
        // changed check needs the same change here.
        const json::Json summary = {
            {"distance", distance},
            {"distinctOriginalBytes", true},
            {"exactGroups", 1},
            {"nativePresentations", 4},
            {"nearNeverAuto", true},
            {"newExistingAlbumPlansPassed", true},
            {"passed", true},
            {"persistedKeepers", 1},
            {"persistedMembers", 1},
            {"photosAPIsInvoked", false},
            {"renderedViews", 3},
            {"renders", renders},
            {"resources", 5},
            {"selectedNativeAssets", 1},
            {"selectedQueuePersisted", true},
            {"selectionIsVolatileDraft", false},
            {"similarGroups", 1},
            {"similarity", similarity},
            {"syntheticOnly", true},
            {"unknownMetadataPreserved", true},
        };
        *options.out << ReviewUIFixtureChecks::summaryText(summary) << std::flush;
    } catch (...) {
        failure = std::current_exception();
    }
    // Runs after success and failure alike, and before the rethrow, so the caller learns of a
    // failure only once the model's tasks have ended.
    MainTask<void> ended = shutDownModel(context, model);
    co_await std::move(ended);
    if (failure) std::rethrow_exception(failure);
}

MainTask<void> NearFixtureChecks::restore(TaskContext context, QAPhaseOptions options) {
    std::shared_ptr<ReviewModel> model = makeModel(context, options);
    MainTask<void> restored = model->restored();
    co_await std::move(restored);
    std::exception_ptr failure;
    try {
        // No scan has been started by this model, so the report can only have come from the saved
        // result.
        check(model->phase() == ReviewPhase::ready() && model->restoredResult() && model->scansStarted() == 0 &&
                  model->report() && model->report()->similarGroups && model->report()->similarGroups->size() == 1,
              "fresh process restores near result without scan");
        // Checked before the revalidation below, which does bring presentations and the selection
        // back.
        check(model->presentations().empty() && noSelection(*model), "no images, selection or native session restored");
        // The persisted totals are read on a worker.
        MainTask<void> opened = waitUntilIdle(context, *options.timers, model);
        co_await std::move(opened);
        check(model->persistedAlbumMemberCount() == 1 && model->persistedAlbumKeeperCount() == 1,
              "private queue persists across process restart without restoring a native execution plan");
        const std::string historical = similarGroup(*requireReport(*model)).id();
        check(savedReviewLater(*model, historical) && !model->canSaveDecision(historical),
              "historical near choice restored read-only");
        model->saveAlbumPlan(historical, ReviewAlbumTarget::newReviewAlbum);
        MainTask<void> refused = waitUntilIdle(context, *options.timers, model);
        co_await std::move(refused);
        // Only meaningful after the wait: before it, a missing plan could just as well be one
        // still being made.
        check(!model->selectedAlbumPlanCount(), "album plan of a historical result refused");
        // The return value is not the outcome of the scan, which is judged after the next wait.
        check(model->validateSavedFixture(), "explicit signed synthetic revalidation");
        MainTask<void> scanned = waitUntilIdle(context, *options.timers, model);
        co_await std::move(scanned);
        // The id is taken from the new report instead of reusing the historical one, because the
        // group has been rebuilt and the decision must be found under its present id.
        const std::string revalidated = similarGroup(*requireReport(*model)).id();
        check(model->presentations().size() == 4 && savedReviewLater(*model, revalidated),
              "same native identity and near decision restored after fixture revalidation");
        // The member selection saved in the album queue is shown again for the rebound group, as every live
        // result shows a saved selection; what must not come back is a plan or a prepared album built on it.
        const auto shown = model->selectedAlbumMembers().find(revalidated);
        // The iterator is compared with the end before it is read, so a lost selection is reported
        // as a failed check.
        check(shown != model->selectedAlbumMembers().end() && shown->second.size() == 1 &&
                  model->persistedAlbumMemberCount() == 1 && model->persistedAlbumKeeperCount() == 1,
              "saved member selection shown again for the rebound group");
        check(!model->selectedAlbumPlanCount() && !model->isPreparedAlbumGroup(revalidated) &&
                  !model->canSendPreparedAlbum(),
              "revalidation requires an explicit album plan again");
        *options.out << R"({"passed":true,"syntheticOnly":true,"nearRestoredReadOnly":true,)"
                        R"("scansBeforeExplicitValidation":0,"explicitFixtureRevalidationPassed":true,)"
                        R"("nativePresentations":4,"selectionRestored":true,"photosAPIsInvoked":false})"
                     << '\n'
                     << std::flush;
    } catch (...) {
        failure = std::current_exception();
    }
    MainTask<void> ended = shutDownModel(context, model);
    co_await std::move(ended);
    if (failure) std::rethrow_exception(failure);
}

}  // namespace lumasift::qa
