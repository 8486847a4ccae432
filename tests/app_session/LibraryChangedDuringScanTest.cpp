// Photos deleted or edited in the library while a scan of it runs, through the composed session over a real
// library and engine. The change is made once the scan has read every photo and before its result reaches
// the main thread, which binds it: the result cannot be bound, and the notice says why and what to do.
#include <string>
#include <vector>

#include "StoreCore/Localization/ReviewLocalization.h"
#include "tests/app_session/LiveLibraryStepsFixture.h"

namespace lumasift::apptest {
namespace {

using ScanChangeTest = LiveLibraryStepsTest;

TEST_F(ScanChangeTest, PhotosChangedWhileTheScanRunsAreNamedAndAScanOfTheLibraryAsItIsBindsAgain) {
    enum class Change { deleted, edited };
    struct Row {
        const char* name;
        Change change;
    };
    const std::vector<Row> rows = {
        {"the copies deleted", Change::deleted},
        {"the copies marked as favourites", Change::edited},
    };
    const std::string failed = "This result failed trusted decision binding. Decision saves are disabled.";
    const std::string failedThai = "ผลลัพธ์นี้ผูกการตัดสินใจที่เชื่อถือได้ไม่สำเร็จ ปิดการบันทึกการตัดสินใจไว้";
    int index = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        library = dir.path() / ("Library-" + std::to_string(index));
        // Each row's review is kept in a data folder of its own, as a new user's is.
        support = dir.path() / ("Support-" + std::to_string(index++));
        ASSERT_NO_FATAL_FAILURE(open());
        // The sample's exact copies, each in a group with the photo it copies.
        photos::LibraryEditor editor = photos::LibraryEditor::open(library);
        std::vector<std::string> copies;
        for (const std::string& id : editor.assetIdentifiers()) {
            if (editor.originalFilename(id).value_or("").find("_copy.") != std::string::npos) copies.push_back(id);
        }
        ASSERT_FALSE(copies.empty());

        ASSERT_TRUE(review->startScan(true));
        // At this progress the scan has read every photo. Its result is taken, and then bound, by a later job of
        // the main thread, which runs only once the change is made.
        ASSERT_TRUE(main_->runUntil([&] {
            return review->progress() >= kOriginalsReadProgress || review->phase().kind() != ReviewPhase::Kind::scanning;
        }));
        ASSERT_EQ(review->phase(), ReviewPhase::scanning());
        for (const std::string& id : copies) {
            if (row.change == Change::deleted) {
                editor.deleteAsset(id);
            } else {
                editor.setFavorite(id, true);
            }
        }
        ASSERT_TRUE(main_->runUntil([&] {
            return review->phase().kind() != ReviewPhase::Kind::scanning && !review->resultPreparationInProgress() &&
                   !review->scanTaskInProgress() && review->heldTaskCount() == 0;
        }));
        ASSERT_EQ(review->phase(), ReviewPhase::ready());

        const std::string line = "The photo library " + library.string() +
                                 " changed during the scan: photos it had read were deleted or edited before the "
                                 "scan ended. Scan again to review the library as it is now; nothing was lost.";
        const std::string lineThai = "คลังรูปภาพ " + library.string() +
                                     " เปลี่ยนไประหว่างการสแกน: รูปที่การสแกนอ่านไปแล้วถูกลบหรือถูกแก้ไขก่อนการสแกน"
                                     "จะเสร็จ สแกนอีกครั้งเพื่อตรวจคลังรูปภาพตามที่เป็นอยู่ตอนนี้ ไม่มีข้อมูลสูญหาย";
        const std::string notice = review->decisionBindingNotice().value_or("");
        EXPECT_EQ(notice, failed + "\n" + line);
        EXPECT_EQ(ReviewLocalization::localized(notice, ReviewLanguage::thai, {}), failedThai + "\n" + lineThai);
        EXPECT_TRUE(review->decisionGroups().empty());

        // After a restart: no decision was ever saved, so nothing is promised back.
        shutDown(session);
        ASSERT_NO_FATAL_FAILURE(reopen());
        ASSERT_TRUE(review->restoredResult());
        const std::string restored = review->decisionBindingNotice().value_or("");
        EXPECT_EQ(restored,
                  "Saved review remains available, but its local decision index could not be authenticated.\n"
                  "No decision was saved with this review: the decision index was not bound to it when it was "
                  "saved. Scan again to review the library and save decisions.");
        EXPECT_EQ(ReviewLocalization::localized(restored, ReviewLanguage::thai, {}),
                  "ผลการตรวจที่บันทึกไว้ยังใช้ได้ แต่ยืนยันความถูกต้องของดัชนีการตัดสินใจในเครื่องไม่ได้\n"
                  "ไม่มีการตัดสินใจที่บันทึกไว้กับผลการตรวจนี้: ดัชนีการตัดสินใจไม่ได้ผูกกับผลการตรวจนี้ตอนที่บันทึก "
                  "สแกนอีกครั้งเพื่อตรวจคลังรูปภาพและบันทึกการตัดสินใจ");

        // The way out: a scan of the library as it is now binds, and a decision can be saved.
        ASSERT_NO_FATAL_FAILURE(scan());
        ASSERT_EQ(review->phase(), ReviewPhase::ready());
        EXPECT_EQ(review->decisionBindingNotice(), std::nullopt);
        const std::vector<PreviewGroup> groups = review->report()->allGroups();
        ASSERT_FALSE(groups.empty());
        review->setDecisionDraft(LocalReviewDecision::reviewLater, groups.front().id());
        ASSERT_TRUE(review->saveDecision(groups.front().id()));
        ASSERT_NO_FATAL_FAILURE(settle());
        EXPECT_EQ(review->decisionMessage(), "Local decision saved. No Photos changes.");
        shutDown(session);
    }
}

}  // namespace
}  // namespace lumasift::apptest
