// A send stopped anywhere (the process killed at a write of the queue or of the library, or the library's
// outcome lost) and finished by a later session with other catalog tokens: one album holding exactly the
// selection, nothing added twice, and one operation (or, where the album was on record but not in the library,
// the way on's second). The first session runs in a child process that is killed
// with SIGKILL at the chosen point; the library lives in a file both processes share.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/Identifiers.h"
#include "tests/storecore_album/WorkflowFixture.h"
#include "tests/storecore_saved_review/StoreFolderFixture.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

using Phase = AlbumOperationPhase;

// Albums kept in one file, one line per album: identifier, title and the comma-separated assets. Every
// change replaces the file by a rename, so a killed process leaves either the old or the new library.
class FileLibrary final : public AlbumExecutionProvider {
public:
    explicit FileLibrary(std::filesystem::path file) : file_(std::move(file)) {}

    // Where the library kills the process ("create: before commit", …) or loses the outcome of a change
    // that it committed ("create: lost", "add: lost").
    std::string fault;
    std::vector<std::vector<std::string>> batches;

    struct Album {
        std::string title;
        std::set<std::string> assets;
    };
    std::map<std::string, Album> albums() const {
        std::map<std::string, Album> out;
        std::ifstream in(file_);
        std::string line;
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string id, title, assets;
            std::getline(fields, id, '\t');
            std::getline(fields, title, '\t');
            std::getline(fields, assets, '\t');
            Album& album = out[id];
            album.title = title;
            std::istringstream list(assets);
            for (std::string asset; std::getline(list, asset, ',');) {
                if (!asset.empty()) album.assets.insert(asset);
            }
        }
        return out;
    }

    AlbumEnvironment environment(concurrency::CancellationToken) override {
        return {kQueueContext, AlbumPermission::authorized, true};
    }
    NativeAssetSource currentSource(const NativeAssetSource& recorded, concurrency::CancellationToken) override {
        return sourceOf(recorded.nativeID);
    }
    std::optional<AlbumCollection> collection(const std::string& id, concurrency::CancellationToken) override {
        if (!albums().contains(id)) return std::nullopt;
        return AlbumCollection{id, true, true};
    }
    std::set<std::string> assetIDs(const std::string& id, concurrency::CancellationToken) override {
        const auto all = albums();
        auto found = all.find(id);
        if (found == all.end()) fail(AlbumWorkflowError::collectionUnavailable);
        return found->second.assets;
    }
    void createAlbum(const std::string& title, const ReserveIdentity& reserve, concurrency::CancellationToken) override {
        const std::string id = "album-" + newUuid();
        reserve(id);
        killAt("create: before commit");
        auto all = albums();
        all[id].title = title;
        write(all);
        killAt("create: after commit");
        if (fault == "create: lost") fail(AlbumWorkflowError::completionUncertain);
    }
    void addAssets(const std::vector<std::string>& ids, const std::string& album,
                   concurrency::CancellationToken) override {
        batches.push_back(ids);
        killAt("add: before commit");
        auto all = albums();
        all.at(album).assets.insert(ids.begin(), ids.end());
        write(all);
        killAt("add: after commit");
        if (fault == "add: lost") fail(AlbumWorkflowError::completionUncertain);
    }

private:
    void killAt(const std::string& point) const {
        if (fault == point) ::raise(SIGKILL);
    }
    void write(const std::map<std::string, Album>& all) const {
        const std::filesystem::path partial = file_.string() + ".partial";
        {
            std::ofstream out(partial, std::ios::trunc);
            for (const auto& [id, album] : all) {
                out << id << '\t' << album.title << '\t';
                for (const std::string& asset : album.assets) out << asset << ',';
                out << '\n';
            }
        }
        std::filesystem::rename(partial, file_);
    }

    std::filesystem::path file_;
};

const std::vector<QueuedMember> kMembers = {{"A000", true}, {"A001", true}, {"A002", false}};
const std::set<std::string> kSelected = {"A000", "A001"};

// Runs body in a child process and waits (bounded) for it; the child's exit status or its signal.
int inChild(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 0;
        try {
            body();
        } catch (...) {
            code = 3;
        }
        ::_exit(code);
    }
    if (child < 0) throw std::runtime_error("fork");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    int status = 0;
    while (::waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            ADD_FAILURE() << "the first session did not end";
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

class AlbumRestartTest : public StoreFolderFixture {
protected:
    // A session of the application over the shared data root, with its own catalog tokens.
    struct Session {
        Session(const std::filesystem::path& root, const std::string& salt) : queue(root) { queue.tokenSalt = salt; }
        SyntheticQueue queue;
    };

    std::filesystem::path libraryFile() const { return root_ / "library.txt"; }

    // The first session: select, prepare and send, stopped as `fault` and `queueKill` say (the n-th queue
    // write killed before ("commit") or after ("barrier") it lands; 0 for none).
    int firstSession(const std::string& fault, const char* queueKill, int nth) {
        return inChild([&] {
            Session one(root_, "session one");
            const std::string group = one.queue.addGroup('a', kMembers);
            auto library = std::make_shared<FileLibrary>(libraryFile());
            library->fault = fault;
            AlbumWorkflow wf(one.queue.queue, one.queue.service, library);
            const auto handle = wf.prepare({group}, AlbumDestination::newAlbum("Lumasift Review"));
            int writes = 0;
            const auto kill = [&writes, nth] {
                if (++writes == nth) ::raise(SIGKILL);
            };
            if (std::string(queueKill) == "commit") one.queue.queue->beforeCommit = kill;
            if (std::string(queueKill) == "barrier") one.queue.queue->beforeDurabilityBarrier = kill;
            wf.execute(handle);
        });
    }

    // The next session selects the same members under its own tokens, prepares and sends (reconciles). A send
    // stopped once the album's identifier was on record, before the library held the album, is one whose album
    // may still stand (as after a commit whose outcome was not known): it is not made again (`notMadeAgain`),
    // and the way on, the selection prepared for a new album with another title and sent, makes the one album.
    void secondSession(const std::string& trace, bool notMadeAgain = false) {
        SCOPED_TRACE(trace);
        Session two(root_, "session two");
        const std::string group = two.queue.addGroup('a', kMembers);
        auto library = std::make_shared<FileLibrary>(libraryFile());
        const auto before = library->albums();
        AlbumWorkflow wf(two.queue.queue, two.queue.service, library);
        std::string title = "Lumasift Review";
        auto handle = wf.prepare({group}, AlbumDestination::newAlbum(title));
        if (notMadeAgain) {
            EXPECT_EQ(failureOf<AlbumWorkflowError>([&] { wf.execute(handle); }),
                      AlbumWorkflowError::collectionUnavailable);
            EXPECT_TRUE(library->albums().empty()) << "not made again";
            title = "Lumasift Review, sent again";
            handle = wf.prepare({group}, AlbumDestination::newAlbum(title));
        }
        const AlbumExecutionResult result = wf.execute(handle);
        EXPECT_EQ(result.selectedCount, 2);

        const auto after = library->albums();
        ASSERT_EQ(after.size(), 1u) << "one album";
        EXPECT_EQ(after.begin()->second.title, title);
        EXPECT_EQ(after.begin()->second.assets, kSelected);
        // Nothing the album already held was added again.
        auto held = before.find(after.begin()->first);
        for (const auto& batch : library->batches) {
            for (const std::string& asset : batch) {
                EXPECT_FALSE(held != before.end() && held->second.assets.contains(asset)) << asset << " re-added";
            }
        }
        const AlbumQueueState state = two.queue.queue->mutate([](AlbumQueueState& s, const Bytes&) { return s; });
        ASSERT_EQ(state.operations.size(), notMadeAgain ? 2u : 1u) << "one operation, and the way on's";
        EXPECT_EQ(state.operations.back().id, handle.id);
        EXPECT_EQ(state.operations.back().phase, Phase::completed);
        ASSERT_EQ(state.groups.size(), 1u);
        EXPECT_EQ(state.groups[0].id, group);
        EXPECT_EQ(state.groups[0].members[0].assetToken, sha256DigestHex("session twoassetA000"))
            << "the tokens are this session's";
    }
};

TEST_F(AlbumRestartTest, TheSameSelectionIsTheSameGroupAndOperationInTheNextSession) {
    Session one(root_, "session one");
    const std::string group = one.queue.addGroup('a', kMembers);
    auto library = std::make_shared<FileLibrary>(libraryFile());
    const auto handle =
        AlbumWorkflow(one.queue.queue, one.queue.service, library).prepare({group}, AlbumDestination::newAlbum("R"));

    Session two(root_, "session two");
    EXPECT_EQ(two.queue.addGroup('a', kMembers), group);
    EXPECT_EQ(AlbumWorkflow(two.queue.queue, two.queue.service, library).prepare({group}, AlbumDestination::newAlbum("R")),
              handle);
    // Another selection is another group, and its operation another one.
    const std::string other = two.queue.addGroup('a', {{"A000", true}, {"A001", false}, {"A002", false}});
    EXPECT_NE(other, group);
    EXPECT_NE(AlbumWorkflow(two.queue.queue, two.queue.service, library).prepare({other}, AlbumDestination::newAlbum("R")),
              handle);
}

// The library commits, the outcome is lost, the application restarts: reconciling makes no second album.
TEST_F(AlbumRestartTest, AnUncertainOutcomeIsReconciledAfterARestart) {
    for (const char* fault : {"create: lost", "add: lost"}) {
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        EXPECT_EQ(firstSession(fault, "", 0), 3) << fault << ": the first send fails (completionUncertain)";
        secondSession(fault);
    }
}

TEST_F(AlbumRestartTest, AKilledSendIsFinishedByTheNextSession) {
    struct Case {
        std::string fault;
        const char* queueKill;
        int nth;
        bool notMadeAgain = false;  // stopped with the album's identifier on record and no album in the library
    };
    std::vector<Case> cases;
    for (const char* point :
         {"create: before commit", "create: after commit", "add: before commit", "add: after commit"}) {
        cases.push_back({point, "", 0, std::string(point) == "create: before commit"});
    }
    // Every write of the queue during the send: creating, the reservation, adding, completed. The reservation
    // that landed (killed at its barrier) is on record before the library made the album.
    for (int nth = 1; nth <= 4; ++nth) {
        cases.push_back({"", "commit", nth});
        cases.push_back({"", "barrier", nth, nth == 2});
    }
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_);
    EXPECT_EQ(firstSession("", "commit", 5), 0) << "a send writes the queue four times";
    for (const Case& c : cases) {
        const std::string trace = c.fault + c.queueKill + std::to_string(c.nth);
        std::filesystem::remove_all(root_);
        std::filesystem::create_directories(root_);
        EXPECT_EQ(firstSession(c.fault, c.queueKill, c.nth), -SIGKILL) << trace;
        secondSession(trace, c.notMadeAgain);
    }
}

}  // namespace
}  // namespace lumasift::testing
