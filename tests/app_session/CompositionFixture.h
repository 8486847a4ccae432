#pragma once
// A live composition over a private photo library and Application Support: the library layer's own
// library, the manual main thread, and helpers that look at the runtime cache's parent.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/LiveSessionComposition.h"
#include "platform/concurrency/MainTask.h"
#include "tests/library_read/LibraryFixture.h"
#include "tests/support/WatchedExecutor.h"

namespace lumasift::apptest {

namespace fs = std::filesystem;

inline unsigned modeOf(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0xFFFF;
    return st.st_mode & 07777;
}

class CompositionTest : public testsupport::LibraryTest {
protected:
    void TearDown() override {
        // Every session ends shut down, so no task outlives the executor.
        for (auto& session : sessions_) shutDown(session);
        testsupport::LibraryTest::TearDown();
    }

    fs::path parent() const { return support / "LumasiftStoreProbe"; }
    fs::path photosRoot() const { return support / "Lumasift" / "PhotosLibrary-v1"; }

    // The "Runtime-" folders in the runtime cache's parent.
    std::vector<fs::path> runtimeFolders() const {
        std::vector<fs::path> found;
        if (!fs::exists(parent())) return found;
        for (const auto& entry : fs::directory_iterator(parent())) {
            if (entry.path().filename().string().rfind("Runtime-", 0) == 0) found.push_back(entry.path());
        }
        return found;
    }

    LiveSessionOptions options() {
        LiveSessionOptions options;
        options.main = main_;
        options.library = library;
        options.scripted = std::nullopt;
        return options;
    }

    std::shared_ptr<CustomerReviewSession> compose(LiveSessionOptions options) {
        auto session = CustomerReviewComposition::makeLiveSession(photosRoot(), std::move(options));
        sessions_.push_back(session);
        return session;
    }
    std::shared_ptr<CustomerReviewSession> compose() { return compose(options()); }

    void shutDown(const std::shared_ptr<CustomerReviewSession>& session) {
        concurrency::MainTask<void> done = session->shutdown();
        ASSERT_TRUE(main_->runUntil([&] { return done.done(); }));
    }

    std::shared_ptr<testing::WatchedExecutor> main_ = std::make_shared<testing::WatchedExecutor>();
    std::vector<std::shared_ptr<CustomerReviewSession>> sessions_;
};

}  // namespace lumasift::apptest
