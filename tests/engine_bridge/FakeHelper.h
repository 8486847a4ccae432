#pragma once
// A bundle folder in a fresh temporary directory whose engine helper is the fake helper, steered by the
// config this fixture writes. Every test gets its own bundle, so tests may run in parallel.
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/concurrency/Clock.h"
#include "platform/concurrency/TimerService.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Log.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

namespace fs = std::filesystem;

inline std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string text(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    return text;
}

inline void writeText(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class FakeHelper {
public:
    explicit FakeHelper(const json::Json& config) {
        bundle_ = temp_.path() / "Lumasift.app";
        fs::create_directories(helperFolder());
        fs::create_symlink(LUMASIFT_FAKE_ENGINE_HELPER, bundle_ / kEngineHelperRelativePath);
        fs::create_directories(cacheRoot());
        configure(config);
    }

    void configure(const json::Json& config) { writeText(helperFolder() / "fake-config.json", config.dump()); }

    static constexpr std::chrono::milliseconds kGrace{300};

    // A host on the manual clock (time-outs and the SIGKILL grace) with a short grace.
    EngineHost host() {
        EngineHost host;
        host.bundle = bundle_;
        host.timers = &timers_;
        host.killGrace = kGrace;
        return host;
    }

    // For a run whose helper ignores SIGTERM and was just stopped: waits until withKill timers are
    // pending (the SIGKILL among them), checks that the SIGKILL comes exactly at the end of the grace on
    // the manual clock, and waits for the run to end. A wrong grace fails the check and still ends it.
    template <typename Future>
    void endGrace(Future& run, std::size_t withKill) {
        using namespace std::chrono_literals;
        ASSERT_TRUE(eventually([&] { return timers_.pendingCount() == withKill; }));
        clock_.advance(kGrace - 1ms);
        EXPECT_EQ(timers_.pendingCount(), withKill) << "SIGKILL before the end of the grace";
        EXPECT_EQ(run.wait_for(0s), std::future_status::timeout);
        clock_.advance(1ms);
        EXPECT_EQ(timers_.pendingCount(), withKill - 1) << "no SIGKILL at the end of the grace";
        if (run.wait_for(20s) != std::future_status::ready) {
            ADD_FAILURE() << "the run did not end after the grace";
            clock_.advance(1h);
        }
    }

    fs::path helperFolder() const { return (bundle_ / kEngineHelperRelativePath).parent_path(); }
    fs::path cacheRoot() const { return temp_.path() / "cache"; }
    const fs::path& bundle() const { return bundle_; }
    const fs::path& root() const { return temp_.path(); }
    concurrency::ManualClock& clock() { return clock_; }
    concurrency::TimerService& timers() { return timers_; }

    std::vector<pid_t> launches() const {
        std::vector<pid_t> pids;
        std::ifstream in(helperFolder() / "launches");
        long pid;
        while (in >> pid) pids.push_back(static_cast<pid_t>(pid));
        return pids;
    }
    json::Json arguments(int launch) const {
        return json::parse(readText(helperFolder() / ("argv-" + std::to_string(launch) + ".json")));
    }
    std::string request(int launch) const {
        return readText(helperFolder() / ("request-" + std::to_string(launch) + ".json"));
    }
    bool replied(int launch) const { return fs::exists(helperFolder() / ("replied-" + std::to_string(launch))); }

    // Waits (real time, generous) until pred holds.
    template <typename Pred>
    static bool eventually(Pred pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        while (!pred()) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // True when no process (running or zombie) has this pid any more.
    static bool gone(pid_t pid) { return ::kill(pid, 0) == -1 && errno == ESRCH; }

private:
    TempFolder temp_;
    fs::path bundle_;
    concurrency::ManualClock clock_;
    concurrency::TimerService timers_{clock_};
};

// Collects the lines logged while it lives.
class LogCapture {
public:
    LogCapture() {
        std::lock_guard guard(mutex());
        lines().clear();
        log::setSinkForTesting(&sink);
    }
    ~LogCapture() { log::setSinkForTesting(nullptr); }
    std::vector<std::string> engineLines() const {
        std::lock_guard guard(mutex());
        return lines();
    }

private:
    static void sink(std::string_view category, log::Level level, std::string_view message) {
        if (category != "engine" || level != log::Level::error) return;
        std::lock_guard guard(mutex());
        lines().emplace_back(message);
    }
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> l;
        return l;
    }
};

}  // namespace lumasift::testing
