#pragma once
// Fixtures for the photo library tests: a private temporary folder, generated photos (JPEG with EXIF,
// PNG, HEIC) and small helpers to wait for callbacks with a deadline.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/Bytes.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "tests/support/TempFolder.h"

namespace lumasift::photos::fixtures {

namespace fs = std::filesystem;
using lumasift::testing::TempFolder;

struct ExifFields {
    std::optional<std::string> dateTimeOriginal;  // "YYYY:MM:DD HH:MM:SS"
    std::optional<std::string> offsetTimeOriginal;
    std::optional<std::string> offsetTime;  // the offset of Exif.Image.DateTime
    std::optional<int> orientation;
    std::optional<std::pair<double, double>> gps;  // latitude, longitude (signed)
    std::optional<double> altitude;
};

Bytes makeRgb(int width, int height, int seed);
Bytes encodeJpeg(const Bytes& rgb, int width, int height);
Bytes encodePng(const Bytes& rgb, int width, int height);
void writeFile(const fs::path& path, ByteView bytes);
Bytes readFile(const fs::path& path);
// Writes a JPEG of the size with the EXIF fields (through Exiv2).
void writeJpeg(const fs::path& path, int width, int height, const ExifFields& exif = {}, int seed = 1);
void writePng(const fs::path& path, int width, int height, int seed = 2);
// Writes a HEIC (HEVC) with the EXIF fields; false when this system cannot encode HEVC.
// With thumbnailSide > 0 the file also holds an embedded thumbnail of that longer side.
bool writeHeic(const fs::path& path, int width, int height, const ExifFields& exif = {}, int seed = 3,
               int thumbnailSide = 0);

// Collects what a data request delivers, and lets the test wait for its end.
struct DataCollector {
    std::mutex mutex;
    std::condition_variable changed;
    Bytes bytes;
    std::size_t chunks = 0;
    std::vector<std::size_t> chunkSizes;
    int completions = 0;
    std::optional<PhotosError> error;
    std::vector<std::thread::id> threads;

    DataChunkHandler chunkHandler() {
        return [this](ByteView chunk) {
            std::lock_guard lock(mutex);
            bytes.insert(bytes.end(), chunk.begin(), chunk.end());
            chunkSizes.push_back(chunk.size());
            ++chunks;
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    DataCompletionHandler completionHandler() {
        return [this](std::optional<PhotosError> e) {
            std::lock_guard lock(mutex);
            ++completions;
            error = std::move(e);
            threads.push_back(std::this_thread::get_id());
            changed.notify_all();
        };
    }
    bool waitForCompletion(std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return completions > 0; });
    }
    bool waitForChunks(std::size_t count, std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, deadline, [&] { return chunks >= count; });
    }
};

// Polls until the condition holds or the deadline passes.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + deadline;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return condition();
}

// Waits until the library has no running data requests (they end soon after their completion).
inline void drain(PhotoLibrary& library) {
    ASSERT_TRUE(eventually([&] { return library.runningDataRequests() == 0; }));
}

struct CommandResult {
    int status = -1;
    std::string out;
    std::string err;
};
// Runs a program with arguments and extra environment entries, capturing its output.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment = {});

// Sets TZ (and the C library's zone) for the scope, then restores it; capture times without an offset
// are read in it.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* tz);
    ~ScopedTimeZone();
    ScopedTimeZone(const ScopedTimeZone&) = delete;
    ScopedTimeZone& operator=(const ScopedTimeZone&) = delete;

private:
    std::optional<std::string> previous_;
};

// A small library with a few photos of known dates, for fetch tests.
NewAsset photoAsset(std::optional<double> created, std::string bytes = "photo-bytes");

}  // namespace lumasift::photos::fixtures
