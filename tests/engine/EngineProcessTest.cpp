// The real executable through real pipes, as the application's runner drives it: the whole request is
// written before any reply is read, and every read and wait has a deadline.
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>

#include "platform/core/Hex.h"
#include "tests/engine/EngineTestSupport.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so the child gets the
// test's own environment.
extern char** environ;

namespace lumasift::engine {
namespace {

using namespace testing;
using Clock = std::chrono::steady_clock;

// Owns one engine process and the test's ends of its two pipes. The usual order is send, receive,
// wait: the engine sees the end of its input only after send, and its output is drained before its
// exit is awaited. Standard error is not redirected.
class Helper {
public:
    explicit Helper(const std::vector<std::string>& arguments) {
        int in[2], out[2];
        // The close-on-exec flag keeps the pipe descriptors themselves out of the child. If the
        // child inherited the write end of its own input, it would never see the end of the
        // request.
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The duplicates made at 0 and 1 do not carry the close-on-exec flag, so they are the two
        // pipe ends that survive into the engine.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string path = engineExecutable();
        std::vector<std::string> argv = {path};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        // The pointers are taken only after all arguments are in place, since a growing vector
        // would move the strings they point into. The list must end with a null pointer.
        std::vector<char*> raw;
        for (auto& a : argv) raw.push_back(a.data());
        raw.push_back(nullptr);
        // The call returns its error number directly. It is checked further down, after the
        // actions are destroyed and the child's pipe ends are closed.
        int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, raw.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        // The child's ends were closed just above. If the test kept the write end of the output
        // pipe, reading would never reach the end, even after the engine exits.
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) throw std::runtime_error("spawn");
    }
    ~Helper() {
        if (stdin_ >= 0) ::close(stdin_);
        ::close(stdout_);
        // A test that stops early still leaves no running process and no zombie. Once the process
        // has been reaped, its number may belong to another one, so it must not be signalled.
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // Writes the whole request, then closes standard input.
    void send(const std::string& request, Clock::duration limit = std::chrono::seconds(30)) {
        const auto deadline = Clock::now() + limit;
        std::size_t done = 0;
        while (done < request.size()) {
            pollfd p{stdin_, POLLOUT, 0};
            ASSERT_GT(::poll(&p, 1, remaining(deadline)), 0) << "write deadline passed";
            ssize_t n = ::write(stdin_, request.data() + done, request.size() - done);
            ASSERT_GT(n, 0);
            done += std::size_t(n);
        }
        ::close(stdin_);
        // Closing is what tells the engine that the request is complete; the -1 keeps the
        // destructor from closing the same number again.
        stdin_ = -1;
    }

    // Reads standard output to its end.
    std::string receive(Clock::duration limit = std::chrono::seconds(60)) {
        // One deadline covers the whole reply; each poll is given only the time that is left.
        const auto deadline = Clock::now() + limit;
        std::string out;
        char buffer[65536];
        while (true) {
            pollfd p{stdout_, POLLIN, 0};
            // A function that returns a value cannot use the fatal assertions, so the failure is
            // recorded and whatever has arrived so far is returned.
            if (::poll(&p, 1, remaining(deadline)) <= 0) {
                ADD_FAILURE() << "read deadline passed";
                return out;
            }
            ssize_t n = ::read(stdout_, buffer, sizeof buffer);
            // Zero means every write end is closed. poll also wakes for a hang-up that was not
            // asked for, so the end of the output is noticed without waiting for the deadline.
            if (n <= 0) return out;
            out.append(buffer, std::size_t(n));
        }
    }

    // The raw wait status, or nothing when the process is still running at the deadline.
    std::optional<int> wait(Clock::duration limit) {
        const auto deadline = Clock::now() + limit;
        while (true) {
            int status = 0;
            // With WNOHANG the call returns 0 while the process runs. It comes before the deadline
            // check, so even a limit of zero looks once.
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            if (Clock::now() > deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    void signal(int number) { ::kill(pid_, number); }

private:
    // Never negative, because poll takes a negative timeout as no limit: a deadline passed 20 ms
    // ago gives 0, not -20.
    static int remaining(Clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        return int(std::max<long long>(left, 0));
    }
    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdin_ = -1;
    int stdout_ = -1;
};

// An exit status of -1 stands for a process that did not exit by itself, either ended by a signal
// or still running at the deadline.
struct Result {
    int exitStatus = -1;
    Json reply;
};

// One complete exchange with a fresh process. Output is read to its end before waiting, because an
// engine blocked on a full pipe could not exit. Text around the JSON value makes the parse throw.
Result request(const std::vector<std::string>& arguments, const std::string& body) {
    Helper helper(arguments);
    helper.send(body);
    std::string out = helper.receive();
    auto status = helper.wait(std::chrono::seconds(30));
    EXPECT_TRUE(status && WIFEXITED(*status));
    Result result;
    result.exitStatus = status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    result.reply = json::parse(out);  // exactly one JSON value, nothing around it
    return result;
}

TEST(EngineProcess, SelfTestFlowAndALargeRequestAndReplyThroughPipes) {
    TempFolder cache;
    const std::string text = "two identical synthetic original resources; no actual Photos access";
    Json resources = Json::array();
    // Two files with the same text under different names and identifiers, which must come back as
    // one exact group.
    for (int n = 1; n <= 2; ++n) {
        resources.push_back(resourceFor(cache.path(), "fixture-" + std::to_string(n) + "/L0/001",
                                        "fixture-" + std::to_string(n) + ".jpg", text));
    }
    Json snapshot = {{"schemaVersion", 1}, {"resources", resources}};
    Result ok = request({"--cache-root", cache.path()}, snapshot.dump());
    EXPECT_EQ(ok.exitStatus, 0);
    EXPECT_EQ(ok.reply["ok"], true);
    EXPECT_EQ(ok.reply["exactResourceGroups"].size(), 1u);

    // The snapshot is sent again unchanged, so it still describes the old content and the engine
    // has to refuse with a code and a message.
    writeFile(cache / "fixture-1.jpg", "changed synthetic cache");
    Result refused = request({"--cache-root", cache.path()}, snapshot.dump());
    EXPECT_NE(refused.exitStatus, 0);
    EXPECT_EQ(refused.reply["ok"], false);
    EXPECT_TRUE(refused.reply["code"].is_string());
    EXPECT_TRUE(refused.reply["message"].is_string());

    // A request and a reply each far over a pipe buffer: the runner writes everything before it reads.
    Json many = Json::array();
    // Dividing by two gives neighbours the same text: 0 and 1 share "pair 0", 398 and 399 share
    // "pair 199". That makes the 200 groups expected below.
    for (int i = 0; i < 400; ++i)
        many.push_back(resourceFor(cache.path(), "asset-" + std::to_string(i), "many/" + std::to_string(i) + ".jpg",
                                   "pair " + std::to_string(i / 2)));
    // The padding alone is 2,097,152 bytes, and the engine must put up with this extra key.
    Json big = {{"schemaVersion", 1}, {"resources", many}, {"padding", std::string(2 << 20, 'x')}};
    Result large = request({"--cache-root", cache.path(), "--library-selection"}, big.dump());
    EXPECT_EQ(large.exitStatus, 0);
    EXPECT_EQ(large.reply["exactResourceGroups"].size(), 200u);
    EXPECT_GT(large.reply.dump().size(), 65536u);
}

TEST(EngineProcess, BadArgumentsAreRefusedWithAJsonReply) {
    TempFolder cache;
    // No arguments, a relative cache root, the two roots in the wrong order, and an option too
    // many. The third list holds the same options that the ingest test passes successfully the
    // other way round, so their order matters.
    for (std::vector<std::string> arguments : {std::vector<std::string>{},
                                               {"--cache-root", "relative"},
                                               {"--index-root", cache.path(), "--cache-root", cache.path()},
                                               {"--cache-root", cache.path(), "--extra"}}) {
        Result result = request(arguments, "{}");
        EXPECT_NE(result.exitStatus, 0);
        EXPECT_EQ(result.reply["code"], "invalid_arguments");
    }
}

TEST(EngineProcess, SigtermEndsALongIngestPromptlyAndLeavesTheSessionUsable) {
    TempFolder work;
    const std::string index = work / "PrivateIndex-0";
    const std::vector<std::string> arguments = {"--cache-root", work.path(), "--index-root", index};
    const std::string token = sha256Hex(std::string("scan key"));
    // Nine places are declared, slots 0 to 8: eight for the large originals and the last for the
    // skip sent at the end.
    Json create = {{"schemaVersion", 1},
                   {"operation", "create"},
                   {"sessionToken", token},
                   {"selectionCount", 9},
                   {"nearSettings", {{"windowSeconds", 180}, {"hammingThreshold", 10}}}};
    // Each request runs in its own process, so the session has to live on disk under the index
    // root for the later ones to find it.
    ASSERT_EQ(request(arguments, create.dump()).exitStatus, 0);

    // Eight sparse originals of 2 GiB: reading and hashing them takes seconds, yet they occupy no disk.
    Json resources = Json::array();
    for (int slot = 0; slot < 8; ++slot) {
        const std::string name = "big-" + std::to_string(slot) + ".jpg";
        int fd = ::open((work / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // Extends the empty file to 2,147,483,648 bytes without writing data, so the eight files
        // amount to 16 GiB of reading.
        ASSERT_EQ(::ftruncate(fd, 2ll << 30), 0);
        ::close(fd);
        resources.push_back({{"assetID", sha256Hex("a" + std::to_string(slot))},
                             {"resourceID", sha256Hex("r" + std::to_string(slot))},
                             {"cachePath", name},
                             {"sha256", std::string(64, '0')},
                             {"byteCount", 2ll << 30},
                             {"slot", slot},
                             {"metadata", completeMetadata()}});
    }
    Json ingest = {{"schemaVersion", 1}, {"operation", "ingest"},  {"sessionToken", token},
                   {"batchNumber", 0},   {"resources", resources}, {"skips", Json::array()}};
    // Driven by hand instead of through request(), which would wait for a reply that must not
    // come.
    Helper helper(arguments);
    helper.send(ingest.dump());
    // Gives the engine time to take in the request and start on the files. The check after it
    // makes sure the process is still running, since a signal after its end would prove nothing.
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    ASSERT_FALSE(helper.wait(std::chrono::milliseconds(0))) << "the ingest ended before it could be stopped";
    const auto stopped = Clock::now();
    helper.signal(SIGTERM);
    auto status = helper.wait(std::chrono::seconds(3));
    ASSERT_TRUE(status) << "the engine did not end after SIGTERM";
    EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(3));
    // The raw status must name SIGTERM as the cause of death; an orderly exit after catching the
    // signal would fail here.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM);
    // The pipe keeps what was written before the end, so an empty read shows that not even part of
    // a reply was sent.
    EXPECT_EQ(helper.receive(std::chrono::seconds(5)), "");

    // The stopped batch left nothing behind: batch 0 is still the next one.
    Json small = {{"schemaVersion", 1},
                  {"operation", "ingest"},
                  {"sessionToken", token},
                  {"batchNumber", 0},
                  {"resources", Json::array()},
                  {"skips", {{{"slot", 8}, {"assetID", sha256Hex(std::string("s"))}, {"reason", "cache_budget"}}}}};
    // Same arguments, token and batch number as the stopped request, but with slot 8 skipped as
    // its only entry, so it finishes quickly.
    Result after = request(arguments, small.dump());
    EXPECT_EQ(after.exitStatus, 0) << after.reply;
    // Only the skip counts. Entries left over from the stopped batch would make the number larger,
    // and a batch 0 already taken would have been refused.
    EXPECT_EQ(after.reply["committedEntries"], 1);
}

}  // namespace
}  // namespace lumasift::engine
