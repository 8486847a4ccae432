// The isolated client accepts a scan only when the source still verifies and exactly the six locked
// assets were read, counted and not skipped; only an accepted scan shows its catalog.
#include <gtest/gtest.h>

#include "StoreCore/IsolatedQA/IsolatedReadOnlyQAClient.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "tests/isolated_qa/SourceFakes.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

// A library scan client that reads through the isolated source the way the full scan does (enumerate,
// then read each asset) and answers with the report and coverage a test sets.
class FakeScanClient final : public PreviewScanClient {
public:
    // Shares its source with the client under test, which lets that client compare what the source
    // really handed out with what this scan reports.
    explicit FakeScanClient(std::shared_ptr<IsolatedReadOnlyQASource> source) : source_(std::move(source)) {}

    std::size_t reads = 6;  // how many of the assets are read
    // This report and the coverage below describe a complete scan of six assets. They are fixed
    // answers that do not follow the reads, so a test can make them disagree.
    PreviewReport report = sixAssets();
    ScanCoverage answer = ScanCoverage{6, 6, {}, {{"images", 6}}, {}};
    // Runs after the last read and before the report is returned, where only a check made after
    // the scan can see its effect.
    std::function<void()> beforeReturn;
    bool fail = false;

    static PreviewReport sixAssets() {
        PreviewReport r;
        r.resourceCount = 6;
        r.assetCount = 6;
        return r;
    }

    PreviewReport scan(FixtureScenario, const Progress& progress, concurrency::CancellationToken) override {
        // Dropped before the enumeration, so that a scan whose enumeration throws leaves no
        // catalog from an earlier scan.
        held_.reset();
        const auto listed = source_->descriptors({});
        // Made before the assets are read, so a scan that fails later leaves an open catalog
        // behind, which the isolated client has to close.
        held_ = NativeReviewCatalog::make(source_, "local-photos-library-v1", std::nullopt);
        for (std::size_t i = 0; i < reads && i < listed.size(); ++i) {
            source_->snapshot(listed[i], "/nonexistent", 1'000'000, {});
        }
        if (progress) progress(1.0);
        // Thrown after the reads and the progress call, with the catalog still held, so the test
        // can check that it gets closed.
        if (fail) throw Failure<LibraryScanError>(LibraryScanError::invalidEnumeration);
        if (beforeReturn) beforeReturn();
        return report;
    }
    ScanCoverage coverage(const PreviewReport&, FixtureScenario) const override { return answer; }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return held_; }
    void releaseCatalog() override {
        // Closing comes before letting go, because others may still hold the catalog and must find
        // it inactive.
        if (held_) held_->close();
        held_.reset();
    }

    // Shows the catalog even when the isolated client hides it, so the tests can see whether a
    // rejected one was closed.
    std::shared_ptr<NativeReviewCatalog> held() const { return held_; }

private:
    std::shared_ptr<IsolatedReadOnlyQASource> source_;
    std::shared_ptr<NativeReviewCatalog> held_;
};

// The base class is built first, so source exists when the fake is made; base in turn precedes
// client, which needs both. Fake and client must share one source for the read count to mean
// anything.
struct ClientHarness : IsolatedHarness {
    std::shared_ptr<FakeScanClient> base = std::make_shared<FakeScanClient>(source);
    IsolatedReadOnlyQAClient client{base, source};
};

TEST(IsolatedReadOnlyQAClient, AnAcceptedScanShowsItsCatalogUntilItIsReleased) {
    ClientHarness h;
    std::vector<double> progress;
    const auto report = h.client.scan(FixtureScenario::matches, [&](double x) { progress.push_back(x); });
    EXPECT_EQ(report.assetCount, 6);
    EXPECT_EQ(progress, std::vector<double>{1.0});
    EXPECT_TRUE(h.client.accepted());
    ASSERT_NE(h.client.catalog(), nullptr);
    EXPECT_EQ(h.client.catalog(), h.base->held());
    // The coverage of the wrapped client is passed through as it is.
    EXPECT_EQ(h.client.coverage(report, FixtureScenario::noMatches), h.base->answer);

    // Keeps a reference of its own, so the catalog outlives the release and can be seen to be
    // inactive.
    const auto catalog = h.client.catalog();
    h.client.releaseCatalog();
    EXPECT_FALSE(h.client.accepted());
    EXPECT_EQ(h.client.catalog(), nullptr);
    EXPECT_FALSE(catalog->active());
    // The source enumerates once: a second scan through it fails and is not accepted.
    EXPECT_EQ(failureOf<ReviewFailure>([&] { h.client.scan(FixtureScenario::matches, nullptr); }),
              ReviewFailure::engineRejected);
    EXPECT_EQ(h.client.catalog(), nullptr);
}

TEST(IsolatedReadOnlyQAClient, AScanThatSkippedOrMiscountedAnythingIsRejectedAndItsCatalogClosed) {
    // The first case is consistent in itself, with five read, one skipped and six visited, and is
    // still rejected. In the second the report claims six while the source handed out five, so the
    // report alone is not believed.
    const std::vector<std::pair<std::string, std::function<void(FakeScanClient&)>>> faults = {
        {"one asset skipped",
         [](auto& b) {
             b.reads = 5;
             b.answer.skipped = {{"cache_budget", 1}};
             b.report.resourceCount = 5;
             b.report.assetCount = 5;
         }},
        {"one asset not read", [](auto& b) { b.reads = 5; }},
        {"skipped total 1",
         [](auto& b) {
             b.answer.skipped = {{"resource_unavailable", 1}};
         }},
        {"visited 5", [](auto& b) { b.answer.visitedCount = 5; }},
        {"selection 7", [](auto& b) { b.answer.selectionCount = 7; }},
        {"5 resources", [](auto& b) { b.report.resourceCount = 5; }},
        {"7 assets", [](auto& b) { b.report.assetCount = 7; }},
    };
    for (const auto& [name, fault] : faults) {
        // A new harness for each fault, because a source can be enumerated only once.
        ClientHarness h;
        // Applied before the scan, since the fake reads these fields while it runs.
        fault(*h.base);
        EXPECT_EQ(failureOf<ReviewFailure>([&] { h.client.scan(FixtureScenario::matches, nullptr); }),
                  ReviewFailure::engineRejected)
            << name;
        EXPECT_FALSE(h.client.accepted()) << name;
        EXPECT_EQ(h.client.catalog(), nullptr) << name;
        // Stops the test here if no catalog was made, because the next check dereferences it.
        ASSERT_NE(h.base->held(), nullptr) << name;
        EXPECT_FALSE(h.base->held()->active()) << name;
    }
}

TEST(IsolatedReadOnlyQAClient, TheScansOwnErrorAndALateRevalidationErrorPassUnchanged) {
    {
        ClientHarness h;
        h.base->fail = true;
        // The scan's own error is not replaced by engineRejected, yet the catalog must be closed
        // just as for a rejected scan.
        EXPECT_EQ(failureOf<LibraryScanError>([&] { h.client.scan(FixtureScenario::matches, nullptr); }),
                  LibraryScanError::invalidEnumeration);
        EXPECT_FALSE(h.base->held()->active());
    }
    {
        // Every read passed, then the console user changed before the scan returned.
        ClientHarness h;
        // All six reads are done by now and the counts are right, so only checking the account
        // again after the scan can refuse it.
        h.base->beforeReturn = [&] { h.account.consoleUID = 0; };
        EXPECT_EQ(failureOf<IsolatedTestError>([&] { h.client.scan(FixtureScenario::matches, nullptr); }),
                  IsolatedTestError::wrongConsole);
        EXPECT_EQ(h.client.catalog(), nullptr);
        EXPECT_FALSE(h.base->held()->active());
    }
}

}  // namespace
}  // namespace lumasift::testing
