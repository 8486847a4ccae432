#include "LumasiftStoreEngine/core/Analysis.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <exception>
#include <fcntl.h>
#include <pthread.h>
#include <mutex>
#include <system_error>
#include <thread>

#include "LumasiftStoreEngine/core/CacheFiles.h"
#include "LumasiftStoreEngine/core/EngineError.h"
#include "platform/core/Cores.h"

namespace lumasift::engine {
namespace {

// The name the fan-out's threads carry in ps, top and debuggers (the kernel keeps at most 15 characters).
constexpr char kAnalysisThreadName[] = "lumasift-analyz";
static_assert(sizeof kAnalysisThreadName <= 16, "a longer thread name would be refused");

std::string nameOf(std::string_view listName, std::size_t index) {
    return std::string(listName) + "[" + std::to_string(index) + "]";
}

// Two resources naming one file are refused before any file is read: the check costs an open per
// resource, where reading and decoding one file named thousands of times would cost seconds.
std::vector<FileIdentity> identifyDistinct(int rootFd, std::span<const ResourceRequest> resources,
                                           std::string_view listName) {
    std::vector<FileIdentity> identities;
    identities.reserve(resources.size());
    for (std::size_t i = 0; i < resources.size(); ++i) {
        identities.push_back(identifyConfined(rootFd, resources[i].cachePath, nameOf(listName, i)));
    }
    std::vector<std::size_t> order(resources.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return identities[a] != identities[b] ? identities[a] < identities[b] : a < b;
    });
    for (std::size_t i = 1; i < order.size(); ++i) {
        if (identities[order[i - 1]] == identities[order[i]]) {
            fail(EngineError::invalidRequest,
                 nameOf(listName, order[i]) + ": names the same cached file as " + nameOf(listName, order[i - 1]));
        }
    }
    return identities;
}

ResourceAnalysis analyzeOne(int rootFd, const ResourceRequest& resource, const FileIdentity& identity,
                            const AnalysisOptions& options, const std::string& where) {
    const bool wantHash = options.nearEnabled && resource.captureTime.has_value();
    VerifiedFile file = readVerified(rootFd, resource.cachePath, resource.byteCount, resource.sha256, wantHash,
                                     options.decodeByteLimit, where);
    // Another file put in its place since the check would escape the check for repeats.
    if (file.identity != identity)
        fail(EngineError::fileChanged, where + ": cached file was replaced while the request ran");
    ResourceAnalysis result;
    if (!options.nearEnabled) return result;
    if (!wantHash) {
        result.status = NearStatus::captureTimeUnknown;
        return result;
    }
    result.status = NearStatus::undecodable;
    if (file.content.empty()) return result;  // over the decode byte limit
    try {
        ImageHash hashed = perceptualHash(file.content.view(), options.hashLimits);
        if (hashed.outcome == HashOutcome::ok) {
            result.status = NearStatus::comparable;
            result.hash = hashed.hash;
            result.views = hashed.views;
        }
    } catch (const std::exception&) {
        // A hostile image that makes the decoder give up (even by running out of memory) is only
        // undecodable; the resource still counts and its digest was verified.
    }
    return result;
}

// The CPUs this process may run on (a pinned process gets fewer than the machine has), at most 8.
unsigned defaultWorkers() { return static_cast<unsigned>(std::clamp<std::size_t>(allowedCoreCount(), 1, 8)); }

// Largest first: the work of a resource grows with its bytes (a 12-megapixel PNG costs ten 12-megapixel
// JPEGs), and one large file taken last would keep the batch waiting on one core while the others idle.
std::vector<std::size_t> largestFirst(std::span<const ResourceRequest> resources) {
    std::vector<std::size_t> order(resources.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return resources[a].byteCount > resources[b].byteCount; });
    return order;
}

// Holds byte `place` of the shared file for as long as it lives. A place that cannot be locked is
// worked on anyway: the lock only keeps concurrent analyses from crowding the cores.
class WorkerPlace {
public:
    WorkerPlace(int fd, unsigned place) : fd_(fd), place_(place) {
        if (fd_ < 0) return;
        struct flock lock = oneByteLock(F_WRLCK, off_t(place_));
        while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
            if (errno != EINTR) {
                fd_ = -1;
                return;
            }
        }
    }
    ~WorkerPlace() {
        if (fd_ < 0) return;
        struct flock lock = oneByteLock(F_UNLCK, off_t(place_));
        ::fcntl(fd_, F_OFD_SETLK, &lock);
    }
    WorkerPlace(const WorkerPlace&) = delete;
    WorkerPlace& operator=(const WorkerPlace&) = delete;

private:
    int fd_;
    unsigned place_;
};

void releaseAllTaken(int fd, off_t byte) {
    if (fd < 0 || byte < 0) return;
    struct flock lock = oneByteLock(F_UNLCK, byte);
    ::fcntl(fd, F_OFD_SETLK, &lock);
}

}  // namespace

struct flock oneByteLock(short type, off_t byte) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = byte;
    lock.l_len = 1;
    return lock;
}

std::vector<ResourceAnalysis> analyzeResources(int cacheRootFd, std::span<const ResourceRequest> resources,
                                               const AnalysisOptions& options, std::string_view listName) {
    std::vector<ResourceAnalysis> results(resources.size());
    if (resources.empty()) return results;
    const std::vector<FileIdentity> identities = identifyDistinct(cacheRootFd, resources, listName);
    unsigned workers = options.workers;
    if (workers == 0) workers = defaultWorkers();
    workers = unsigned(std::min<std::size_t>(workers, resources.size()));
    const std::vector<std::size_t> order = largestFirst(resources);

    std::atomic<std::size_t> next{0};
    // The lowest-numbered resource that failed so far; resources numbered after it are not started,
    // those before it still run, so the error reported is the lowest-numbered one whatever the order.
    std::atomic<std::size_t> errorIndex{resources.size()};
    std::mutex errorLock;
    std::exception_ptr error;

    auto work = [&](unsigned place) {
        const WorkerPlace held(options.workerPlacesFd, place);
        while (true) {
            const std::size_t taken = next.fetch_add(1);
            if (taken + 1 == order.size()) releaseAllTaken(options.workerPlacesFd, options.allTakenByte);
            if (taken >= order.size()) return;
            const std::size_t index = order[taken];
            if (index > errorIndex.load(std::memory_order_relaxed)) continue;
            try {
                results[index] =
                    analyzeOne(cacheRootFd, resources[index], identities[index], options, nameOf(listName, index));
            } catch (...) {
                std::lock_guard guard(errorLock);
                if (index < errorIndex.load(std::memory_order_relaxed)) {
                    errorIndex = index;
                    error = std::current_exception();
                }
            }
        }
    };
    if (workers == 1) {
        work(0);
    } else {
        std::vector<std::thread> threads;
        threads.reserve(workers);
        for (unsigned i = 0; i < workers; ++i) {
            try {
                threads.emplace_back([&work, i] {
                    pthread_setname_np(pthread_self(), kAnalysisThreadName);
                    work(i);
                });
            } catch (const std::system_error&) {
                break;  // fewer threads only make it slower
            }
        }
        if (threads.empty()) work(0);
        for (auto& thread : threads) thread.join();
    }
    if (error) std::rethrow_exception(error);
    return results;
}

}  // namespace lumasift::engine
