/*
 * Drives EnginePreview through the same kind of scripted helper, for single runs and for the
 * self-test. A run encodes a snapshot, refuses it when too large, launches the helper and accepts
 * its reply only after a clean exit. Failures come in three kinds: EnginePreviewError for a
 * refused snapshot, helper or reply, process::Error for launch and pipe trouble, and
 * JsonDecodeError for a reply that can't be decoded. The self-test launches the helper twice, and
 * its tests redirect the application support folder so that leftovers can be looked for there.
 */
#include <gtest/gtest.h>

#include "tests/support/FailureOf.h"

#include <stdlib.h>

#include "FakeHelper.h"
#include "Lumasift_Direct/Engine/EnginePreview.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {
namespace {

using json::Json;
using testing::FakeHelper;
namespace fs = std::filesystem;

using lumasift::testing::failureOf;

// Builds a snapshot whose JSON encoding is exactly the given number of bytes. It measures the
// encoding with an empty title, then fills the title with the difference: with a base of 400
// bytes, asking for 1000 adds 600 letters. The size must be at least the base, because the
// unsigned subtraction would wrap otherwise.
PhotoScanSnapshot snapshotOfSize(std::size_t bytes) {
    PhotoResourceSnapshot resource;
    resource.assetID = "asset/1";
    resource.resourceID = "original-photo-0";
    resource.cachePath = "1.jpg";
    resource.sha256 = sha256DigestHex(std::string_view("x"));
    resource.byteCount = 1;
    resource.metadata.knownFields = {"title"};
    // Set to empty rather than left alone, so that the measured base already includes the field
    // and its quotes. Each added letter then costs one byte, as it needs no escaping.
    resource.metadata.title = "";
    PhotoScanSnapshot snapshot({resource}, kLiveNearSettings);
    const std::size_t base = encodeJson(snapshot).size();
    snapshot.resources[0].metadata.title = std::string(bytes - base, 't');
    return snapshot;
}

TEST(EnginePreview, SendsUpToEightMebibytesAndRefusesOneByteMoreBeforeStarting) {
    FakeHelper fake({{"mode", "reply"}, {"reply", R"({"ok":true,"resourceCount":1})"}});
    const auto exact = snapshotOfSize(EnginePreview::kSnapshotCap);
    // Checks the builder first; if the encoding changed, the cap would no longer be tested at its
    // edge.
    ASSERT_EQ(encodeJson(exact).size(), EnginePreview::kSnapshotCap);
    EXPECT_EQ(EnginePreview::run(exact, fake.cacheRoot(), fake.host())["resourceCount"], 1);
    EXPECT_EQ(fake.arguments(0), Json({"--cache-root", fake.cacheRoot().string()}));
    EXPECT_EQ(fake.request(0).size(), EnginePreview::kSnapshotCap);

    EXPECT_EQ(failureOf<EnginePreviewError>([&] {
                  EnginePreview::run(snapshotOfSize(EnginePreview::kSnapshotCap + 1), fake.cacheRoot(), fake.host());
              }),
              EnginePreviewError::snapshotTooLarge);
    // Still one launch, so the oversized snapshot was refused before any process started.
    EXPECT_EQ(fake.launches().size(), 1u);
}

// A missing file gives helperMissing, but a file that is present and not executable goes on to the
// launch and fails with spawn. The guarded runner differs here and reports such a file as
// unavailable.
TEST(EnginePreview, ChecksOnlyThatTheHelperExistsThenLaunches) {
    FakeHelper fake({{"mode", "reply"}, {"reply", R"({"ok":true})"}});
    EngineHost missing = fake.host();
    missing.bundle = fake.root() / "Missing.app";
    EXPECT_EQ(failureOf<EnginePreviewError>([&] { EnginePreview::run(PhotoScanSnapshot(), fake.cacheRoot(), missing); }),
              EnginePreviewError::helperMissing);

    EngineHost plain = fake.host();
    plain.bundle = fake.root() / "Plain.app";
    fs::create_directories((plain.bundle / kEngineHelperRelativePath).parent_path());
    testing::writeText(plain.bundle / kEngineHelperRelativePath, "not a program");
    EXPECT_EQ(failureOf<process::Error>([&] { EnginePreview::run(PhotoScanSnapshot(), fake.cacheRoot(), plain); }),
              process::Error::spawn);
}

// The exit status is judged before the reply: "not json" with status 1 is an invalid response,
// while with status 0 it is a decode error. A bare number, string or null also counts as a decode
// error, whereas a list decodes and is then turned down for not being an object.
TEST(EnginePreview, AcceptsOnlyAnObjectWithOkTrueFromAHelperThatExitedCleanly) {
    struct Case {
        std::string reply;
        int exitCode;
        // True when JsonDecodeError is expected, false when invalidResponse is.
        bool decodeError;
    };
    const Case cases[] = {
        {R"([{"ok":true}])", 0, false},
        {R"({"ok":"true"})", 0, false},
        {R"({"ok":false,"code":"c"})", 0, false},
        {R"({"ok":true})", 4, false},
        {"not json", 0, true},
        {"42", 0, true},
        {R"("ok")", 0, true},
        {"null", 0, true},
        {"not json", 1, false},
        {"42", 1, false},
    };
    for (const auto& c : cases) {
        FakeHelper fake({{"mode", "reply"}, {"reply", c.reply}, {"exitCode", c.exitCode}});
        if (c.decodeError) {
            EXPECT_THROW(EnginePreview::run(PhotoScanSnapshot(), fake.cacheRoot(), fake.host()), json::JsonDecodeError);
        } else {
            EXPECT_EQ(failureOf<EnginePreviewError>(
                          [&] { EnginePreview::run(PhotoScanSnapshot(), fake.cacheRoot(), fake.host()); }),
                      EnginePreviewError::invalidResponse)
                << c.reply;
        }
    }
}

TEST(EnginePreview, AFailedRunNeverLeavesTheHelperRunning) {
    // The helper closes its input and output at once and then never exits (and ignores SIGTERM): the
    // write fails, and the helper is still terminated and reaped before the error leaves.
    FakeHelper fake({{"closeStdio", true}, {"ignoreSigterm", true}});
    auto run =
        std::async(std::launch::async, [&] { EnginePreview::run(snapshotOfSize(kMiB), fake.cacheRoot(), fake.host()); });
    // The helper ignores SIGTERM, so the run can't finish until the grace has passed on the fake's
    // clock.
    fake.endGrace(run, 1);
    // The write error must survive the clean-up and not be replaced by one from ending the helper.
    EXPECT_EQ(failureOf<process::Error>([&] { run.get(); }), process::Error::io);
    ASSERT_EQ(fake.launches().size(), 1u);
    EXPECT_TRUE(FakeHelper::gone(fake.launches()[0]));

    // A helper that exits without reading its input fails the write; this process keeps running.
    fake.configure({{"mode", "reply"}, {"reply", R"({"ok":true})"}, {"skipStdin", true}});
    EXPECT_EQ(failureOf<process::Error>([&] { EnginePreview::run(snapshotOfSize(kMiB), fake.cacheRoot(), fake.host()); }),
              process::Error::io);
    // Launches keep adding up when the fake is configured again, so this second run has index 1.
    EXPECT_TRUE(FakeHelper::gone(fake.launches().at(1)));
}

// Points LUMASIFT_APP_SUPPORT at a temporary folder for the length of one test. The variable
// belongs to the whole process, so its old state has to be put back for the tests that follow.
class SelfTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copies the old value into a string, because setenv may invalidate the pointer that
        // getenv returned. An unset variable is kept as nullopt, apart from one set to an empty
        // text, so TearDown can unset it again.
        previous_ = getenv("LUMASIFT_APP_SUPPORT") ? std::optional<std::string>(getenv("LUMASIFT_APP_SUPPORT"))
                                                   : std::nullopt;
        ::setenv("LUMASIFT_APP_SUPPORT", support_.path().c_str(), 1);
    }
    void TearDown() override {
        if (previous_) {
            ::setenv("LUMASIFT_APP_SUPPORT", previous_->c_str(), 1);
        } else {
            ::unsetenv("LUMASIFT_APP_SUPPORT");
        }
    }
    // The probe folder itself may remain; only something inside it counts as a leftover.
    bool noFixtureLeft() const {
        const fs::path probe = support_.path() / "LumasiftStoreProbe";
        return !fs::exists(probe) || fs::is_empty(probe);
    }
    // GoogleTest creates a new fixture object for each test, so no test sees the folder of
    // another.
    testing::TempFolder support_;
    std::optional<std::string> previous_;
};

TEST_F(SelfTest, PassesWithAnEngineThatChecksItsCacheAndCleansUp) {
    FakeHelper fake(Json{{"mode", "verify"}});
    Json summary = EnginePreview::selfTest(fake.host());
    // The comparison covers the whole object, so an added or dropped summary key fails here as
    // well.
    EXPECT_EQ(summary, Json({{"fixtureOnly", true},
                             {"photosAccessed", false},
                             {"storeKitInvoked", false},
                             {"exactResourceGroups", 1},
                             {"resourcesVerified", 2},
                             {"missingMetadataRisk", "unknown"},
                             {"autoQueue", false},
                             {"recommendedAction", "keep_both"},
                             {"changedCacheRejected", true},
                             {"unchangedFixtureBytes", true}}));
    Json request = json::parse(fake.request(0));
    // The key must be left out of the request altogether; a null value would fail this check.
    EXPECT_FALSE(request.contains("nearSettings"));
    EXPECT_EQ(request["resources"][1]["assetID"], "fixture-2/L0/001");
    EXPECT_EQ(request["resources"][0]["byteCount"], 67);
    // One launch is for the intact fixture and one for the changed cache, which the engine has to
    // reject.
    EXPECT_EQ(fake.launches().size(), 2u);
    EXPECT_TRUE(noFixtureLeft());
}

TEST_F(SelfTest, FailsWhenTheEngineAcceptsAChangedCache) {
    // The fake gives the same good reply to both launches, so it also accepts the changed cache.
    // The self-test must treat that second success as a failure, and still remove its fixture.
    FakeHelper fake(
        {{"mode", "reply"},
         {"reply",
          R"({"ok":true,"exactResourceGroups":[{"decision":{"risk":"unknown","can_auto_queue":false,"recommended_action":"keep_both"}}]})"}});
    EXPECT_EQ(failureOf<EnginePreviewError>([&] { EnginePreview::selfTest(fake.host()); }),
              EnginePreviewError::invalidResponse);
    EXPECT_EQ(fake.launches().size(), 2u);
    EXPECT_TRUE(noFixtureLeft());

    // Here ok is true but the list of groups is empty, so the duplicate pair was not found. That
    // must fail too, with the same clean-up.
    fake.configure({{"mode", "reply"}, {"reply", R"({"ok":true,"exactResourceGroups":[]})"}});
    EXPECT_EQ(failureOf<EnginePreviewError>([&] { EnginePreview::selfTest(fake.host()); }),
              EnginePreviewError::invalidResponse);
    EXPECT_TRUE(noFixtureLeft());
}

}  // namespace
}  // namespace lumasift
