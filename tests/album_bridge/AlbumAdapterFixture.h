#pragma once
// A real library made with the library layer's editor, a private Application Support with the runtime
// cache's parent, a live captured session with an activated lease, and the album adapter over them. The
// test thread is the main thread of a manual executor, and the adapter's deadlines run on a manual clock.
#include <sys/stat.h>

#include <future>
#include <memory>
#include <string>

#include "album_bridge/Album/DisabledPhotoKitAlbumAdapter.h"
#include "platform/concurrency/Concurrency.h"
#include "tests/library_read/LibraryFixture.h"

namespace lumasift::testsupport {

class AlbumAdapterTest : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        probe = support / "LumasiftStoreProbe";
        std::filesystem::create_directories(probe);
        ::chmod(probe.c_str(), 0700);
        owner = OwnedCacheDirectory::create(probe, "Runtime-TEST", false);
        session = CapturedPhotoKitSession::create("local-photos-library-v1", library);
        session->coordinator()->begin();
        adapter = DisabledPhotoKitAlbumAdapter::make(session, owner, {&timers});
    }

    void TearDown() override {
        // Late reports of a test's changes (a commit after the deadline, a cancelled call) arrive on the
        // library's own threads; wait until they are delivered, so nothing the test made is released there
        // while the process ends.
        library->setFaultKnobs({});
        std::promise<void> delivered;
        library->performChanges(nullptr, [&](bool, const std::optional<photos::PhotosError>&) { delivered.set_value(); });
        delivered.get_future().wait();
        adapter.reset();
        session->coordinator()->stop();
    }

    // Runs an adapter call on a worker while this (main) thread serves the executor until it ends.
    template <typename F>
    auto onWorker(F&& fn) {
        auto future = std::async(std::launch::async, std::forward<F>(fn));
        main->runUntil([&] { return future.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
        return future.get();
    }

    std::filesystem::path probe;
    std::shared_ptr<concurrency::ManualMainExecutor> main = std::make_shared<concurrency::ManualMainExecutor>();
    concurrency::ManualClock clock;
    concurrency::TimerService timers{clock};
    std::shared_ptr<OwnedCacheDirectory> owner;
    std::shared_ptr<CapturedPhotoKitSession> session;
    std::shared_ptr<DisabledPhotoKitAlbumAdapter> adapter;
};

}  // namespace lumasift::testsupport
