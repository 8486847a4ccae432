/*
 * Drives AlbumPickerModel step by step through a scripted provider and a main executor that runs
 * only when drained. A provider call blocks its worker until the test releases it; the result is
 * then posted to the main executor and reaches the model at the next drain. Tests can therefore
 * change the selection, cancel or drop the picker between two chosen calls of a load or a
 * preparation. Two counters record selection changes and general notifications, and the selection
 * revision shows whether work already under way has become stale.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/concurrency/WorkerPool.h"
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"
#include "tests/support/FailureOf.h"
#include "tests/support/WatchedExecutor.h"

namespace lumasift {
namespace {

using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::WorkerPool;
using lumasift::testing::failureOf;
using lumasift::testing::WatchedExecutor;

// A selection provider whose every call waits until the test releases it, then answers from the script
// as it is at that moment. A cancelled call fails with CancellationError unless the script says the
// provider ignores cancellation.
class FakeSelectionProvider final : public AlbumSelectionProvider {
public:
    struct Script {
        AlbumLibraryBinding binding;
        AlbumEnvironment environment;
        std::vector<AlbumPickerCollection> albums;
        // Separate from `albums`, so an album can be listed by a load and then be gone or changed
        // when it is looked up on its own.
        std::map<std::string, AlbumCollection> collections;  // what collection(id:) finds
        bool collectionsFail = false;
        // Read once, when a call starts to wait; changing it later does not affect a call already
        // pending.
        bool honourCancellation = true;
    };

    // Runs the change under the mutex, so the change must not call back into this provider: the
    // mutex is not recursive and the call would deadlock.
    void edit(const std::function<void(Script&)>& change) {
        std::lock_guard lock(mutex_);
        change(script_);
    }
    // Waits until a call is pending; its name.
    std::string waitForCall() {
        // Only looks: the call stays pending until release() or open(). The time limit turns a
        // model that never calls into a failed test instead of a hang.
        std::unique_lock lock(mutex_);
        if (!changed_.wait_for(lock, std::chrono::seconds(10), [&] { return !pending_.empty(); })) {
            throw std::runtime_error("the provider was not called");
        }
        return pending_.front()->name;
    }
    // Releases the oldest (or the newest) pending call; its name.
    std::string release(bool newest = false) {
        std::lock_guard lock(mutex_);
        if (pending_.empty()) throw std::runtime_error("no pending call");
        // A copy of the pointer, not a reference into the deque, because the erase below moves or
        // destroys the elements while the name is still needed.
        auto call = newest ? pending_.back() : pending_.front();
        // A released call is taken out here, since the waiting thread removes its entry only when
        // it was cancelled.
        std::erase(pending_, call);
        call->released = true;
        changed_.notify_all();
        return call->name;
    }
    // From now on every call answers at once.
    void open() {
        std::lock_guard lock(mutex_);
        // Lasting, unlike release(): later calls skip the queue altogether, so waitForCall() would
        // find nothing from then on.
        open_ = true;
        for (auto& call : pending_) call->released = true;
        pending_.clear();
        changed_.notify_all();
    }
    // Counts calls that gave up waiting because of a cancellation; one that ignored it and was
    // released later is not included.
    int cancelledCalls() {
        std::lock_guard lock(mutex_);
        return cancelled_;
    }

    AlbumLibraryBinding currentBinding(concurrency::CancellationToken token) override {
        return answer("currentBinding", token, [](const Script& s) { return s.binding; });
    }
    AlbumEnvironment environment(concurrency::CancellationToken token) override {
        return answer("environment", token, [](const Script& s) { return s.environment; });
    }
    std::vector<AlbumPickerCollection> collections(concurrency::CancellationToken token) override {
        return answer("collections", token, [](const Script& s) {
            if (s.collectionsFail) throw std::runtime_error("the library refused the album list");
            return s.albums;
        });
    }
    std::optional<AlbumCollection> collection(const std::string& id, concurrency::CancellationToken token) override {
        // The identifier is part of the call's name, so a lookup of "b" is reported as "collection
        // b". Capturing it by reference is fine because answer() runs the lambda before it
        // returns.
        return answer("collection " + id, token, [&id](const Script& s) -> std::optional<AlbumCollection> {
            auto found = s.collections.find(id);
            if (found == s.collections.end()) return std::nullopt;
            return found->second;
        });
    }
    // This and the next three calls throw, so a picker that read assets or changed the library
    // would get an exception instead of an answer.
    NativeAssetSource currentSource(const NativeAssetSource&, concurrency::CancellationToken) override {
        throw std::logic_error("not a picker call");
    }
    std::set<std::string> assetIDs(const std::string&, concurrency::CancellationToken) override {
        throw std::logic_error("not a picker call");
    }
    void createAlbum(const std::string&, const ReserveIdentity&, concurrency::CancellationToken) override {
        throw std::logic_error("not a picker call");
    }
    void addAssets(const std::vector<std::string>&, const std::string&, concurrency::CancellationToken) override {
        throw std::logic_error("not a picker call");
    }

private:
    // Shared by the deque and the waiting thread: the entry can leave the deque while the waiter
    // still has to read its flag.
    struct Call {
        std::string name;
        bool released = false;
    };

    template <typename Read>
    std::invoke_result_t<Read&, const Script&> answer(std::string name, concurrency::CancellationToken token, Read read) {
        std::unique_lock lock(mutex_);
        if (!open_) {
            auto call = std::make_shared<Call>(Call{std::move(name)});
            pending_.push_back(call);
            changed_.notify_all();
            if (script_.honourCancellation) {
                // Returns on a stop request as well, even with the call unreleased, which is why
                // the flag is tested again below.
                changed_.wait(lock, token, [&] { return call->released; });
            } else {
                changed_.wait(lock, [&] { return call->released; });
            }
            // The flag decides, not the token: a call that was released before its thread woke
            // still answers, even if a cancellation came as well.
            if (!call->released) {
                std::erase(pending_, call);
                ++cancelled_;
                throw CancellationError();
            }
        }
        // Still under the mutex, so an edit() cannot change the script halfway through an answer.
        return read(script_);
    }

    std::mutex mutex_;
    // The _any variant is needed for the wait that takes a token. It serves both the test waiting
    // for a call and the calls waiting for release, hence notify_all throughout.
    std::condition_variable_any changed_;
    std::deque<std::shared_ptr<Call>> pending_;
    Script script_;
    bool open_ = false;
    int cancelled_ = 0;
};

AlbumPickerCollection pickerAlbum(std::string id, std::string title, bool isUserAlbum = true, bool canAdd = true) {
    return {{std::move(id), isUserAlbum, canAdd}, std::move(title)};
}

// One check of the library. The binding is read on both sides of the environment, so a move in
// between can be noticed.
const std::vector<std::string> kCheck = {"currentBinding", "environment", "currentBinding"};

class AlbumPickerModelTest : public ::testing::Test {
protected:
    // Starts from a library in which every check passes: the script's binding equals the expected
    // one and the environment names the same "library-A". Tests then break one thing at a time.
    void SetUp() override {
        authority = LiveSessionAuthority::create();
        lease = authority->activate(authority->generation());
        binding = AlbumLibraryBinding::make("library-A", lease);
        fake->edit([&](auto& s) {
            s.binding = binding;
            s.environment = {"library-A", AlbumPermission::authorized, true};
            s.albums = {pickerAlbum("a", "Alps"), pickerAlbum("b", "Beach")};
            s.collections = {{"a", {"a", true, true}}, {"b", {"b", true, true}}};
        });
        model = AlbumPickerModel::create(fake, binding, TaskContext(main, pool));
        // Both callbacks are attached after creation, so the counters start at zero whatever
        // creating the model does.
        model->setOnSelectionChanged([this] { ++selectionCalls; });
        subscription = model->changed().subscribe([this] { ++notifications; });
    }
    // Opening the provider comes first, since a worker still blocked in a call would otherwise not
    // come back for the shutdown. Draining comes last, to run what the workers posted on their way
    // out.
    void TearDown() override {
        fake->open();
        pool.shutdown();
        main.drain();
    }

    // Answers the next provider call and runs the main thread until its result was taken in.
    std::string step(bool newest = false) {
        fake->waitForCall();
        // Counted before the release: the worker may post at once, and a count taken afterwards
        // could already include that post and wait for one more.
        const auto before = main.posts();
        std::string name = fake->release(newest);
        EXPECT_TRUE(main.waitForPosts(before + 1));
        main.drain();
        return name;
    }
    // Steps until the model says the load is over and returns the calls in order. With no load
    // running it returns an empty list at once.
    std::vector<std::string> finishLoad() {
        std::vector<std::string> calls;
        while (model->isLoading()) calls.push_back(step());
        return calls;
    }
    // Steps the provider until the task is done, however many calls that takes; a task that is
    // already done needs none.
    template <typename T>
    T finish(MainTask<T>& task) {
        while (!task.done()) step();
        return task.get();
    }
    template <typename T>
    AlbumWorkflowError failureOfTask(MainTask<T>& task) {
        while (!task.done()) step();
        return failureOf<AlbumWorkflowError>([&] { task.get(); });
    }
    std::vector<std::string> titles() const {
        std::vector<std::string> out;
        for (const auto& choice : model->choices()) out.push_back(choice.title);
        return out;
    }

    // Members are destroyed in reverse order, so the subscription and the model go before the pool
    // and the executor they run on.
    WatchedExecutor main;
    // Two workers, because a cancelled load can stay blocked in the provider while the next one
    // makes its call; with one, the second call could not start.
    WorkerPool pool{2, "test-picker"};
    std::shared_ptr<LiveSessionAuthority> authority;
    LiveSessionLease lease;
    AlbumLibraryBinding binding;
    std::shared_ptr<FakeSelectionProvider> fake = std::make_shared<FakeSelectionProvider>();
    std::shared_ptr<AlbumPickerModel> model;
    ChangeSignal::Subscription subscription;
    int selectionCalls = 0;
    int notifications = 0;
};

TEST_F(AlbumPickerModelTest, LoadChecksTheLibraryAroundTheListAndPublishesIt) {
    fake->edit([](auto& s) {
        s.albums = {pickerAlbum("b2", "Trip"), pickerAlbum("a1", "Trip"), pickerAlbum("c3", " Trip "),
                    pickerAlbum("smart", "All", false, true)};
    });
    EXPECT_EQ(model->target(), ReviewAlbumTarget::newReviewAlbum);
    EXPECT_EQ(model->newTitle(), "Lumasift Review");
    const std::string initial = model->selectionRevision();
    EXPECT_TRUE(model->loadChoices());
    EXPECT_TRUE(model->isLoading());
    // Starting a load already counts as a selection change and renews the revision; its success
    // adds neither, as checked after finishLoad().
    EXPECT_EQ(selectionCalls, 1);
    const std::string loading = model->selectionRevision();
    EXPECT_NE(loading, initial);

    // A second load while one is running is refused and leaves the revision and the counter alone.
    EXPECT_FALSE(model->loadChoices());
    EXPECT_EQ(model->selectionRevision(), loading);
    EXPECT_EQ(selectionCalls, 1);

    // Seven calls in all: three for the check, one for the list, three for the check again, so a
    // library that changed while the list was read is noticed.
    std::vector<std::string> expected = kCheck;
    expected.push_back("collections");
    expected.insert(expected.end(), kCheck.begin(), kCheck.end());
    EXPECT_EQ(finishLoad(), expected);
    EXPECT_EQ(titles(), (std::vector<std::string>{"Trip", "Trip (2)", "Trip (3)"}));
    EXPECT_FALSE(model->message());
    EXPECT_EQ(selectionCalls, 1);
    EXPECT_EQ(model->selectionRevision(), loading);
    EXPECT_GE(notifications, 2);

    fake->edit([](auto& s) {
        // One album fails on isUserAlbum and the other on canAdd. A list with nothing usable is a
        // successful load with its own message, not a failure.
        s.albums = {pickerAlbum("smart", "All", false, true), pickerAlbum("shared", "Shared", true, false)};
    });
    EXPECT_TRUE(model->loadChoices());
    finishLoad();
    EXPECT_TRUE(model->choices().empty());
    EXPECT_EQ(model->message(), std::string(kAlbumPickerEmptyMessage));
}

TEST_F(AlbumPickerModelTest, ReloadKeepsChoiceIdsAndTheSelectionOfAListedAlbum) {
    model->loadChoices();
    finishLoad();
    ASSERT_EQ(titles(), (std::vector<std::string>{"Alps", "Beach"}));
    const std::string alps = model->choices()[0].id;
    const std::string beach = model->choices()[1].id;
    EXPECT_TRUE(model->selectChoice(beach));
    EXPECT_EQ(model->target(), ReviewAlbumTarget::existingReviewAlbum);
    EXPECT_TRUE(model->isReady());
    // One for the load's start and one for the selection.
    EXPECT_EQ(selectionCalls, 2);

    // Beach disappeared: its selection goes without a selection change of its own.
    fake->edit([](auto& s) { s.albums = {pickerAlbum("c", "Cliffs"), pickerAlbum("a", "Alps")}; });
    model->loadChoices();
    finishLoad();
    EXPECT_EQ(titles(), (std::vector<std::string>{"Alps", "Cliffs"}));
    EXPECT_EQ(model->choices()[0].id, alps);
    EXPECT_FALSE(model->selectedChoice());
    // Only the start of the reload is added to the 2 from before; dropping Beach adds nothing.
    EXPECT_EQ(selectionCalls, 3);
    // The target does not fall back to a new album when its choice disappears, so the picker is
    // not ready until something is chosen again.
    EXPECT_EQ(model->target(), ReviewAlbumTarget::existingReviewAlbum);
    EXPECT_FALSE(model->isReady());

    EXPECT_TRUE(model->selectChoice(alps));
    model->loadChoices();
    finishLoad();
    // The selection is held as a choice id, so it survives the reload only because the same album
    // gets the same id again.
    EXPECT_EQ(model->selectedChoice(), alps);
}

TEST_F(AlbumPickerModelTest, EveryChangeOfTheSelectionRenewsTheRevisionOnceAndEqualValuesNothing) {
    auto revision = model->selectionRevision();
    // The title and the target set here are the ones the model starts with, so nothing may be
    // renewed or notified.
    model->setNewTitle("Lumasift Review");
    model->setTarget(ReviewAlbumTarget::newReviewAlbum);
    EXPECT_EQ(selectionCalls, 0);
    EXPECT_EQ(model->selectionRevision(), revision);
    EXPECT_EQ(notifications, 0);

    struct Case {
        const char* change;
        std::function<void()> apply;
    };
    // The cases run in order on one model, each compared with the revision the previous one left.
    // An unknown choice and a cancel with no load running count as changes too.
    std::vector<Case> cases = {
        {"title", [&] { model->setNewTitle("Holiday"); }},
        {"target", [&] { model->setTarget(ReviewAlbumTarget::existingReviewAlbum); }},
        {"unknown choice", [&] { EXPECT_FALSE(model->selectChoice("not-listed")); }},
        {"cancel", [&] { model->cancelLoad(); }},
    };
    for (const auto& c : cases) {
        const int calls = selectionCalls;
        c.apply();
        EXPECT_EQ(selectionCalls, calls + 1) << c.change;
        EXPECT_NE(model->selectionRevision(), revision) << c.change;
        revision = model->selectionRevision();
    }
    EXPECT_EQ(model->target(), ReviewAlbumTarget::existingReviewAlbum);  // an unknown choice keeps it

    model->setTarget(ReviewAlbumTarget::newReviewAlbum);
    // Readiness looks at the trimmed title: blanks alone are not enough, while padding around a
    // word is accepted.
    model->setNewTitle(" \t ");
    EXPECT_FALSE(model->isReady());
    model->setNewTitle(" Trip ");
    EXPECT_TRUE(model->isReady());
}

TEST_F(AlbumPickerModelTest, EveryLoadFailureClearsThePickerWithTheFailureMessage) {
    // Same library and same lease, only the authorization revision differs: a binding has to match
    // as a whole, not just in its library.
    AlbumLibraryBinding otherRevision = binding;
    otherRevision.authorizationRevision = "app-observation-999";
    struct Case {
        const char* fault;
        std::function<void(FakeSelectionProvider::Script&)> apply;
    };
    std::vector<Case> cases = {
        {"binding moved", [&](auto& s) { s.binding = otherRevision; }},
        {"unavailable", [](auto& s) { s.environment.available = false; }},
        {"other library", [](auto& s) { s.environment.context = "library-B"; }},
        {"limited permission", [](auto& s) { s.environment.permission = AlbumPermission::limited; }},
        {"provider error", [](auto& s) { s.collectionsFail = true; }},
        {"repeated album", [](auto& s) { s.albums.push_back(pickerAlbum("a", "Again", false, false)); }},
        {"1001 albums",
         [](auto& s) {
             // Alps and Beach are already in the list, so this adds 999 albums and ends at 1001,
             // one above the limit of 1000.
             for (int i = 0; s.albums.size() < 1001; ++i) s.albums.push_back(pickerAlbum("x" + std::to_string(i), "X"));
         }},
    };
    for (const auto& c : cases) {
        FakeSelectionProvider::Script good;
        // Saves the working script and restores it at the end of the round, so the faults do not
        // add up.
        fake->edit([&](auto& s) { good = s; });
        model->loadChoices();
        finishLoad();
        // A good load and a selection come first; without them, the checks that the failure
        // cleared both would pass on an empty picker.
        ASSERT_TRUE(model->selectChoice(model->choices().at(0).id)) << c.fault;
        const int calls = selectionCalls;
        const auto revision = model->selectionRevision();

        fake->edit(c.apply);
        EXPECT_TRUE(model->loadChoices());
        finishLoad();
        EXPECT_TRUE(model->choices().empty()) << c.fault;
        EXPECT_FALSE(model->selectedChoice()) << c.fault;
        EXPECT_EQ(model->message(), std::string(kAlbumPickerFailedMessage)) << c.fault;
        EXPECT_EQ(selectionCalls, calls + 2) << c.fault;  // the start and the failure
        EXPECT_NE(model->selectionRevision(), revision) << c.fault;
        fake->edit([&](auto& s) { s = good; });
    }

    // The expected binding no longer validates: the load fails before asking the provider.
    authority->invalidate(LiveSessionInvalidation::authorizationChanged);
    // True means the load was accepted, not that it is running: here it has already failed by the
    // time the call returns.
    EXPECT_TRUE(model->loadChoices());
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->message(), std::string(kAlbumPickerFailedMessage));
    EXPECT_TRUE(model->loadChoices()) << "a failed load leaves no running task behind";
}

// A load whose generation moved leaves everything as the cancel left it, whether it then succeeds (the
// empty list would show its message) or fails (the failure would clear the choices).
TEST_F(AlbumPickerModelTest, ACancelledLoadAppliesNothingWhetherItSucceedsOrFails) {
    for (bool succeeds : {true, false}) {
        SCOPED_TRACE(succeeds ? "succeeds" : "fails");
        fake->edit([](auto& s) { s.albums = {pickerAlbum("a", "Alps")}; });
        model->loadChoices();
        finishLoad();
        ASSERT_EQ(titles(), (std::vector<std::string>{"Alps"}));

        // When the load is to succeed, the provider ignores the cancellation and still delivers
        // its empty list; otherwise the cancelled call throws.
        fake->edit([&](auto& s) {
            s.albums = {};
            s.honourCancellation = !succeeds;
        });
        model->loadChoices();
        // Six of the load's seven calls are answered, so the list has been read and only the final
        // binding check is open when the cancel comes.
        for (int i = 0; i < 6; ++i) step();
        EXPECT_EQ(fake->waitForCall(), "currentBinding");  // the load's last call
        // Taken before the cancel, because a provider that honours it makes the worker finish and
        // post without any release.
        const auto before = main.posts();
        model->cancelLoad();
        EXPECT_FALSE(model->isLoading());
        // Only the call that ignores cancellation needs releasing; the other one is woken by the
        // cancel itself.
        if (succeeds) fake->release();
        ASSERT_TRUE(main.waitForPosts(before + 1));
        main.drain();
        EXPECT_EQ(titles(), (std::vector<std::string>{"Alps"}));
        EXPECT_FALSE(model->message());
        EXPECT_FALSE(model->isLoading());
        EXPECT_EQ(fake->cancelledCalls(), succeeds ? 0 : 1);
        fake->edit([](auto& s) { s.honourCancellation = true; });
    }
}

TEST_F(AlbumPickerModelTest, WaitingForCancelledLoadsResetsAndWaitsForEveryLoad) {
    model->loadChoices();
    finishLoad();
    model->selectChoice(model->choices().at(0).id);

    // Cancelled calls stay in the provider until released, so the test can hold loads open after
    // their cancellation.
    fake->edit([](auto& s) { s.honourCancellation = false; });
    EXPECT_TRUE(model->loadChoices());
    // Makes sure the first load is inside the provider before it is cancelled, so that there is
    // something left to wait for.
    fake->waitForCall();
    model->cancelLoad();
    EXPECT_TRUE(model->loadChoices()) << "a new load starts at once after a cancel";
    const int calls = selectionCalls;
    // Cancels the running load and resets the picker within the call itself; only the returned
    // task waits. The target is kept, and the reset counts as one selection change.
    auto wait = model->waitForCancelledLoads();
    EXPECT_TRUE(model->choices().empty());
    EXPECT_FALSE(model->selectedChoice());
    EXPECT_FALSE(model->isLoading());
    EXPECT_EQ(model->target(), ReviewAlbumTarget::existingReviewAlbum);
    EXPECT_EQ(selectionCalls, calls + 1);

    main.drain();
    EXPECT_FALSE(wait.done()) << "both loads are still in the provider";
    step(true);
    EXPECT_FALSE(wait.done()) << "the load cancelled first is still in the provider";
    step();
    EXPECT_TRUE(wait.done());
    EXPECT_NO_THROW(wait.get());
    EXPECT_TRUE(model->choices().empty());
    EXPECT_FALSE(model->message());
}

TEST_F(AlbumPickerModelTest, PreparesTheDestinationOfTheChoiceAsItIsAtTheCall) {
    // The padding reaches the destination unchanged: trimming decides whether a title is blank,
    // not what the album is called.
    model->setNewTitle(" Trip ");
    auto fresh = model->prepareDestination();
    EXPECT_EQ(finish(fresh), AlbumDestination::newAlbum(" Trip "));

    model->setNewTitle("   ");
    // The refusal comes out of the task's get(), not out of the call that starts the preparation.
    auto blank = model->prepareDestination();
    EXPECT_EQ(failureOfTask(blank), AlbumWorkflowError::invalid);

    model->loadChoices();
    finishLoad();
    ASSERT_TRUE(model->selectChoice(model->choices().at(1).id));
    auto existing = model->prepareDestination();
    // The destination carries the album's identifier "b", not the picker's choice id.
    EXPECT_EQ(finish(existing), AlbumDestination::existing("b"));

    struct Case {
        const char* fault;
        std::function<void(FakeSelectionProvider::Script&)> apply;
        AlbumWorkflowError error;
    };
    // The album faults touch `collections`, not the list already loaded, so the lookup made by the
    // preparation decides. The identifier in the answer is compared as well: an entry found under
    // "b" that calls itself "a" is refused.
    std::vector<Case> cases = {
        {"deleted since the load", [](auto& s) { s.collections.erase("b"); }, AlbumWorkflowError::collectionUnavailable},
        {"another album answers", [](auto& s) { s.collections["b"].id = "a"; }, AlbumWorkflowError::collectionUnavailable},
        {"read-only", [](auto& s) { s.collections["b"].canAdd = false; }, AlbumWorkflowError::collectionReadOnly},
        {"not a user album", [](auto& s) { s.collections["b"].isUserAlbum = false; },
         AlbumWorkflowError::collectionReadOnly},
        {"limited permission", [](auto& s) { s.environment.permission = AlbumPermission::limited; },
         AlbumWorkflowError::permissionRequired},
    };
    for (const auto& c : cases) {
        FakeSelectionProvider::Script good;
        fake->edit([&](auto& s) { good = s; });
        fake->edit(c.apply);
        // Unlike a failed load, a failed preparation leaves choices, selection and revision as
        // they were, which also lets every case reuse the selection made above.
        const auto revision = model->selectionRevision();
        const auto choices = model->choices();
        const int calls = selectionCalls;
        auto failed = model->prepareDestination();
        EXPECT_EQ(failureOfTask(failed), c.error) << c.fault;
        EXPECT_EQ(model->selectionRevision(), revision) << c.fault;
        EXPECT_EQ(model->choices(), choices) << c.fault;
        EXPECT_EQ(selectionCalls, calls) << c.fault;
        fake->edit([&](auto& s) { s = good; });
    }
}

TEST_F(AlbumPickerModelTest, AChangeOfTheSelectionWhilePreparingMakesThePrepareStale) {
    struct Case {
        const char* change;
        std::function<void()> apply;
    };
    // Each of these renews the selection revision, and that alone makes the preparation stale,
    // even where the choice it would use is still the same.
    std::vector<Case> cases = {
        {"title", [&] { model->setNewTitle("Other"); }},
        {"selection", [&] { model->selectChoice("not-listed"); }},
        {"reload", [&] { model->loadChoices(); }},
    };
    for (const auto& c : cases) {
        auto prepare = model->prepareDestination();
        // Answers one call first, so the change falls in the middle of the preparation, after it
        // took up the selection and before it can finish.
        step();
        c.apply();
        EXPECT_EQ(failureOfTask(prepare), AlbumWorkflowError::staleQueue) << c.change;
        // The reload case leaves a load running, and its calls would mix with those of a later
        // preparation. For the other cases this returns at once.
        finishLoad();
    }
}

TEST_F(AlbumPickerModelTest, DroppingThePickerCancelsItsLoad) {
    model->loadChoices();
    fake->waitForCall();
    // Taken before the picker is dropped, since the cancelled call may post right away.
    const auto before = main.posts();
    // The running load must not keep the picker alive: if it did, giving up this pointer would not
    // cancel anything and the wait below would fail.
    model.reset();
    ASSERT_TRUE(main.waitForPosts(before + 1));
    main.drain();
    EXPECT_EQ(fake->cancelledCalls(), 1);
}

// Creation checks the binding at once: the error is thrown by create() itself, with the executor
// never drained and no provider call released.
TEST(AlbumPickerModel, NoPickerForAnExpectedBindingThatDoesNotValidate) {
    concurrency::ManualMainExecutor main;
    auto fake = std::make_shared<FakeSelectionProvider>();
    auto authority = LiveSessionAuthority::create();
    // The binding is made while its lease is still good; the authority changes state only
    // afterwards, so what is tested is the check in create(), not the one in make().
    auto binding = AlbumLibraryBinding::make("library-A", authority->activate(authority->generation()));
    authority->markNeedsRevalidation();
    EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { AlbumPickerModel::create(fake, binding, TaskContext(main)); }),
              AlbumWorkflowError::sessionNeedsRevalidation);
    EXPECT_EQ(
        failureOf<AlbumWorkflowError>([&] {
            // Built field by field instead of through make(), so that create() is the one to
            // refuse it.
            AlbumPickerModel::create(fake, AlbumLibraryBinding{"", "app-observation-1", std::nullopt}, TaskContext(main));
        }),
        AlbumWorkflowError::libraryContextUnverified);
}

}  // namespace
}  // namespace lumasift
