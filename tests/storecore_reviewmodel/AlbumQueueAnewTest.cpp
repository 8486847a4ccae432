// The album queue after a send: a queue that turns bad before the next send leaves an open outcome open, and
// a queue started anew (its file moved aside as the damaged file's line says, or gone) says what it no longer
// knows, and the way out it names adds to the album already made instead of making a second one. A first
// queue that was never written is no queue started anew.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "StoreCore/Shared/AtomicFileWriter.h"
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
using testing::readOnlyLine;
using testing::startedAnewLine;
const std::string kQueueUnverified =
    "The album queue could not be verified. Its files were kept as they are; member selections and album steps are "
    "unavailable until it is restored. No Photos changes.";
const std::string kOutcomeOpen =
    "Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile explicitly.";
const std::string kNothingSentQueueGone =
    "Nothing was sent: the album queue this operation was prepared in is no longer there.";
const std::string kNothingPrepared =
    "Nothing was sent: no album operation is prepared. Prepare the selection, then send it.";
const std::string kSelectionSaved3 = "Selection saved: 3 selected, 1 kept. Choose a review album, then prepare and send.";
const std::string kPrepared = "Review album selection prepared. Send it explicitly to continue.";

// Ends a fault set for the replacement of one file when the scope ends, however the test ends.
struct ReplaceFault {
    ReplaceFault(const fs::path& target, int error) : target(target) { setTargetReplaceFaultForTesting(target, error); }
    ~ReplaceFault() { setTargetReplaceFaultForTesting(target, 0); }
    ReplaceFault(const ReplaceFault&) = delete;
    ReplaceFault& operator=(const ReplaceFault&) = delete;
    fs::path target;
};

// A live library result of one group of four assets, the first two queued for the album, with an album
// provider over an in-memory library under the same live-session binding.
class AlbumQueueAnewTest : public testing::AlbumLibraryReviewTest {
protected:
    void TearDown() override {
        setLockOpenFaultForTesting({}, 0);
        AlbumLibraryReviewTest::TearDown();
    }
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
    // A lock file this account may not open for writing, made writable again as its line says.
    const auto notWritable = [](const char* name, const char* lockName) {
        return Fault{name,
                     [lockName](const AlbumQueueStore& queue) { testing::makeLockReadOnly(queue.folder() / lockName); },
                     [lockName](const AlbumQueueStore& queue) { testing::makeLockWritable(queue.folder() / lockName); },
                     [lockName](const AlbumQueueStore& queue) {
                         return kOutcomeOpen + "\n" + readOnlyLine(queue.folder() / lockName);
                     }};
    };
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
        notWritable("the state lock file not writable", AlbumQueueStore::kStateLockName),
        notWritable("the execution lock file not writable", AlbumQueueStore::kExecutionLockName),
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
            // The operation went with that queue: the step offered is a preparation, not the same send again.
            EXPECT_FALSE(model->isPreparedAlbumGroup(group.id()));
            EXPECT_FALSE(model->canSendPreparedAlbum());
            EXPECT_TRUE(model->canPrepareAlbum(group.id()));
            EXPECT_EQ(reopened(model), startedAnewLine(queueFile)) << "said in the group until a send completes";
        }
        if (row.next != Next::prepare) {
            // A send asked for with nothing prepared says which step works, over the new queue's line.
            EXPECT_FALSE(model->sendPreparedAlbum());
            EXPECT_EQ(model->albumGateMessage(), kNothingPrepared + "\n" + startedAnewLine(queueFile));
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

// The first write of a review's album queue fails on a full disk after its key was written: no queue was ever
// there, so nothing says that a new queue was started or that it forgot albums. With room again, as the disk's
// line says, the selection is saved, prepared and sent into one album, and no group says it either.
TEST_F(AlbumQueueAnewTest, AQueueWhoseFirstWriteFailedIsNeverSaidToHaveStartedAnew) {
    emptyLibraryOfAlbums();
    const fs::path results = folder_.path() / ("Review-" + std::to_string(reviews + 1)) / "Results";
    const fs::path queueFolder = results / AlbumQueueStore::kFolderName;
    const fs::path queueFile = queueFolder / AlbumQueueStore::kFileName;
    std::shared_ptr<ReviewModel> model;
    {
        const ReplaceFault full(queueFile, ENOSPC);
        model = reviewLaterModel(std::nullopt, false);
        ASSERT_TRUE(model->albumGateMessage());
        EXPECT_TRUE(model->albumGateMessage()->ends_with(
            "\nThe disk is full: " + queueFolder.string() +
            " could not be written. Free some space and try again; nothing was lost."))
            << *model->albumGateMessage();
        EXPECT_FALSE(fs::exists(queueFile));
    }
    EXPECT_EQ(reopened(model), std::nullopt);
    testing::queueReviewLater(*model, *store, group, {0, 1}, [&](auto pred) { return executor_.runUntil(pred); });
    EXPECT_EQ(reopened(model), std::nullopt);
    prepare(model);
    EXPECT_EQ(model->albumGateMessage(), kPrepared);
    send(model);
    EXPECT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    expectOnlyAlbumHoldsTheSelection(onlyAlbum());
    EXPECT_EQ(reopened(model), std::nullopt);
}

// A selection saved into the queue that this save started anew (the file deleted while the window was open)
// says so under its outcome. A tick after it makes a draft: the outcome, which no longer describes the
// selection shown, goes, and the new queue's line stays.
TEST_F(AlbumQueueAnewTest, ATickAfterASaveThatStartedANewQueueRetiresTheOutcomeAndKeepsTheLine) {
    emptyLibraryOfAlbums();
    auto model = reviewLaterModel();
    prepare(model);
    send(model);
    ASSERT_EQ(model->albumActionState(), AlbumActionState::completed(2));
    const fs::path queueFile = model->albumQueueStore()->fileURL();
    fs::remove(queueFile);

    model->setAlbumMember(group.members[2].id(), true, group.id());
    ASSERT_TRUE(model->saveAlbumSelection(group.id()));
    ASSERT_TRUE(executor_.runUntil([&] { return !model->decisionSaveInProgress(); }));
    ASSERT_EQ(model->albumGateMessage(), kSelectionSaved3 + "\n" + startedAnewLine(queueFile));

    model->setAlbumMember(group.members[2].id(), false, group.id());
    EXPECT_TRUE(model->hasUnsavedDrafts());
    EXPECT_EQ(model->albumGateMessage(), startedAnewLine(queueFile));
}

}  // namespace
}  // namespace lumasift
