// One operation, one album: whatever mix of deadlines, restarts, failed reservations and albums deleted by
// the user comes between its sends, createAlbum is never asked again while an album of an earlier call
// exists, existed or may still be made; where that cannot be told, the send refuses instead.
#include <gtest/gtest.h>

#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_saved_review/StoreFolderFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

using Error = AlbumWorkflowError;

enum class Step {
    send,                      // an ordinary send
    sendFailingBeforeReserve,  // the library refuses the creation before it reserves anything
    sendRefusedReadOnly,       // the library reserves, then refuses the creation: it may not be written
    sendRefusedUnrecorded,     // ... and the queue cannot store that the album was not made
    sendUnrecorded,            // the queue cannot store the reservation (nor anything after it)
    sendPastDeadline,          // the deadline passes before the change ran at all
    sendReservedPastDeadline,  // the change reserved its identity, then the deadline passed
    sendFailingAdd,            // the album is made, the first batch fails
    sendStoppedAfterCreation,  // the album is made, then the session stops writing anything (a crash)
    commitPending,             // the change that outlived its call commits
    dropPending,               // ... or is dropped by the library
    deleteAlbum,               // the user deletes the album the library holds
    restart,                   // a new session over the same queue and library
};

struct Action {
    Step step;
    std::optional<Error> outcome = std::nullopt;  // of a send: nothing for success
};

class AlbumCreationOnceTest : public StoreFolderFixture {
protected:
    // One sequence from a prepared operation; `albums` the library holds at its end.
    void run(const std::string& name, const std::vector<Action>& actions, std::size_t albums);
};

TEST_F(AlbumCreationOnceTest, AnOperationNeverGetsASecondAlbum) {
    struct Case {
        const char* name;
        std::vector<Action> actions;
        std::size_t albums;  // albums the library holds at the end
    };
    const Case cases[] = {
        {"sent again while a change that missed its deadline is pending, before it reserved",
         {{Step::sendPastDeadline, Error::completionUncertain},
          {Step::send, Error::busy},
          {Step::commitPending},
          {Step::send}},
         1},
        {"sent again while a reserved change that missed its deadline is pending",
         {{Step::sendReservedPastDeadline, Error::completionUncertain},
          {Step::send, Error::busy},
          {Step::commitPending},
          {Step::send}},
         1},
        {"a later session while an earlier session's change is pending",
         {{Step::sendReservedPastDeadline, Error::completionUncertain},
          {Step::restart},
          {Step::send, Error::busy},
          {Step::commitPending},
          {Step::send}},
         1},
        {"the late album is deleted by the user",
         {{Step::sendReservedPastDeadline, Error::completionUncertain},
          {Step::commitPending},
          {Step::deleteAlbum},
          {Step::send, Error::collectionUnavailable}},
         0},
        {"a reserved change is dropped: it cannot be told from an album deleted since",
         {{Step::sendReservedPastDeadline, Error::completionUncertain},
          {Step::dropPending},
          {Step::send, Error::collectionUnavailable}},
         0},
        {"an album that a failed batch left is deleted by the user, then a restart",
         {{Step::sendFailingAdd, Error::completionUncertain},
          {Step::deleteAlbum},
          {Step::restart},
          {Step::send, Error::collectionUnavailable}},
         0},
        {"the session stops right after the album was made, the user deletes it, then a restart",
         {{Step::sendStoppedAfterCreation, Error::completionUncertain},
          {Step::deleteAlbum},
          {Step::restart},
          {Step::send, Error::collectionUnavailable}},
         0},
        {"a completed album is deleted by the user",
         {{Step::send}, {Step::deleteAlbum}, {Step::send, Error::collectionUnavailable}},
         0},
        // Where no album was made and none can be any more, the operation is not left stuck.
        {"a change dropped before it reserved, then a restart",
         {{Step::sendPastDeadline, Error::completionUncertain}, {Step::dropPending}, {Step::restart}, {Step::send}},
         1},
        {"the reservation cannot be stored, then a restart",
         {{Step::sendUnrecorded, Error::completionUncertain}, {Step::restart}, {Step::send}},
         1},
        {"the library refuses before reserving",
         {{Step::sendFailingBeforeReserve, Error::completionUncertain}, {Step::send}},
         1},
        // A library that may not be written made nothing: the send did not start, and goes once it may.
        {"the library refuses the creation after reserving, as it may not be written",
         {{Step::sendRefusedReadOnly, Error::unavailable}, {Step::send}},
         1},
        {"refused so twice, then a restart",
         {{Step::sendRefusedReadOnly, Error::unavailable},
          {Step::sendRefusedReadOnly, Error::unavailable},
          {Step::restart},
          {Step::send}},
         1},
        // Its identifier then stays on record, as after a commit whose outcome was not known: never made again.
        {"refused so, and the queue cannot store that nothing was made",
         {{Step::sendRefusedUnrecorded, Error::completionUncertain}, {Step::send, Error::collectionUnavailable}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NO_THROW(run(c.name, c.actions, c.albums));
    }
}

void AlbumCreationOnceTest::run(const std::string& name, const std::vector<Action>& actions, std::size_t albums) {
    {
        const std::filesystem::path root = root_ / name;
        auto session = std::make_unique<SyntheticQueue>(root);
        const std::string group = session->addGroup('a', {{"A000", true}, {"A001", true}, {"A002", false}});
        auto library = std::make_shared<FakeAlbumProvider>(kQueueContext);
        for (const char* id : {"A000", "A001", "A002"}) library->addSource(sourceOf(id));
        const auto handle = AlbumWorkflow(session->queue, session->service, library)
                                .prepare({group}, AlbumDestination::newAlbum("Review"));

        for (const Action& action : actions) {
            library->createFailsBeforeReserve = action.step == Step::sendFailingBeforeReserve;
            library->createRefusedReadOnly = action.step == Step::sendRefusedReadOnly ||
                                             action.step == Step::sendRefusedUnrecorded;
            library->createPassesDeadline = action.step == Step::sendPastDeadline ||
                                            action.step == Step::sendReservedPastDeadline;
            library->reserveBeforeDeadline = action.step == Step::sendReservedPastDeadline;
            library->before = nullptr;
            session->queue->beforeCommit = nullptr;
            if (action.step == Step::sendFailingAdd) {
                library->before = [](const std::string& call) {
                    if (call == "addAssets") throw std::runtime_error("library gone");
                };
            }
            if (action.step == Step::sendStoppedAfterCreation) {
                library->before = [&, created = false](const std::string& call) mutable {
                    created = created || call == "createAlbum";
                    if (!created || call != "currentSource") return;
                    session->queue->beforeCommit = [] { throw std::runtime_error("stopped"); };
                    throw std::runtime_error("stopped");
                };
            }
            if (action.step == Step::sendRefusedUnrecorded) {
                library->before = [&](const std::string& call) {
                    if (call == "refuseReadOnly")
                        session->queue->beforeCommit = [] { throw std::runtime_error("disk full"); };
                };
            }
            if (action.step == Step::sendUnrecorded) {
                library->before = [&](const std::string& call) {
                    if (call == "createAlbum")
                        session->queue->beforeCommit = [] { throw std::runtime_error("disk full"); };
                };
            }
            switch (action.step) {
                case Step::commitPending: library->commitPendingChange(); continue;
                case Step::dropPending: library->dropPendingChange(); continue;
                case Step::deleteAlbum:
                    ASSERT_EQ(library->titles().size(), 1u);
                    library->deleteAlbum(library->titles().begin()->first);
                    continue;
                case Step::restart: session = std::make_unique<SyntheticQueue>(root); continue;
                default: break;
            }
            AlbumWorkflow workflow(session->queue, session->service, library);
            if (action.outcome) {
                EXPECT_EQ(failureOf<Error>([&] { workflow.execute(handle); }), *action.outcome);
            } else {
                EXPECT_EQ(workflow.execute(handle), (AlbumExecutionResult{2, false}));
            }
            EXPECT_EQ(library->repeatedCreations(), 0u) << "createAlbum asked while an earlier album may exist";
        }
        session->queue->beforeCommit = nullptr;
        EXPECT_EQ(library->titles().size(), albums);
        EXPECT_FALSE(library->changePending());
        for (const auto& [album, title] : library->titles()) {
            EXPECT_EQ(library->members(album), (std::set<std::string>{"A000", "A001"}));
        }
    }
}

}  // namespace
}  // namespace lumasift::testing
