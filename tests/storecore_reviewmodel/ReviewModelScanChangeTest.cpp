// A photo library that changed while it was scanned: a photo the scan read is deleted or edited before the
// result is bound. The binding notice says the library changed during the scan and to scan again; after a
// restart the line under the restored review says a scan brings decisions back only when there are some;
// and a scan of the library as it is now binds again.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/support/MakeReviewModel.h"

namespace lumasift {
namespace scanchange {

using concurrency::TaskContext;

std::string joined(std::string_view notice, std::string_view line) {
    return std::string(notice) + "\n" + std::string(line);
}

class ScanChangeTest : public testing::AlbumLibraryReviewTest {
protected:
    std::filesystem::path root(int review) const { return folder_.path() / ("Review-" + std::to_string(review)); }

    // A model over the review's stores, as the application opens it: its saved review restored.
    std::shared_ptr<ReviewModel> open(int review) {
        store = std::make_shared<ReviewResultStore>(root(review) / "Results", ReviewScope::photosLibrary);
        auto model = testing::makeReviewModel(
            executor_, TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(root(review) / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        models_.push_back(model);
        return model;
    }
    std::shared_ptr<ReviewResultStore> store;
};

TEST_F(ScanChangeTest, APhotoChangedDuringTheScanIsNamedAndAScanOfTheLibraryAsItIsBindsAgain) {
    enum class Change { deleted, edited };
    struct Row {
        const char* name;
        Change change;
        bool decidedBefore;        // a decision was saved on an earlier scan of the same photos
        std::string restoredLine;  // under the restored review's notice
    };
    const std::string noDecisionLine =
        "No decision was saved with this review: the decision index was not bound to it when it was saved. Scan "
        "again to review the library and save decisions.";
    const std::string comeBackLine =
        "Its decisions are not shown because the decision index was not bound to this review when it was saved. A "
        "new scan brings them back.";
    const std::vector<Row> rows = {
        {"a photo deleted, nothing decided yet", Change::deleted, false, noDecisionLine},
        {"a photo edited, nothing decided yet", Change::edited, false, noDecisionLine},
        // The group keeps its identity through an edit, so its decision comes back with the next scan.
        {"a photo edited, a decision saved before", Change::edited, true, comeBackLine},
    };
    const std::string changedLine = "The photo library " + library->folder.string() +
                                    " changed during the scan: photos it had read were deleted or edited before the "
                                    "scan ended. Scan again to review the library as it is now; nothing was lost.";
    const std::vector<NativeAssetSource> read = sources;
    int review = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sources = read;
        auto model = open(++review);
        if (row.decidedBefore) {
            ASSERT_NO_FATAL_FAILURE(scan(model));
            ASSERT_EQ(saveDecision(model, LocalReviewDecision::reviewLater), kDecisionSavedMessage);
        }

        const NativeAssetSource changed = sources[1];
        NativeAssetSource edited = changed;
        edited.metadataRevision = "rev-2";
        ASSERT_NO_FATAL_FAILURE(scan(model, [&] {
            if (row.change == Change::deleted) {
                library->current.erase({changed.nativeID, changed.resourceRole});
            } else {
                library->add(edited);
            }
        }));
        EXPECT_EQ(model->decisionBindingNotice(), joined(kBindingFailedNotice, changedLine));
        EXPECT_TRUE(model->decisionGroups().empty());
        EXPECT_FALSE(model->persistenceNotice()) << "the result is still saved";

        auto restarted = open(review);
        ASSERT_TRUE(restarted->restoredResult());
        EXPECT_EQ(restarted->decisionBindingNotice(), joined(kDecisionIndexUnauthenticatedNotice, row.restoredLine));

        // The way out: a scan of the library as it is now.
        if (row.change == Change::deleted) {
            sources.erase(sources.begin() + 1);
        } else {
            sources[1] = edited;
        }
        ASSERT_NO_FATAL_FAILURE(scan(restarted));
        EXPECT_FALSE(restarted->decisionBindingNotice());
        ASSERT_EQ(restarted->decisionGroups().size(), 1u);
        if (row.decidedBefore) {
            EXPECT_EQ(restarted->savedDecisions(),
                      (std::map<std::string, LocalReviewDecision>{{group.id(), LocalReviewDecision::reviewLater}}));
        } else {
            EXPECT_TRUE(restarted->savedDecisions().empty());
            EXPECT_EQ(saveDecision(restarted, LocalReviewDecision::keepBoth), kDecisionSavedMessage);
        }
        drain(model);
        drain(restarted);
    }
}

}  // namespace scanchange
}  // namespace lumasift
