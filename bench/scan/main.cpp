// The full-scan benchmark: makes a photo library of generated photos, scans it end to end the way the
// live session does (library source with its scripting reader, sealed catalog, manifest, engine index
// session, live limits) and prints photos per second for the whole scan beside the engine's own ingest
// throughput on the same files (the same resources handed straight to an index session, batch by batch).
// A breakdown shows where the scan's time goes: reading originals, disk inspections, the engine, and the
// rest (catalog, manifest, bookkeeping); the library source's reads are also timed alone, since the scan
// awaits each read and each engine request in turn and can go no faster than both together.
//
//   bench_scan [--count N] [--photos DIR] [--copies N] [--keep] [--folder DIR]
//   bench_scan --sizes N,N,...
//   bench_scan --huge-keywords K [--count N]
//
// --photos makes the library from a folder of real photos (referenced in place, never copied) in place of
// the generated sample, for example the engine benchmark's 12-megapixel set. --copies sets how many
// originals the scan copies at once (1: one at a time, on the scan's thread).
//
// --sizes shows how the scan grows with the library: for each size a sample library is made in one
// process and scanned in a fresh one (so its peak memory is the scan's own), and the scan's time per
// photo and peak resident memory are printed side by side; both should stay flat.
//
// --huge-keywords scans a sample library (30 photos unless --count says otherwise) in which one asset
// carries K keywords, beside the same library without them, each in a fresh process and the two in turn
// over several rounds, and prints the ratio of the two scans' times: metadata of any size should cost once per scan, not once per read. The
// list reaches the scan as it reaches the application: printed by the scripting runner, parsed by its
// reader, and carried by the read of that one asset.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "Lumasift_Direct/Scan/FullLibraryScanClient.h"
#include "platform/concurrency/Compute.h"
#include "platform/core/Identifiers.h"
#include "platform/photos/LibraryEditor.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Shared/Hex.h"

namespace fs = std::filesystem;
using namespace lumasift;
using Clock = std::chrono::steady_clock;

namespace {

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Overlapping engine requests time themselves on threads of their own, so a watch takes a lock.
struct Stopwatch {
    std::mutex mutex;
    double total = 0;
    std::int64_t calls = 0;
    template <typename F>
    auto time(F&& f) {
        const auto start = Clock::now();
        struct Add {
            Stopwatch& w;
            Clock::time_point start;
            ~Add() {
                std::lock_guard lock(w.mutex);
                w.total += seconds(Clock::now() - start);
                ++w.calls;
            }
        } add{*this, start};
        return f();
    }
};

Stopwatch readWatch, inspectWatch, engineWatch;

// Forwards to the real source and times the reads.
class TimedSource final : public LibraryPagedSource {
public:
    explicit TimedSource(std::shared_ptr<PhotoKitLibrarySource> base) : base_(std::move(base)) {}
    std::unique_ptr<LibrarySelectionCursor> openSelection(concurrency::CancellationToken c) override {
        return readWatch.time([&] { return base_->openSelection(c); });
    }
    std::vector<LibraryAssetDescriptor> descriptors(concurrency::CancellationToken c) override {
        return base_->descriptors(c);
    }
    PhotoResourceSnapshot snapshot(const LibraryAssetDescriptor& d, const fs::path& folder, std::int64_t cap,
                                   concurrency::CancellationToken c) override {
        return readWatch.time([&] { return base_->snapshot(d, folder, cap, c); });
    }
    NativeAssetSource identity(const std::string& id) override { return base_->identity(id); }
    std::optional<AlbumLibraryBinding> albumLibraryBinding() override { return base_->albumLibraryBinding(); }
    std::size_t snapshotsAtOnce() const override { return base_->snapshotsAtOnce(); }
    NativeAssetSource source(const std::string& id, const std::string& role) override { return base_->source(id, role); }
    NativePresentation presentation(const std::string& id) override { return base_->presentation(id); }

private:
    std::shared_ptr<PhotoKitLibrarySource> base_;
};

class TimedInspector final : public LibraryDiskInspector {
public:
    LibraryDiskState inspect(const fs::path& folder) const override {
        return inspectWatch.time([&] { return base_.inspect(folder); });
    }

private:
    LocalLibraryDiskInspector base_;
};

class TimedSession final : public LibraryIndexSession {
public:
    explicit TimedSession(std::unique_ptr<LibraryIndexSession> base) : base_(std::move(base)) {}
    void ingest(const std::vector<LibraryIndexEntry>& e, concurrency::CancellationToken c) override {
        engineWatch.time([&] {
            base_->ingest(e, c);
            return 0;
        });
    }
    LibraryIndexOutput finalize(concurrency::CancellationToken c) override {
        return engineWatch.time([&] { return base_->finalize(c); });
    }
    LibraryIndexOutput finalize(const Progress& p, concurrency::CancellationToken c) override {
        return engineWatch.time([&] { return base_->finalize(p, c); });
    }
    void close() override { base_->close(); }
    bool overlapsReads() const override { return base_->overlapsReads(); }
    IngestJob queueIngest(std::vector<LibraryIndexEntry> e) override {
        return [job = base_->queueIngest(std::move(e))](concurrency::CancellationToken c) {
            engineWatch.time([&] {
                job(std::move(c));
                return 0;
            });
        };
    }
    bool overlapsBatches() const override { return base_->overlapsBatches(); }

private:
    std::unique_ptr<LibraryIndexSession> base_;
};

class TimedEngine final : public LibraryIndexedEngine {
public:
    explicit TimedEngine(std::shared_ptr<LibraryEngineBridge> base) : base_(std::move(base)) {}
    PreviewReport scan(const PhotoScanSnapshot& s, const fs::path& root, concurrency::CancellationToken c) override {
        return engineWatch.time([&] { return base_->scan(s, root, c); });
    }
    std::unique_ptr<LibraryIndexSession> makeIndexSession(std::int64_t n, const fs::path& root, ByteView key,
                                                          concurrency::CancellationToken c) override {
        return std::make_unique<TimedSession>(engineWatch.time([&] { return base_->makeIndexSession(n, root, key, c); }));
    }

private:
    std::shared_ptr<LibraryEngineBridge> base_;
};

// CPU seconds (user and system) of this process, or of its ended children (the engine's requests).
double cpuSeconds(int who) {
    rusage usage{};
    getrusage(who, &usage);
    auto at = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
    return at(usage.ru_utime) + at(usage.ru_stime);
}

// The entries in batches of 64: queued in order, each run on a thread of its own, with up to atOnce with
// the engine at once, the oldest awaited first; or, with atOnce 0, one at a time on the caller's thread.
void ingestInBatches(LibraryIndexSession& session, const std::vector<LibraryIndexEntry>& entries, std::size_t atOnce) {
    std::deque<concurrency::Joinable<void>> running;
    for (std::size_t i = 0; i < entries.size(); i += 64) {
        std::vector<LibraryIndexEntry> batch(
            entries.begin() + static_cast<std::ptrdiff_t>(i),
            entries.begin() + static_cast<std::ptrdiff_t>(std::min(entries.size(), i + 64)));
        if (atOnce == 0) {
            session.ingest(batch);
            continue;
        }
        while (running.size() >= atOnce) {
            running.front().get();
            running.pop_front();
        }
        running.push_back(concurrency::startJoinable([job = session.queueIngest(std::move(batch))] { job({}); },
                                                     concurrency::WorkerPool::shared()));
    }
    for (; !running.empty(); running.pop_front()) running.front().get();
}

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

int usage() {
    std::cerr << "usage: bench_scan [--count N] [--photos DIR] [--copies N] [--keep] [--folder DIR]\n"
                 "       bench_scan --sizes N,N,...\n"
                 "       bench_scan --huge-keywords K [--count N]\n";
    return 2;
}

// Runs this program with the arguments and returns what it printed; throws when it fails.
std::string runSelf(const std::string& arguments) {
    // Appended piece by piece: GCC 12 at -O3 takes the one-line concatenation for an overlapping copy.
    std::string command = "'";
    command.append(fs::read_symlink("/proc/self/exe").string()).append("' ").append(arguments);
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("cannot run " + command);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command + "\n" + out);
    return out;
}

// --sizes: one sample library per size, made and scanned in processes of their own.
int compareSizes(const std::string& list) {
    std::vector<std::size_t> sizes;
    std::stringstream items(list);
    for (std::string item; std::getline(items, item, ',');) sizes.push_back(static_cast<std::size_t>(std::stoul(item)));
    if (sizes.empty()) return usage();
    std::cout << "photos  per photo (ms)  scan (s)  peak memory (MiB): all read  whole scan"
                 "  growth per added photo (KiB): all read  whole scan (goal: under 1)\n";
    std::int64_t lastPhotos = 0;
    long lastWalkKiB = 0, lastPeakKiB = 0;
    for (std::size_t size : sizes) {
        const fs::path folder = fs::temp_directory_path() / ("lumasift-bench-scan-" + newUuid());
        const std::string where = " --folder '" + folder.string() + "'";
        try {
            runSelf("--count " + std::to_string(size) + " --make-only" + where);
            std::stringstream line(runSelf("--scan-only" + where));
            std::string tag;
            std::int64_t photos = 0;
            double scanSeconds = 0;
            long walkPeakKiB = 0, peakKiB = 0;
            line >> tag >> photos >> scanSeconds >> walkPeakKiB >> peakKiB;
            if (tag != "scan-only" || photos < 1) throw std::runtime_error("unexpected output: " + line.str());
            std::cout << std::setw(6) << photos << "  " << std::setw(17) << std::fixed << std::setprecision(3)
                      << 1000.0 * scanSeconds / static_cast<double>(photos) << "  " << std::setw(8) << std::setprecision(1)
                      << scanSeconds << "  " << std::setw(27) << static_cast<double>(walkPeakKiB) / 1024.0 << "  "
                      << std::setw(10) << static_cast<double>(peakKiB) / 1024.0;
            if (lastPhotos > 0 && photos > lastPhotos) {
                const double added = static_cast<double>(photos - lastPhotos);
                std::cout << "  " << std::setw(38) << std::setprecision(2)
                          << static_cast<double>(walkPeakKiB - lastWalkKiB) / added << "  " << std::setw(10)
                          << static_cast<double>(peakKiB - lastPeakKiB) / added;
            }
            std::cout << std::endl;
            lastPhotos = photos;
            lastWalkKiB = walkPeakKiB;
            lastPeakKiB = peakKiB;
        } catch (const std::exception& error) {
            std::cerr << "bench_scan: " << error.what() << "\n";
            std::error_code ignored;
            fs::remove_all(folder, ignored);
            return 2;
        }
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    return 0;
}

// The seconds of one scan of the library in `folder`, run in a process of its own.
double scanSecondsOf(const fs::path& folder) {
    std::stringstream line(runSelf("--scan-only --folder '" + folder.string() + "'"));
    std::string tag;
    std::int64_t photos = 0;
    double scanSeconds = 0;
    line >> tag >> photos >> scanSeconds;
    if (tag != "scan-only" || photos < 1) throw std::runtime_error("unexpected output: " + line.str());
    return scanSeconds;
}

// --huge-keywords: the same sample library with and without one asset of `keywords` keywords, each made
// once, then scanned in fresh processes in turn, round after round (which of the two goes first alternates),
// so that a load that changes during the run weighs on both alike. Each round's ratio compares two scans
// taken side by side; the middle ratio and the ratio of the middle times stand for the run, and both are
// held to the goal.
int compareHugeKeywords(std::size_t count, std::size_t keywords) {
    constexpr int kRounds = 5;
    const std::string tag = newUuid();
    const fs::path plainFolder = fs::temp_directory_path() / ("lumasift-bench-scan-" + tag + "-plain");
    const fs::path hugeFolder = fs::temp_directory_path() / ("lumasift-bench-scan-" + tag + "-keywords");
    const auto removeBoth = [&] {
        std::error_code ignored;
        fs::remove_all(plainFolder, ignored);
        fs::remove_all(hugeFolder, ignored);
    };
    std::vector<double> plain, huge, ratios;
    try {
        for (const auto& [folder, words] : {std::pair{plainFolder, std::size_t{0}}, std::pair{hugeFolder, keywords}}) {
            runSelf("--count " + std::to_string(count) + " --make-only --keywords " + std::to_string(words) +
                    " --folder '" + folder.string() + "'");
        }
        for (int round = 0; round < kRounds; ++round) {
            double plainSeconds = 0, hugeSeconds = 0;
            if (round % 2 == 0) {
                plainSeconds = scanSecondsOf(plainFolder);
                hugeSeconds = scanSecondsOf(hugeFolder);
            } else {
                hugeSeconds = scanSecondsOf(hugeFolder);
                plainSeconds = scanSecondsOf(plainFolder);
            }
            plain.push_back(plainSeconds);
            huge.push_back(hugeSeconds);
            ratios.push_back(hugeSeconds / plainSeconds);
        }
    } catch (const std::exception& error) {
        std::cerr << "bench_scan: " << error.what() << "\n";
        removeBoth();
        return 2;
    }
    removeBoth();
    const auto middle = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const auto range = [](const std::vector<double>& values) {
        const auto [low, high] = std::minmax_element(values.begin(), values.end());
        std::ostringstream text;
        text << std::fixed << std::setprecision(3) << *low << " to " << *high;
        return text.str();
    };
    const double plainMiddle = middle(plain), hugeMiddle = middle(huge);
    const double ratioOfMiddles = hugeMiddle / plainMiddle, middleRatio = middle(ratios);
    std::cout << std::fixed << std::setprecision(3) << "plain library:       " << plainMiddle << " s  (" << kRounds
              << " scans of " << count << " photos: " << range(plain) << " s)\n"
              << "one asset with " << keywords << " keywords: " << hugeMiddle << " s  (" << range(huge) << " s; it adds "
              << hugeMiddle - plainMiddle << " s)\n"
              << std::setprecision(2) << "huge keywords / plain, scans taken side by side: " << middleRatio
              << "  (rounds: ";
    for (std::size_t i = 0; i < ratios.size(); ++i) std::cout << (i > 0 ? ", " : "") << ratios[i];
    std::cout << ");  of the middle times: " << ratioOfMiddles << "  (goal: at most 2)"
              << (middleRatio > 2 || ratioOfMiddles > 2 ? "   OVER GOAL" : "") << std::endl;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t count = 300;
    bool keep = false;
    std::size_t copies = PhotoKitLibrarySource::kSnapshotsAtOnce;
    bool makeOnly = false;  // --sizes' first step: make the library and stop
    bool scanOnly = false;  // --sizes' second step: one scan, one line of figures
    bool counted = false;
    std::size_t keywords = 0;  // --make-only: this many keywords on the library's first asset
    std::optional<std::size_t> hugeKeywords;
    fs::path folder;
    fs::path photosFolder;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--count" && i + 1 < argc) {
            count = static_cast<std::size_t>(std::stoul(argv[++i]));
            counted = true;
        } else if (arg == "--huge-keywords" && i + 1 < argc) {
            hugeKeywords = static_cast<std::size_t>(std::stoul(argv[++i]));
        } else if (arg == "--keywords" && i + 1 < argc) {
            keywords = static_cast<std::size_t>(std::stoul(argv[++i]));
        } else if (arg == "--photos" && i + 1 < argc) {
            photosFolder = argv[++i];
        } else if (arg == "--copies" && i + 1 < argc) {
            copies = static_cast<std::size_t>(std::stoul(argv[++i]));
        } else if (arg == "--keep") {
            keep = true;
        } else if (arg == "--folder" && i + 1 < argc) {
            folder = argv[++i];
        } else if (arg == "--sizes" && i + 1 < argc) {
            return compareSizes(argv[++i]);
        } else if (arg == "--make-only") {
            makeOnly = keep = true;
        } else if (arg == "--scan-only") {
            scanOnly = keep = true;
        } else {
            return usage();
        }
    }
    if (hugeKeywords) return compareHugeKeywords(counted ? count : 30, *hugeKeywords);
    if (folder.empty()) folder = fs::temp_directory_path() / ("lumasift-bench-scan-" + newUuid());
    fs::create_directories(folder);
    folder = fs::canonical(folder);
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);

    const fs::path support = folder / "Support";
    const fs::path library = folder / "Library";
    const fs::path runtime = support / "LumasiftStoreProbe" / ("Runtime-" + newUuid());
    ::setenv("LUMASIFT_APP_SUPPORT", support.c_str(), 1);
    ::setenv("LUMASIFT_PHOTO_LIBRARY", library.c_str(), 1);
    fs::create_directories(runtime);
    fs::permissions(support / "LumasiftStoreProbe", fs::perms::owner_all, fs::perm_options::replace);
    fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);

    int status = 0;
    try {
        if (fs::exists(library / "library.sqlite3")) {
            // A kept library is scanned again as it is.
        } else if (!photosFolder.empty()) {
            auto editor = photos::LibraryEditor::create(library);
            editor.setAuthorization(photos::AuthorizationStatus::authorized);
            const auto imported = editor.importFolder(photosFolder, photos::ImportOptions{.copy = false});
            std::cout << "made a library of " << imported.imported.size() << " photos from " << photosFolder.string()
                      << " (" << imported.skipped.size() << " files skipped)\n";
        } else {
            if (!makeOnly)
                std::cout << "making a sample library of " << count << " photos in " << library.string() << "\n";
            photos::makeSampleLibrary(library, {count, 1});
            if (keywords > 0) {
                auto editor = photos::LibraryEditor::open(library);
                editor.setKeywordsAvailable(true);
                std::vector<std::string> words;
                words.reserve(keywords);
                for (std::size_t k = 0; k < keywords; ++k) words.push_back("keyword-" + std::to_string(k));
                // A photo the scan reads: the first one that is not hidden.
                for (const std::string& id : editor.assetIdentifiers()) {
                    if (editor.asset(id).isHidden) continue;
                    editor.setKeywords(id, words);
                    break;
                }
            }
        }
        if (makeOnly) return 0;
        // A library just made leaves its photos to be written back: flushed first, so that write-back runs
        // beside neither the scan nor the engine's runs measured after it.
        ::sync();
        EngineHost host;
        host.bundle = fs::path(LUMASIFT_BUILD_DIR) / "Lumasift.app";
        const Bytes key = crypto::randomBytes(32);

        // The source as the application composes it, with the scripting reader: its runner is the one the
        // build placed in the bundle, beside the application (this program is not there).
        ::setenv("LUMASIFT_PHOTOS_SCRIPT_RUNNER", (host.bundle / "Contents" / "MacOS" / "photos-script").c_str(), 1);
        PhotoKitLibrarySource::Options options;
        options.library = photos::PhotoLibrary::open(library);
        options.snapshotsAtOnce = copies;
        auto base = std::make_shared<PhotoKitLibrarySource>(options);

        // --- The whole scan, live limits ---
        FullLibraryScanClient client(std::make_shared<TimedSource>(base),
                                     std::make_shared<TimedEngine>(std::make_shared<LibraryEngineBridge>(nullptr, host)),
                                     runtime, key, 536'870'912, 256, LibraryDiskPolicy::live(),
                                     std::make_shared<TimedInspector>(), LibraryIndexBatchPolicy{64, 536'870'912},
                                     nullptr);
        // The peak once every photo was read (progress 0.85), before the engine's results come back.
        long walkPeakKiB = 0;
        const double scanCpuStart = cpuSeconds(RUSAGE_SELF);
        const double engineCpuStart = cpuSeconds(RUSAGE_CHILDREN);
        const auto start = Clock::now();
        const PreviewReport report = client.scan([&](double fraction) {
            if (fraction >= 0.85 && walkPeakKiB == 0) walkPeakKiB = peakResidentKiB();
        });
        const double scanSeconds = seconds(Clock::now() - start);
        const double scanCpu = cpuSeconds(RUSAGE_SELF) - scanCpuStart;
        const double scanEngineCpu = cpuSeconds(RUSAGE_CHILDREN) - engineCpuStart;
        const long scanPeakKiB = peakResidentKiB();
        const auto coverage = client.currentCoverage();
        const std::int64_t photosRead = report.resourceCount;
        std::size_t similar = report.similarGroups ? report.similarGroups->size() : 0;
        client.releaseCatalog();
        if (scanOnly) {
            std::cout << "scan-only " << coverage.selectionCount << " " << scanSeconds << " " << walkPeakKiB << " "
                      << scanPeakKiB << "\n";
            return 0;
        }

        // --- The engine alone on the same files: the resources staged once, then ingested in batches ---
        const fs::path staging = runtime / ("Library-" + newUuid());
        fs::create_directories(staging);
        fs::permissions(staging, fs::perms::owner_all, fs::perm_options::replace);
        std::vector<LibraryIndexEntry> entries;
        const auto readStart = Clock::now();
        {
            auto cursor = base->openSelection({});
            std::int64_t slot = 0;
            for (auto page = cursor->next(256, {}); !page.empty(); page = cursor->next(256, {})) {
                for (const auto& d : page) {
                    const std::string name = newUuid();
                    fs::create_directories(staging / name);
                    auto read = base->snapshot(d, staging / name, 134'217'728, {});
                    read.cachePath = name + "/" + read.cachePath;
                    read.assetID = nativeAssetToken(d.nativeID, key);
                    read.resourceID = nativeResourceToken(d.nativeID, "original-photo-0", key);
                    read.completeAssetEvidence.reset();
                    entries.emplace_back(LibraryIndexReadyEntry{slot++, std::move(read), "r"});
                }
            }
            cursor->close();
        }
        const double readSeconds = seconds(Clock::now() - readStart);
        LibraryEngineBridge engine(nullptr, host);
        auto session = engine.makeIndexSession(static_cast<std::int64_t>(entries.size()), staging, key);
        const double aloneCpuStart = cpuSeconds(RUSAGE_CHILDREN);
        const auto ingestStart = Clock::now();
        ingestInBatches(*session, entries, 0);
        const double ingestSeconds = seconds(Clock::now() - ingestStart);
        const auto finalizeStart = Clock::now();
        session->finalize();
        const double finalizeSeconds = seconds(Clock::now() - finalizeStart);
        const double aloneCpu = cpuSeconds(RUSAGE_CHILDREN) - aloneCpuStart;
        session->close();

        // --- The engine alone again, its batches overlapped as the scan sends them ---
        auto overlapped = engine.makeIndexSession(static_cast<std::int64_t>(entries.size()), staging, key);
        const std::size_t batchesAtOnce = FullLibraryScanClient::batchesInFlight(*overlapped);
        const auto overlappedStart = Clock::now();
        ingestInBatches(*overlapped, entries, batchesAtOnce);
        const double overlappedSeconds = seconds(Clock::now() - overlappedStart);
        const auto overlappedFinalizeStart = Clock::now();
        overlapped->finalize();
        const double overlappedFinalizeSeconds = seconds(Clock::now() - overlappedFinalizeStart);
        overlapped->close();
        fs::remove_all(staging);

        const double n = static_cast<double>(photosRead);
        const double scanRate = n / scanSeconds;
        const double ingestRate = static_cast<double>(entries.size()) / ingestSeconds;
        const double engineRate = static_cast<double>(entries.size()) / (ingestSeconds + finalizeSeconds);
        const double overlappedRate = static_cast<double>(entries.size()) / overlappedSeconds;
        const double overlappedEngineRate = static_cast<double>(entries.size()) /
                                            (overlappedSeconds + overlappedFinalizeSeconds);
        std::cout << std::fixed << std::setprecision(1);
        std::cout << "selection " << coverage.selectionCount << ", photos read " << photosRead << ", exact groups "
                  << report.exactResourceGroups.size() << ", similar groups " << similar << "\n";
        std::cout << "full scan:            " << scanRate << " photos/s  (" << std::setprecision(3) << scanSeconds
                  << " s)\n"
                  << std::setprecision(1);
        std::cout << "engine ingest alone:  " << ingestRate << " photos/s  (" << std::setprecision(3) << ingestSeconds
                  << " s; with finalize " << std::setprecision(1) << engineRate << " photos/s)\n";
        std::cout << "engine overlapped:    " << overlappedRate << " photos/s  (" << std::setprecision(3)
                  << overlappedSeconds << " s; with finalize " << std::setprecision(1) << overlappedEngineRate
                  << " photos/s; up to " << batchesAtOnce << " batches at once, as the scan sends them)\n";
        std::cout << "library reads alone:  " << static_cast<double>(entries.size()) / readSeconds << " photos/s  ("
                  << std::setprecision(3) << readSeconds << " s: the source's snapshot of every photo, nothing else)\n"
                  << std::setprecision(1);
        std::cout << "scan / ingest:        " << std::setprecision(2) << scanRate / ingestRate << "; with finalize "
                  << scanRate / engineRate
                  << "  (goal with finalize: at least 0.60 on the sample, 0.85 on 12-megapixel photos)\n";
        std::cout << "scan / overlapped:    " << scanRate / overlappedRate << "; with finalize "
                  << scanRate / overlappedEngineRate << "\n";
        std::cout << std::setprecision(3) << "where the scan went: reading " << readWatch.total << " s ("
                  << readWatch.calls << " calls), disk inspections " << inspectWatch.total << " s (" << inspectWatch.calls
                  << " calls), engine " << engineWatch.total
                  << " s (its ingests run while the next batch is read), the scan less these three "
                  << scanSeconds - readWatch.total - inspectWatch.total - engineWatch.total << " s\n";
        std::cout << "CPU time (steadier than wall time on a busy machine): the scan's own process " << scanCpu
                  << " s, its engine requests " << scanEngineCpu << " s; the engine alone " << aloneCpu << " s\n";
        std::cout << "peak resident memory: " << scanPeakKiB / 1024 << " MiB by the end of the scan, "
                  << peakResidentKiB() / 1024 << " MiB in all\n";
    } catch (const std::exception& error) {
        std::cerr << "bench_scan: " << error.what() << "\n";
        status = 2;
    }
    if (!keep) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    } else {
        std::cout << "kept " << folder.string() << "\n";
    }
    return status;
}
