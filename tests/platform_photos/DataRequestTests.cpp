// Resource data requests: chunked delivery on a worker thread, cancellation and the fault knobs.
#include <gmock/gmock.h>

#include "PhotoFixtures.h"

namespace lumasift::photos {
namespace {

using namespace fixtures;
using namespace ::testing;
using namespace std::chrono_literals;

// Each test gets a fresh library on disk holding one asset whose only prepared content is 1000
// known bytes. The editor changes the library's state from outside while the opened library serves
// the requests, so a test can alter a resource before or after it has been fetched.
class DataRequestTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = temp / "Library";
        editor.emplace(LibraryEditor::create(folder));
        editor->setAuthorization(AuthorizationStatus::authorized);
        library = PhotoLibrary::open(folder);
        content.resize(1000);
        // The product is cut to one byte, and the pattern repeats only every 256 bytes. Byte 0 is
        // 3 and byte 300 is 2103 mod 256 = 55, so chunks of 300 delivered in the wrong order would
        // not compare equal.
        for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7 + 3);
        NewAsset asset = photoAsset(1000);
        asset.resources[0].bytes = content;
        assetId = editor->addAsset(asset);
    }

    void TearDown() override {
        // Tests that give up the library themselves leave this pointer null.
        if (library) drain(*library);
    }

    // Fetches anew on each call, so the result reflects what the editor changed before the call; a
    // test that needs the earlier state must keep the returned value.
    AssetResource resource() {
        auto asset = library->fetchAssets(std::vector<std::string>{assetId}).object(0);
        return library->assetResources(asset).at(0);
    }

    // Starts from default knobs each time, so a call replaces the whole set and no knob from an
    // earlier call stays on.
    void setKnobs(const std::function<void(FaultKnobs&)>& change) {
        FaultKnobs knobs;
        change(knobs);
        library->setFaultKnobs(knobs);
    }

    // Members are destroyed in reverse order, so the temporary folder declared first outlives the
    // editor and the library that use it.
    TempFolder temp;
    fs::path folder;
    std::optional<LibraryEditor> editor;
    std::shared_ptr<PhotoLibrary> library;
    Bytes content;
    std::string assetId;
};

TEST_F(DataRequestTest, DeliversTheBytesInOrderedChunksOnAWorkerThreadThenCompletesOnce) {
    setKnobs([](FaultKnobs& k) { k.chunkSize = 300; });
    DataCollector collector;
    auto id = library->requestData(resource(), {}, collector.chunkHandler(), collector.completionHandler());
    EXPECT_NE(id, kInvalidDataRequestId);
    ASSERT_TRUE(collector.waitForCompletion());
    // A second completion would come after the one the wait returned on, so the counts are read
    // only after the drain.
    drain(*library);
    EXPECT_EQ(collector.bytes, content);
    EXPECT_THAT(collector.chunkSizes, ElementsAre(300u, 300u, 300u, 100u));
    EXPECT_EQ(collector.completions, 1);
    EXPECT_FALSE(collector.error.has_value());
    for (auto thread : collector.threads) EXPECT_NE(thread, std::this_thread::get_id());

    // Request identifiers are distinct.
    DataCollector second;
    EXPECT_NE(library->requestData(resource(), {}, second.chunkHandler(), second.completionHandler()), id);
    // Keeps the second collector in scope until its completion has come.
    ASSERT_TRUE(second.waitForCompletion());
}

TEST_F(DataRequestTest, ACloudOnlyResourceNeedsTheNetworkAndFailsWith3164WithoutChunks) {
    editor->setCloudOnly(assetId, true);
    // Fetched after the change, so the resource already says it is not local. The same value
    // serves both requests below, which leaves the network option as their only difference.
    auto cloud = resource();
    EXPECT_FALSE(cloud.locallyAvailable);

    DataCollector refused;
    library->requestData(cloud, ResourceRequestOptions{.networkAccessAllowed = false}, refused.chunkHandler(),
                         refused.completionHandler());
    ASSERT_TRUE(refused.waitForCompletion());
    ASSERT_TRUE(refused.error.has_value());
    EXPECT_TRUE(refused.error->is(kPhotosErrorDomain, kErrorNetworkAccessRequired));
    EXPECT_EQ(refused.chunks, 0u);

    DataCollector allowed;
    library->requestData(cloud, ResourceRequestOptions{.networkAccessAllowed = true}, allowed.chunkHandler(),
                         allowed.completionHandler());
    ASSERT_TRUE(allowed.waitForCompletion());
    EXPECT_FALSE(allowed.error.has_value());
    EXPECT_EQ(allowed.bytes, content);
}

TEST_F(DataRequestTest, AMissingFileOrAnAssetOutsideTheSelectionFailsWithAnotherError) {
    auto r = resource();
    // The resource was fetched while its file still existed, so the failure has to be found when
    // the request reads it.
    fs::remove(editor->resourceFile(assetId, 0));
    DataCollector missing;
    library->requestData(r, {}, missing.chunkHandler(), missing.completionHandler());
    ASSERT_TRUE(missing.waitForCompletion());
    ASSERT_TRUE(missing.error.has_value());
    EXPECT_EQ(missing.error->code, kErrorResourceUnreadable);
    EXPECT_EQ(missing.chunks, 0u);

    // The file is still gone at this point, yet the expected code is the access one: the selection
    // is checked before the file's absence is reported.
    editor->setAuthorization(AuthorizationStatus::limited);
    editor->setInLimitedSelection(assetId, false);
    DataCollector outside;
    library->requestData(r, {}, outside.chunkHandler(), outside.completionHandler());
    ASSERT_TRUE(outside.waitForCompletion());
    ASSERT_TRUE(outside.error.has_value());
    EXPECT_EQ(outside.error->code, kErrorAccessDenied);
}

TEST_F(DataRequestTest, CancellingStopsDeliveryAndTheCompletionNeverComes) {
    // Ten chunks of 100 with a pause of 30 ms leave time to cancel after the first one; a count of
    // 10 would mean that the whole resource was delivered.
    setKnobs([](FaultKnobs& k) {
        k.chunkSize = 100;
        k.chunkDelay = 30ms;
    });
    DataCollector collector;
    auto id = library->requestData(resource(), {}, collector.chunkHandler(), collector.completionHandler());
    ASSERT_TRUE(collector.waitForChunks(1));
    library->cancelDataRequest(id);
    drain(*library);
    std::lock_guard lock(collector.mutex);
    EXPECT_EQ(collector.completions, 0);
    EXPECT_LT(collector.chunks, 10u);
    library->cancelDataRequest(id);  // finished identifiers are ignored
    library->cancelDataRequest(12345);
}

TEST_F(DataRequestTest, TheSynchronousModeCallsBackBeforeRequestDataReturns) {
    setKnobs([](FaultKnobs& k) {
        k.synchronousCallbacks = true;
        k.chunkSize = 400;
    });
    DataCollector collector;
    // Only a marker: the handler sets it to 1 to show that it ran. It cannot use id, which is
    // assigned after requestData returns.
    DataRequestId seenInside = kInvalidDataRequestId;
    auto id = library->requestData(resource(), {}, collector.chunkHandler(),
                                   [&, complete = collector.completionHandler()](std::optional<PhotosError> error) {
                                       seenInside = 1;  // the caller does not know the identifier yet
                                       complete(std::move(error));
                                   });
    // Everything already happened, on this very thread.
    EXPECT_EQ(collector.completions, 1);
    EXPECT_EQ(seenInside, 1);
    EXPECT_EQ(collector.bytes, content);
    for (auto thread : collector.threads) EXPECT_EQ(thread, std::this_thread::get_id());
    library->cancelDataRequest(id);  // harmless afterwards
}

TEST_F(DataRequestTest, AnInjectedFailureComesAfterTheGivenNumberOfChunks) {
    struct Case {
        std::size_t chunkSize;
        int failAfter;
        std::size_t chunks;
    };
    // 1000 bytes: in chunks of 300 the last one is short; in chunks of 500 the end comes exactly.
    for (const auto& c : std::vector<Case>{{300, 0, 0}, {300, 2, 2}, {300, 50, 4}, {500, 3, 2}}) {
        SCOPED_TRACE(std::to_string(c.chunkSize) + " " + std::to_string(c.failAfter));
        setKnobs([&](FaultKnobs& k) {
            k.chunkSize = c.chunkSize;
            k.failAfterChunks = c.failAfter;
        });
        DataCollector collector;
        library->requestData(resource(), {}, collector.chunkHandler(), collector.completionHandler());
        ASSERT_TRUE(collector.waitForCompletion());
        EXPECT_EQ(collector.chunks, c.chunks);
        ASSERT_TRUE(collector.error.has_value());
        EXPECT_EQ(collector.error->code, kErrorInjectedFault);
        EXPECT_EQ(collector.completions, 1);
    }
}

TEST_F(DataRequestTest, ZeroByteResourcesSucceedWithoutChunks) {
    // A real zero-byte original, and the knob that makes every resource read as empty.
    NewAsset empty = photoAsset(2000, "");
    auto emptyId = editor->addAsset(empty);
    auto emptyAsset = library->fetchAssets(std::vector<std::string>{emptyId}).object(0);
    DataCollector real;
    library->requestData(library->assetResources(emptyAsset).at(0), {}, real.chunkHandler(), real.completionHandler());
    ASSERT_TRUE(real.waitForCompletion());
    // Empty content means no call of the chunk handler at all, not one call with an empty chunk.
    EXPECT_EQ(real.chunks, 0u);
    EXPECT_FALSE(real.error.has_value());

    setKnobs([](FaultKnobs& k) { k.zeroByteResources = true; });
    DataCollector knob;
    // This asset has 1000 bytes on disk, so the lack of chunks comes from the knob alone.
    library->requestData(resource(), {}, knob.chunkHandler(), knob.completionHandler());
    ASSERT_TRUE(knob.waitForCompletion());
    EXPECT_EQ(knob.chunks, 0u);
    EXPECT_FALSE(knob.error.has_value());
}

TEST_F(DataRequestTest, ACompletionDelayHoldsTheCompletionBackAndCancellationCutsItShort) {
    setKnobs([](FaultKnobs& k) { k.completionDelay = 10s; });
    DataCollector collector;
    auto started = std::chrono::steady_clock::now();
    auto id = library->requestData(resource(), {}, collector.chunkHandler(), collector.completionHandler());
    ASSERT_TRUE(collector.waitForChunks(1));
    // The content has arrived by now, so only the delayed completion is outstanding.
    EXPECT_FALSE(collector.waitForCompletion(50ms));
    library->cancelDataRequest(id);
    drain(*library);
    // The limit lies below the 10 s delay, so a worker that slept the delay out would fail here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 9s) << "the delay ends with the cancellation";
    EXPECT_EQ(collector.completions, 0);
}

TEST_F(DataRequestTest, DestroyingTheLibraryEndsRunningRequestsPromptly) {
    // The 1000 bytes make 100 chunks 5 s apart. The 4 s limit below is shorter than a single
    // pause, so destruction has to interrupt a waiting worker and not merely stop before the next
    // chunk.
    setKnobs([](FaultKnobs& k) {
        k.chunkSize = 10;
        k.chunkDelay = 5s;
    });
    auto collector = std::make_shared<DataCollector>();
    library->requestData(resource(), {}, collector->chunkHandler(), collector->completionHandler());
    auto started = std::chrono::steady_clock::now();
    library.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
    EXPECT_EQ(collector->completions, 0);
}

TEST_F(DataRequestTest, AHandlerMayDropTheLastReferenceToTheLibrary) {
    DataCollector collector;
    auto complete = collector.completionHandler();
    // The extra level lets every copy of the handler share one library pointer, which the handler
    // can empty from inside.
    auto holder = std::make_shared<std::shared_ptr<PhotoLibrary>>(library);
    auto r = resource();
    // Observes the library's lifetime without prolonging it.
    std::weak_ptr<PhotoLibrary> weak = library;
    library->requestData(r, {}, collector.chunkHandler(), [holder, complete](std::optional<PhotosError> error) {
        // Dropped before the completion is recorded, so the handler's reference is already gone
        // when the wait below returns.
        holder->reset();
        complete(std::move(error));
    });
    // This gives up only the test's share of the holder; the handler's copy still keeps the
    // library alive. If the handler has not run yet, its reset drops that reference on the worker
    // thread. If it has, the test's own pointer is the later one to go. Both orders must end with
    // the library destroyed.
    holder.reset();
    library.reset();
    ASSERT_TRUE(collector.waitForCompletion());
    // Polled, so the library need not be gone at the very moment the completion arrives.
    EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

}  // namespace
}  // namespace lumasift::photos
