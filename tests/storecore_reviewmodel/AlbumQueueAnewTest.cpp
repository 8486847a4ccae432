// The album queue after a send: a queue that turns bad before the next send leaves an open outcome open, and
// a queue started anew (its file moved aside as the damaged file's line says, or gone) says what it no longer
// knows, and the way out it names adds to the album already made instead of making a second one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_reviewmodel/AlbumReviewFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/StoreFileDamage.h"

namespace lumasift {
namespace {

using concurrency::TaskContext;
using testing::FakeAlbumProvider;
using Kind = AlbumActionState::Kind;
namespace fs = std::filesystem;

std::string queueFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeQueueFileBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The queue file with one byte of its middle changed; returns the damaged bytes.
std::string flipAByte(const fs::path& queueFile) {
    std::string bytes = queueFileBytes(queueFile);
    bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 1);
    writeQueueFileBytes(queueFile, bytes);
    return bytes;
}

using testing::damagedLockLine;
using testing::damagedQueueLine;
using testing::startedAnewLine;
const std::string kQueueUnverified =
    "The album queue could not be verified. Its files were kept as they are; member selections and album steps are "
    "unavailable until it is restored. No Photos changes.";
const std::string kOutcomeOpen =
    "Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile explicitly.";
const std::string kNothingSentQueueGone =
    "Nothing was sent: the album queue this operation was prepared in is no longer there.";

// A live library result of one group of four assets, the first two queued for the album, with an album
// provider over an in-memory library under the same live-session binding.
class AlbumQueueAnewTest : public testing::AlbumLibraryReviewTest {
protected:
    // The model after a scan, with the group saved "Review later"; its selection queued unless told not to.
    // The same review's stores again (a restart) when review names an earlier one.
    std::shared_ptr<ReviewModel> reviewLaterModel(std::optional<int> review = std::nullopt, bool queueSelection = true) {
        const PreviewReport report = testing::albumReport(*client_, library, sources, binding);
        group = report.allGroups()[0];
        const auto root = folder_.path() / ("Review-" + std::to_string(review ? *review : ++reviews));
        store = std::make_shared<ReviewResultStore>(root / "Results", ReviewScope::photosLibrary);
        auto model = lumasift::testing::makeReviewModel(
            executor_, TaskContext(executor_), client_, store, ReviewScope::photosLibrary,
            std::make_shared<TrialDecisionStore>(root / "Trial", ReviewScope::photosLibrary),
            std::string(NativeReviewCatalog::kLiveLibraryContext), provider);
        models_.push_back(model);
        EXPECT_TRUE(model->startScan());
        answer(client_->waitForCall(), report);
        EXPECT_TRUE(
            executor_.runUntil([&] { return model->decisionGroups().size() == 1 && !model->scanTaskInProgress(); }));
        if (queueSelection) {
            testing::queueReviewLater(*model, *store, group, {0, 1}, [&](auto pred) { return executor_.runUntil(pred); });
        }
        return model;
    }
    void prepare(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(model->prepareAlbum(group.id()));
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumPlanningInProgress(); }));
        ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::prepared)) << *model->albumGateMessage();
    }
    void send(const std::shared_ptr<ReviewModel>& model) {
        ASSERT_TRUE(model->sendPreparedAlbum());
        ASSERT_TRUE(executor_.runUntil([&] { return !model->albumExecutionInProgress(); }));
    }
    // Each row starts from a library without albums, over the same assets.
    void emptyLibraryOfAlbums() {
        provider = std::make_shared<FakeAlbumProvider>(std::string(NativeReviewCatalog::kLiveLibraryContext));
        provider->binding = binding;
        for (const NativeAssetSource& source : sources) provider->addSource(source);
    }
    // "Use an existing album", the list loaded, and the album titled "Lumasift Review" chosen.
    void chooseTheReviewAlbum(const std::shared_ptr<ReviewModel>& model) {
        const std::shared_ptr<AlbumPickerModel> picker = model->albumPicker();
        ASSERT_TRUE(picker);
        picker->setTarget(ReviewAlbumTarget::existingReviewAlbum);
        ASSERT_TRUE(picker->loadChoices());
        ASSERT_TRUE(executor_.runUntil([&] { return !picker->isLoading(); }));
        ASSERT_EQ(picker->choices().size(), 1u) << picker->message().value_or("");
        ASSERT_EQ(picker->choices()[0].title, "Lumasift Review");
        ASSERT_TRUE(picker->selectChoice(picker->choices()[0].id));
    }
    // The group opened again: what its album panel shows then.
    std::optional<std::string> reopened(const std::shared_ptr<ReviewModel>& model) {
        model->navigate(ReviewRoute::results());
        model->navigate(ReviewRoute::group(group.id()));
        EXPECT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
        return model->albumGateMessage();
    }
    // The library holds the one album, made once, with every selected asset once.
    void expectOnlyAlbumHoldsTheSelection(const std::string& album) {
        std::set<std::string> ids;
        for (const auto& [id, title] : provider->titles()) ids.insert(id);
        EXPECT_EQ(ids, std::set<std::string>{album});
        EXPECT_EQ(provider->members(album), (std::set<std::string>{sources[0].nativeID, sources[1].nativeID}));
        EXPECT_EQ(provider->count("createAlbum"), 1u);
    }
    std::string onlyAlbum() {
        EXPECT_EQ(provider->titles().size(), 1u);
        return provider->titles().empty() ? std::string() : provider->titles().begin()->first;
    }

    std::shared_ptr<ReviewResultStore> store;
    int reviews = 0;
};

// A send left open (the album made, its outcome not confirmed), then the queue turns bad before the next send:
// whether the user sends at once (the reconcile) or prepares the same selection again first (which finds the
// same, started operation), the send refused by the queue leaves the outcome open to reconcile, never
// "stopped", and names what stood in its way. Mending it as the line says, the reconcile completes the album
// the library holds: no second album, every asset once.
TEST_F(AlbumQueueAnewTest, AnOpenSendWhoseQueueTurnsBadBeforeTheNextSendStaysOpenToReconcile) {
    struct Fault {
        const char* name;
        std::function<void(const AlbumQueueStore&)> make;
        std::function<void(const AlbumQueueStore&)> putAway;
        std::function<std::string(const AlbumQueueStore&)> notice;
    };
    std::string kept;  // the copy of the queue file the user kept
    const std::vector<Fault> faults = {
        {"the state lock file a folder",
         [](const AlbumQueueStore& queue) {
             testing::removeLockEntry(queue.folder() / AlbumQueueStore::kStateLockName);
             fs::create_directory(queue.folder() / AlbumQueueStore::kStateLockName);
         },
         [](const AlbumQueueStore& queue) { testing::removeLockEntry(queue.folder() / AlbumQueueStore::kStateLockName); },
         [](const AlbumQueueStore& queue) {
             return kOutcomeOpen + "\n" + damagedLockLine(queue.folder() / AlbumQueueStore::kStateLockName);
         }},
        {"the execution lock file a folder",
         [](const AlbumQueueStore& queue) {
             testing::removeLockEntry(queue.folder() / AlbumQueueStore::kExecutionLockName);
             fs::create_directory(queue.folder() / AlbumQueueStore::kExecutionLockName);
         },
         [](const AlbumQueueStore& queue) {
             testing::removeLockEntry(queue.folder() / AlbumQueueStore::kExecutionLockName);
         },
         [](const AlbumQueueStore& queue) {
             return kOutcomeOpen + "\n" + damagedLockLine(queue.folder() / AlbumQueueStore::kExecutionLockName);
         }},
        {"the queue file with a byte changed",
         [&](const AlbumQueueStore& queue) {
             kept = queueFileBytes(queue.fileURL());
             flipAByte(queue.fileURL());
         },
         [&](const AlbumQueueStore& queue) { writeQueueFileBytes(queue.fileURL(), kept); },
         [](const AlbumQueueStore& queue) { return kOutcomeOpen + "\n" + damagedQueueLine(queue.fileURL()); }},
    };
    for (const Fault& fault : faults) {
        for (const bool preparedAgain : {false, true}) {
            SCOPED_TRACE(std::string(fault.name) + (preparedAgain ? ", prepared again" : ", reconciled at once"));
            emptyLibraryOfAlbums();
            auto model = reviewLaterModel();
            prepare(model);
            provider->createFailsAfterReserve = true;
            send(model);
            provider->createFailsAfterReserve = false;
            ASSERT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
            const std::string album = onlyAlbum();
            if (preparedAgain) prepare(model);
            const AlbumQueueStore& queue = *model->albumQueueStore();

            fault.make(queue);
            send(model);
            EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::indeterminate));
            EXPECT_EQ(model->albumGateMessage(), fault.notice(queue));
            EXPECT_TRUE(model->isPreparedAlbumGroup(group.id())) << "the reconcile is offered";
            EXPECT_EQ(provider->count("createAlbum"), 1u);

            fault.putAway(queue);
            send(model);
            EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2)) << *model->albumGateMessage();
            expectOnlyAlbumHoldsTheSelection(album);
        }
    }
}

// After a completed send the queue file is damaged and moved aside as its line says, or is simply gone, and
// the user goes on in the same window (sending again, or preparing for a new album) or after a restart. What
// the user sees says that a new, empty queue was started and that it does not know the album already made;
// choosing that album under "Use an existing album", as it says, prepares and sends the same selection into
// it: no second album, every asset once, and the moved file still holds what it held.
TEST_F(AlbumQueueAnewTest, AQueueStartedAnewAfterASendSaysWhatItForgotAndItsWayOutMakesNoSecondAlbum) {
    enum class Next { send, prepare, restart };
    struct Row {
        const char* name;
        bool damaged;  // damaged and moved aside, else deleted
        Next next;     // the user's next step
    };
    const std::vector<Row> rows = {
        {"a damaged queue file moved aside, then a send", true, Next::send},
        {"a queue file deleted, then a send", false, Next::send},
        {"a queue file deleted, then a preparation for a new album", false, Next::prepare},
        {"a damaged queue file moved aside, then a restart", true, Next::restart},
        {"a queue file deleted, then a restart", false, Next::restart},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        emptyLibraryOfAlbums();
        auto model = reviewLaterModel();
        prepare(model);
        send(model);
        ASSERT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        const std::string album = onlyAlbum();
        const fs::path queueFile = model->albumQueueStore()->fileURL();

        if (row.damaged) {
            const std::string damaged = flipAByte(queueFile);
            // The send again is refused with the file's line, which says what moving it aside forgets.
            send(model);
            EXPECT_EQ(model->albumGateMessage(), kQueueUnverified + "\n" + damagedQueueLine(queueFile));
            const fs::path aside = queueFile.string() + ".moved";
            fs::rename(queueFile, aside);
            EXPECT_EQ(queueFileBytes(aside), damaged) << "what it held stays in the moved file";
        } else {
            fs::remove(queueFile);
        }

        if (row.next == Next::restart) {
            model = reviewLaterModel(reviews, false);
            ASSERT_TRUE(executor_.runUntil([&] { return model->storeViewsSettled(); }));
            EXPECT_EQ(reopened(model), startedAnewLine(queueFile));
            // The new queue holds no selection: the user ticks the members again and saves them.
            model->setAlbumMember(group.members[0].id(), true, group.id());
            model->setAlbumMember(group.members[1].id(), true, group.id());
            ASSERT_TRUE(model->saveAlbumSelection(group.id()));
            ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress() && model->storeViewsSettled(); }));
            EXPECT_EQ(reopened(model), startedAnewLine(queueFile)) << "said in the group until a send completes";
        } else if (row.next == Next::prepare) {
            // Prepared for "Create a new album", as the picker stood: what sending it would do is said before.
            prepare(model);
            EXPECT_EQ(model->albumGateMessage(),
                      "Review album selection prepared. Send it explicitly to continue.\n" + startedAnewLine(queueFile));
        } else {
            // The send of the operation the earlier queue held says why nothing was sent and what to do.
            send(model);
            EXPECT_EQ(model->albumActionState(), AlbumActionState::of(Kind::needsRevalidation));
            EXPECT_EQ(model->albumGateMessage(), kNothingSentQueueGone + "\n" + startedAnewLine(queueFile));
            EXPECT_EQ(reopened(model), startedAnewLine(queueFile)) << "said in the group until a send completes";
        }
        EXPECT_EQ(provider->count("createAlbum"), 1u);

        // The way out as written: the album already made, chosen under "Use an existing album".
        chooseTheReviewAlbum(model);
        prepare(model);
        EXPECT_EQ(model->albumGateMessage(), "Review album selection prepared. Send it explicitly to continue.");
        send(model);
        EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
        EXPECT_EQ(model->albumGateMessage(),
                  "Review album operation verified: the album already holds the 2 selected assets.");
        expectOnlyAlbumHoldsTheSelection(album);
        EXPECT_EQ(reopened(model), std::nullopt) << "the new queue knows the album now";
    }
}

}  // namespace
}  // namespace lumasift
