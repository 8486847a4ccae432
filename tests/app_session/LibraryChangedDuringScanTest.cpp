// Photos deleted or edited in the library while a scan of it runs, through the composed session over a real
// library and engine. The change is made once the scan has read every photo and before its result reaches
// the main thread, which binds it: the result cannot be bound, and the notice says why and what to do.
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"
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

// The library's folder swapped with another library's once the scan has read its photos and before its result
// is bound: the result is not this library's to bind, nor to save over the review saved for it. The notice
// names the other library at the path and the way out, the album step's line about the earlier result goes,
// and the scanned library put back and scanned again binds with its saved decision.
TEST_F(ScanChangeTest, ALibrarySwappedWithAnotherWhileTheScanReadsIsNamedAndItsSavedReviewIsKept) {
    library = dir.path() / "Scanned";
    ASSERT_NO_FATAL_FAILURE(prepare(Step::sendAlbum));
    ASSERT_EQ(take(Step::sendAlbum), "Review album operation verified: 1 selected asset.");
    const fs::path other = dir.path() / "Other";
    photos::makeSampleLibrary(other, {.count = 0, .seed = 2});
    photos::LibraryEditor::open(other).setAuthorization(photos::AuthorizationStatus::authorized);

    const auto bytesOf = [](const fs::path& file) {
        std::ifstream in(file, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    fs::path savedReview;
    for (const auto& entry : fs::recursive_directory_iterator(photosRoot())) {
        if (entry.path().filename() == kSavedReviewFileName) savedReview = entry.path();
    }
    ASSERT_FALSE(savedReview.empty());
    const std::string saved = bytesOf(savedReview);

    ASSERT_TRUE(review->startScan(true));
    // At this progress the scan has read every photo; its result is bound by a later job of the main thread,
    // which runs only once the folders are swapped.
    ASSERT_TRUE(main_->runUntil([&] {
        return review->progress() >= kOriginalsReadProgress || review->phase().kind() != ReviewPhase::Kind::scanning;
    }));
    ASSERT_EQ(review->phase(), ReviewPhase::scanning());
    const fs::path between = dir.path() / "Between";
    fs::rename(library, between);
    fs::rename(other, library);
    fs::rename(between, other);
    ASSERT_TRUE(main_->runUntil([&] {
        return review->phase().kind() != ReviewPhase::Kind::scanning && !review->resultPreparationInProgress() &&
               !review->scanTaskInProgress() && review->heldTaskCount() == 0;
    }));
    ASSERT_EQ(review->phase(), ReviewPhase::ready());

    const std::string line = "The photo library in " + library.string() +
                             " is not the one that was scanned: another library stands there now. Put the scanned "
                             "library back in that folder, then scan again, or restart Lumasift to review the "
                             "library there now; nothing was lost.";
    const std::string notice = review->decisionBindingNotice().value_or("");
    EXPECT_EQ(notice, "This result failed trusted decision binding. Decision saves are disabled.\n" + line);
    EXPECT_EQ(ReviewLocalization::localized(notice, ReviewLanguage::thai, {}),
              "ผลลัพธ์นี้ผูกการตัดสินใจที่เชื่อถือได้ไม่สำเร็จ ปิดการบันทึกการตัดสินใจไว้\nคลังรูปภาพใน " + library.string() +
                  " ไม่ใช่คลังที่สแกนไว้: ตอนนี้มีคลังอื่นอยู่ที่นั่น นำคลังที่สแกนไว้กลับมาไว้ที่โฟลเดอร์เดิม แล้วสแกนอีกครั้ง "
                  "หรือเปิด Lumasift ใหม่เพื่อตรวจคลังที่อยู่ที่นั่นตอนนี้ ไม่มีข้อมูลสูญหาย");
    // The line of the send on the earlier result is not this result's.
    EXPECT_EQ(review->albumGateMessage(), std::nullopt);
    EXPECT_EQ(bytesOf(savedReview), saved) << "the saved review of the scanned library was replaced";

    // The way out: the scanned library back in its folder and a scan; its saved decision comes back.
    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    fs::rename(library, between);
    fs::rename(other, library);
    fs::rename(between, other);
    ASSERT_NO_FATAL_FAILURE(awaitWatch());
    ASSERT_NO_FATAL_FAILURE(scan());
    ASSERT_EQ(review->phase(), ReviewPhase::ready());
    EXPECT_EQ(review->decisionBindingNotice(), std::nullopt);
    EXPECT_EQ(review->savedDecisions(),
              (std::map<std::string, LocalReviewDecision>{{group.id(), LocalReviewDecision::reviewLater}}));
    review->setDecisionDraft(LocalReviewDecision::keepBoth, group.id());
    ASSERT_TRUE(review->saveDecision(group.id()));
    ASSERT_NO_FATAL_FAILURE(settle());
    EXPECT_EQ(review->decisionMessage(), "Local decision saved. No Photos changes.");
    shutDown(session);
}

}  // namespace
}  // namespace lumasift::apptest
