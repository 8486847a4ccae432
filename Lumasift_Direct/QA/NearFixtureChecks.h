#pragma once
// The near fixture checks: the near-duplicate fixture followed across two processes. The run phase scans
// it with a real review model, checks its groups, thumbnails and metadata, renders three screens into
// root/"Renders", saves a Review later decision and a one-member album plan for the similar group, checks
// that the saved review holds no native identifier, path, digest or metadata value, and prints a pretty
// JSON summary with sorted keys. The restore phase, in a fresh process over the same root, finds the near
// result restored read-only without a scan, images, selection or native session, revalidates the fixture
// explicitly and finds the same identities and decision again, and the saved member selection shown again
// without an album plan; it prints one fixed compact line.
//
// The root is Application Support, "LumasiftReviewFixtures/" and the profile: LM_NEAR_QA_PROFILE when it
// is a valid profile, else "NearProcessQA-v2". Nothing under it is ever removed, so the checks expect a
// fresh profile.
//
// Thread rules: main thread only.
// Errors: a failed check throws Failure<NearFixtureQAError> (code 1, the check's message as its detail);
// a missing report Failure<ReviewFailure>(engineRejected), a wait past 45 s Failure<ReviewFailure>(timedOut);
// file-system and serialization errors unchanged. A failed phase prints nothing.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "Lumasift_Direct/QA/QAPhaseOptions.h"
#include "platform/concurrency/MainTask.h"
#include "platform/core/Failure.h"

namespace lumasift::qa {

// The domain "NearFixtureQA"; every failed check has code 1.
enum class NearFixtureQAError { checkFailed = 1 };

}  // namespace lumasift::qa

namespace lumasift {
template <>
inline const char* failureName<qa::NearFixtureQAError>(qa::NearFixtureQAError) {
    return "NearFixtureQA";
}
}  // namespace lumasift

namespace lumasift::qa {

class NearFixtureChecks {
public:
    NearFixtureChecks() = delete;

    static constexpr const char* kProfileVariable = "LM_NEAR_QA_PROFILE";
    static constexpr const char* kDefaultProfile = "NearProcessQA-v2";
    static constexpr std::size_t kMaximumProfileCharacters = 64;
    static constexpr int kRenderWidth = 1000;
    static constexpr int kRenderHeight = 1700;

    // value when it is non-empty UTF-8 of at most 64 characters (grapheme clusters), each scalar a letter,
    // mark or digit of any script or "-"; else the default profile. Nothing: the default profile.
    static std::string profile(const char* value);
    // Application Support, "LumasiftReviewFixtures", the profile of the environment; creates nothing.
    static std::filesystem::path fixtureRoot();
    // The check model: a fixture client, the saved review store on root/"Results" and the decision store on
    // root/"Trial", synthetic scope; it restores the last saved review read-only.
    static std::shared_ptr<ReviewModel> makeModel(concurrency::TaskContext context, const QAPhaseOptions& options);
    // Renders the model's review window at 1000 x 1700 into root/"Renders"/<name>.png (the folder made when
    // missing); the path of root/"Renders".
    static std::string render(const std::shared_ptr<ReviewModel>& model, const std::string& name);
    // Returns once the model neither scans nor saves a decision; ReviewFailure::timedOut after 45 s.
    static concurrency::MainTask<void> waitUntilIdle(concurrency::TaskContext context, concurrency::TimerService& timers,
                                                     std::shared_ptr<ReviewModel> model);

    static concurrency::MainTask<void> run(concurrency::TaskContext context, QAPhaseOptions options = {});
    static concurrency::MainTask<void> restore(concurrency::TaskContext context, QAPhaseOptions options = {});
};

}  // namespace lumasift::qa
