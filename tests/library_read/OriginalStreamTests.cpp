/*
 * Checks LocalOriginalStream, which writes the chunks of one request to a new file and returns
 * their byte count and SHA-256 digest. One source delivers everything inside requestData, so an
 * error can arise before the stream knows the request's identifier; the other keeps the handlers,
 * so the test decides when a chunk or the completion arrives. With the second source the read
 * blocks, so it runs in std::async and the test must wait for the request before it sends
 * anything. Deadlines run on a manual clock that moves only when a test advances it.
 */
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "album_bridge/Reading/LocalOriginalStream.h"
#include "platform/concurrency/Clock.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/library_read/TestSupport.h"
#include "tests/support/FailureOf.h"

namespace lumasift {
namespace {

using lumasift::testing::failureOf;

using namespace std::chrono_literals;

// A type of its own lets a test prove that the source's error arrived as thrown, not wrapped or
// turned into a stream error.
struct SourceError : std::runtime_error {
    SourceError() : std::runtime_error("source failed") {}
};

// Delivers every chunk and the completion inside requestData, before it returns.
class SynchronousSource : public OriginalChunkSource {
public:
    std::vector<Bytes> chunks;
    std::exception_ptr completionError;
    int requests = 0;
    std::vector<std::int32_t> cancelled;

    std::int32_t requestData(ChunkHandler onChunk, CompletionHandler onComplete) override {
        ++requests;
        // The loop does not notice a refused chunk and goes on delivering, so the stream itself
        // has to ignore what follows its first failure.
        for (const auto& chunk : chunks) onChunk(chunk);
        onComplete(completionError);
        // The identifier reaches the stream only after the chunks and the completion, so a
        // cancellation decided during delivery has to wait until this returns.
        return 7;
    }
    // Kept as a list so that a test can see that the cancellation came exactly once.
    void cancelRequest(std::int32_t id) override { cancelled.push_back(id); }
};

// The test drives the chunks by hand, from its own thread.
class ManualSource : public OriginalChunkSource {
public:
    std::int32_t requestData(ChunkHandler onChunk, CompletionHandler onComplete) override {
        onChunk_ = std::move(onChunk);
        onComplete_ = std::move(onComplete);
        // Set after both handlers are stored: once waitForRequest returns, the test thread may
        // call them. A promise can be set once, so one ManualSource serves one request.
        requested_.set_value();
        return 11;
    }
    void cancelRequest(std::int32_t id) override { cancelledID = id; }
    // get_future may be called only once on a promise, so a test waits once for each source.
    void waitForRequest() { requested_.get_future().wait(); }
    void chunk(std::string_view text) { onChunk_(asBytes(text)); }
    void complete() { onComplete_(nullptr); }
    // Atomic because the cancellation may come from a thread other than the one that checks it. 0
    // means that no request was cancelled.
    std::atomic<std::int32_t> cancelledID{0};

private:
    std::promise<void> requested_;
    OriginalChunkSource::ChunkHandler onChunk_;
    OriginalChunkSource::CompletionHandler onComplete_;
};

Bytes bytesOf(std::size_t n, std::uint8_t fill = 0x5a) { return Bytes(n, fill); }

// The order of the members matters: timers refers to clock, and output is built from dir, so both
// must come after what they use.
class OriginalStreamTest : public ::testing::Test {
protected:
    testsupport::TempFolder dir;
    concurrency::ManualClock clock;
    concurrency::TimerService timers{clock};
    std::filesystem::path output = dir.path() / "out.partial";
};

TEST_F(OriginalStreamTest, BudgetAllowsExactlyTheMaximum) {
    auto source = std::make_shared<SynchronousSource>();
    source->chunks = {bytesOf(3), bytesOf(5)};
    auto stream = LocalOriginalStream::create(output, 8, timers);
    // The 20 is the time allowed in seconds. The chunks add up to 3 + 5 = 8, which is exactly the
    // budget.
    const auto bytes = stream->read(source, 20, {});
    EXPECT_EQ(bytes.byteCount, 8);
    EXPECT_EQ(bytes.sha256, sha256DigestHex(bytesOf(8)));
    EXPECT_EQ(std::filesystem::file_size(output), 8u);
    EXPECT_TRUE(source->cancelled.empty());
    // The read completed before a deadline was needed, and no timer may be left behind for it.
    EXPECT_EQ(timers.pendingCount(), 0u);
}

TEST_F(OriginalStreamTest, OneByteOverTheBudgetFailsAndCancelsTheRequest) {
    auto source = std::make_shared<SynchronousSource>();
    // 3 + 6 = 9 is one more than the budget of 8. The second chunk is refused whole, not cut to
    // the 5 bytes that would still fit.
    source->chunks = {bytesOf(3), bytesOf(6)};
    auto stream = LocalOriginalStream::create(output, 8, timers);
    EXPECT_EQ(failureOf<OriginalStreamError>([&] { stream->read(source, 20, {}); }), OriginalStreamError::resourceBudget);
    // The overflowing chunk was never written; the request is cancelled once its identifier is known.
    EXPECT_EQ(std::filesystem::file_size(output), 3u);
    EXPECT_EQ(source->cancelled, std::vector<std::int32_t>{7});
}

TEST_F(OriginalStreamTest, ZeroBytesSucceedWithTheEmptyDigest) {
    auto source = std::make_shared<SynchronousSource>();
    // The budget is 1 because a budget of 0 is refused at creation, as CreationRefusals shows.
    auto stream = LocalOriginalStream::create(output, 1, timers);
    const auto bytes = stream->read(source, 20, {});
    EXPECT_EQ(bytes.byteCount, 0);
    EXPECT_EQ(bytes.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST_F(OriginalStreamTest, SourceErrorPassesUnchanged) {
    auto source = std::make_shared<SynchronousSource>();
    source->chunks = {bytesOf(2)};
    source->completionError = std::make_exception_ptr(SourceError());
    auto stream = LocalOriginalStream::create(output, 100, timers);
    // The error comes with the completion, after 2 good bytes, and has to be thrown again from
    // read.
    EXPECT_THROW(stream->read(source, 20, {}), SourceError);
}

// A file size limit makes the second write fail part-way: the reader gets resourceUnavailable, not the
// system error, and the request is cancelled.
TEST_F(OriginalStreamTest, WriteFailureIsResourceUnavailable) {
    auto source = std::make_shared<SynchronousSource>();
    source->chunks = {bytesOf(3), bytesOf(3), bytesOf(3)};
    auto stream = LocalOriginalStream::create(output, 100, timers);
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    rlimit small = saved;
    // Only the soft limit is lowered, so the process may raise it again afterwards. With 4 bytes
    // allowed, the first chunk of 3 fits and the second gets 1 byte in before writing fails.
    small.rlim_cur = 4;
    // By default SIGXFSZ ends the process. When it is ignored, the write returns an error instead,
    // and that error is what the stream has to handle.
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The limit holds for the whole process, so the outcome is only stored here and checked after
    // the old limit is back.
    const auto code = failureOf<OriginalStreamError>([&] { stream->read(source, 20, {}); });
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
    EXPECT_EQ(code, OriginalStreamError::resourceUnavailable);
    EXPECT_EQ(source->cancelled, std::vector<std::int32_t>{7});
    // 3 + 1 bytes: the part of the second chunk that was written stays, and the third chunk adds
    // nothing.
    EXPECT_EQ(std::filesystem::file_size(output), 4u);
}

TEST_F(OriginalStreamTest, CancelledBeforeReadNeverAsksTheSource) {
    auto source = std::make_shared<SynchronousSource>();
    concurrency::CancellationSource cancel;
    cancel.cancel();
    auto stream = LocalOriginalStream::create(output, 100, timers);
    EXPECT_THROW(stream->read(source, 20, cancel.token()), CancellationError);
    EXPECT_EQ(source->requests, 0);
    // One-shot: a second read fails the same way, still without a request.
    EXPECT_THROW(stream->read(source, 20, {}), CancellationError);
    // The second call had a token that was never cancelled, so its error comes from the stream
    // having already ended.
    EXPECT_EQ(source->requests, 0);
}

TEST_F(OriginalStreamTest, TimeOutMidStreamDropsLaterChunks) {
    auto source = std::make_shared<ManualSource>();
    auto stream = LocalOriginalStream::create(output, 100, timers);
    auto reading = std::async(std::launch::async, [&] { return stream->read(source, 20, {}); });
    source->waitForRequest();
    source->chunk("abc");
    // The deadline is armed right after the request returns; wait until it is pending, then pass it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return timers.pendingCount() == 1; }));
    clock.advance(19s);
    // After 19 of 20 seconds the read must still be waiting; the next second reaches the deadline
    // exactly.
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    EXPECT_EQ(failureOf<OriginalStreamError>([&] { reading.get(); }), OriginalStreamError::resourceTimeout);
    EXPECT_EQ(source->cancelledID.load(), 11);
    // The source still holds both handlers after the read has ended. Calling them must do no harm,
    // and the file keeps its 3 bytes.
    source->chunk("late");
    source->complete();
    EXPECT_EQ(std::filesystem::file_size(output), 3u);
}

TEST_F(OriginalStreamTest, CancellationDuringTheReadEndsIt) {
    auto source = std::make_shared<ManualSource>();
    concurrency::CancellationSource cancel;
    auto stream = LocalOriginalStream::create(output, 100, timers);
    auto reading = std::async(std::launch::async, [&] { return stream->read(source, 20, cancel.token()); });
    source->waitForRequest();
    source->chunk("ab");
    // The clock never moves in this test, so the cancellation is the only thing that can end the
    // read.
    cancel.cancel();
    EXPECT_THROW(reading.get(), CancellationError);
    EXPECT_EQ(source->cancelledID.load(), 11);
    source->complete();  // a late completion is harmless
}

TEST_F(OriginalStreamTest, ChunksFromAnotherThreadArriveInOrder) {
    auto source = std::make_shared<ManualSource>();
    auto stream = LocalOriginalStream::create(output, 100, timers);
    auto reading = std::async(std::launch::async, [&] { return stream->read(source, 20, {}); });
    source->waitForRequest();
    std::thread([&] {
        source->chunk("hello ");
        source->chunk("world");
        source->complete();
    }).join();
    const auto bytes = reading.get();
    EXPECT_EQ(bytes.byteCount, 11);
    EXPECT_EQ(bytes.sha256, sha256DigestHex(std::string_view("hello world")));
    EXPECT_EQ(testsupport::readFile(output), "hello world");
}

TEST_F(OriginalStreamTest, CreationRefusals) {
    // An existing file is neither replaced nor emptied, and its content must survive the refusal.
    testsupport::writeFile(output, "keep me");
    EXPECT_EQ(failureOf<OriginalStreamError>([&] { LocalOriginalStream::create(output, 100, timers); }),
              OriginalStreamError::resourceBudget);
    EXPECT_EQ(testsupport::readFile(output), "keep me");

    // A check that follows links would find nothing at this path, and creating the file through
    // the link would make "nowhere". The link itself has to count as something in the way.
    const auto link = dir.path() / "dangling.partial";
    std::filesystem::create_symlink(dir.path() / "nowhere", link);
    EXPECT_EQ(failureOf<OriginalStreamError>([&] { LocalOriginalStream::create(link, 100, timers); }),
              OriginalStreamError::resourceBudget);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));

    // The budget is checked before the file is made, so a refusal leaves no empty file behind.
    EXPECT_EQ(failureOf<OriginalStreamError>([&] { LocalOriginalStream::create(dir.path() / "zero", 0, timers); }),
              OriginalStreamError::resourceBudget);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "zero"));
    // A missing parent folder is not created; it is refused with the same code as the other cases.
    EXPECT_EQ(failureOf<OriginalStreamError>(
                  [&] { LocalOriginalStream::create(dir.path() / "missing" / "x.partial", 100, timers); }),
              OriginalStreamError::resourceBudget);
}

}  // namespace
}  // namespace lumasift
