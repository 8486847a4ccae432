#include "platform/photos/ImageManager.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <set>
#include <stop_token>
#include <thread>
#include <variant>

#include "platform/core/Cores.h"
#include "platform/imaging/ImageFormat.h"
#include "platform/photos/SerialQueue.h"

namespace lumasift::photos {

namespace {

struct Request {
    ImageRequestId id = kInvalidImageRequestId;
    std::string assetID;
    ImageTargetSize target;
    ImageContentMode mode = ImageContentMode::aspectFit;
    ImageRequestOptions options;
    ImageResultHandler handler;
    std::stop_source stop;
    // Only makes the cached rendition: a hit decodes nothing and the final result carries no image.
    bool prepareOnly = false;
};

// A rendition decoded and encoded for a request, to be written to the cache once the request's result is
// delivered.
struct PendingRendition {
    std::string revision;
    std::int64_t side = 0;
    Bytes encoded;
};

ImageResult failed(int code, std::string message) {
    ImageResult result;
    result.error = photosError(code, std::move(message));
    return result;
}

ImageResult cancelledResult() {
    ImageResult result;
    result.cancelled = true;
    return result;
}

ImageResult imageResult(imaging::RgbaBitmap bitmap, bool degraded = false) {
    ImageResult result;
    result.image = std::make_shared<imaging::RgbaBitmap>(std::move(bitmap));
    result.degraded = degraded;
    return result;
}

// The longer side of the picture once fitted into (aspectFit) or over (aspectFill) the target; never more
// than the asset's own. A target without area asks for the whole picture.
std::int64_t targetSide(const Asset& asset, ImageTargetSize target, ImageContentMode mode) {
    const std::int64_t longer = std::max(asset.pixelWidth, asset.pixelHeight);
    if (target.width < 1 || target.height < 1) return std::max<std::int64_t>(1, longer);
    if (asset.pixelWidth < 1 || asset.pixelHeight < 1) return std::max(target.width, target.height);
    const double scaleX = static_cast<double>(target.width) / static_cast<double>(asset.pixelWidth);
    const double scaleY = static_cast<double>(target.height) / static_cast<double>(asset.pixelHeight);
    const double scale = mode == ImageContentMode::aspectFit ? std::min(scaleX, scaleY) : std::max(scaleX, scaleY);
    const auto side = static_cast<std::int64_t>(std::ceil(static_cast<double>(longer) * scale - 1e-9));
    return std::clamp<std::int64_t>(side, 1, longer);
}

// Reads the whole file, refusing one over `limit` bytes before reading it.
std::variant<Bytes, PhotosError> readOriginal(const std::filesystem::path& file, std::int64_t limit) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return photosError(kErrorResourceUnreadable, "the photo cannot be opened");
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return photosError(kErrorResourceUnreadable, "the photo is not a regular file");
    }
    if (st.st_size > limit) {
        ::close(fd);
        return photosError(kErrorImageTooLarge, "the photo is over the byte budget");
    }
    Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        const ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return photosError(kErrorResourceUnreadable, "the photo cannot be read");
        }
        if (n == 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    bytes.resize(filled);
    return bytes;
}

}  // namespace

struct ImageManager::State {
    State(std::shared_ptr<PhotoLibrary> library, DerivativeCache& cache, std::size_t threads)
        : library(std::move(library)), cache(cache), threadCount(threads == 0 ? allowedCoreCount() : threads) {}

    std::shared_ptr<PhotoLibrary> library;
    DerivativeCache& cache;  // the manager's; the manager joins the pool before it goes
    const std::size_t threadCount;

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Request>> queue;  // newest at the back
    std::map<ImageRequestId, std::shared_ptr<Request>> live;
    std::vector<std::thread> threads;
    bool stopping = false;
    ImageRequestId nextId = 1;
    std::function<void()> beforeEachJob;
    std::atomic<std::uint64_t> decodes{0};
    // The cached renditions some request is making now (asset, revision, side): another request for one
    // of them waits and then reads the cache, so an original is decoded once however many ask at a time.
    std::mutex renditionMutex;
    std::condition_variable_any renditionMade;
    std::set<std::string> renditionsInProgress;

    // Holds the right to make one rendition; whoever takes it reads the cache first.
    class RenditionTurn {
    public:
        RenditionTurn(State& state, std::string key) : state_(state), key_(std::move(key)) {}
        ~RenditionTurn() {
            if (!held_) return;
            {
                std::lock_guard lock(state_.renditionMutex);
                state_.renditionsInProgress.erase(key_);
            }
            state_.renditionMade.notify_all();
        }
        RenditionTurn(const RenditionTurn&) = delete;
        RenditionTurn& operator=(const RenditionTurn&) = delete;

        // False when the request was cancelled while it waited.
        bool take(const std::stop_token& stop) {
            std::unique_lock lock(state_.renditionMutex);
            if (!state_.renditionMade.wait(lock, stop, [&] { return state_.renditionsInProgress.count(key_) == 0; })) {
                return false;
            }
            state_.renditionsInProgress.insert(key_);
            held_ = true;
            return true;
        }

    private:
        State& state_;
        std::string key_;
        bool held_ = false;
    };

    ImageRequestId add(const std::shared_ptr<Request>& request) {
        request->id = nextId;
        nextId = nextId == INT32_MAX ? 1 : nextId + 1;
        live[request->id] = request;
        return request->id;
    }

    void finish(ImageRequestId id) {
        std::lock_guard lock(mutex);
        live.erase(id);
    }

    void work() {
        pthread_setname_np(pthread_self(), "lumasift-image");
        for (;;) {
            std::shared_ptr<Request> request;
            std::function<void()> hook;
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [&] { return stopping || !queue.empty(); });
                if (queue.empty()) return;
                request = std::move(queue.back());
                queue.pop_back();
                hook = beforeEachJob;
            }
            if (hook) hook();
            run(*request);
            // What the handler holds goes before the request counts as finished.
            request->handler = nullptr;
            finish(request->id);
        }
    }

    void run(Request& request) {
        const std::stop_token stop = request.stop.get_token();
        ImageResult final;
        // Held until the rendition is written, so a request waiting for it then finds it in the cache.
        std::optional<RenditionTurn> turn;
        std::optional<PendingRendition> pending;
        if (stop.stop_requested()) {
            final = cancelledResult();
        } else {
            const bool opportunistic = request.options.deliveryMode == ImageDeliveryMode::opportunistic &&
                                       !request.options.synchronous;
            const std::function<void(ImageResult)> degraded = [&](ImageResult picture) {
                if (!stop.stop_requested() && request.handler) request.handler(std::move(picture));
            };
            final = serve(request, stop, opportunistic ? &degraded : nullptr, turn, pending);
        }
        if (stop.stop_requested() && !final.cancelled) final = cancelledResult();
        if (request.handler) request.handler(std::move(final));
        // The rendition's write comes after the delivery; a request cancelled after its decode still keeps
        // what the decode made.
        if (pending) keepRendition(request.assetID, *pending);
    }

    void keepRendition(const std::string& assetID, const PendingRendition& rendition) {
        // The cache lives in the library's folder: once the library was moved away or another one stands
        // there, a rendition written there would leave a folder behind at the old path, or put this
        // library's renditions into another's.
        if (!holdsTheLibrary()) return;
        try {
            cache.write(assetID, rendition.revision, rendition.side, rendition.encoded);
        } catch (const std::exception&) {
            // Only the next request pays for a rendition that could not be kept.
        }
    }

    bool holdsTheLibrary() const {
        const std::optional<PhotosError> reason = library->unavailabilityReason();
        return !reason || reason->domain != kPhotosErrorDomain ||
               (reason->code != kErrorLibraryMissing && reason->code != kErrorLibrarySwitched);
    }

    static std::optional<PendingRendition> encodedRendition(const std::string& revision, std::int64_t side,
                                                            const imaging::RgbaBitmap& bitmap) {
        try {
            return PendingRendition{revision, side, imaging::encodeJpeg(bitmap, kDerivativeQuality)};
        } catch (const std::exception&) {
            // Only the next request pays for a rendition that could not be kept.
            return std::nullopt;
        }
    }

    // The request's final result; `degraded`, when given, receives a quicker, smaller picture when one is
    // at hand. A rendition to be cached is left in `pending`, with `turn` held for it.
    ImageResult serve(const Request& request, const std::stop_token& stop,
                      const std::function<void(ImageResult)>* degraded, std::optional<RenditionTurn>& turn,
                      std::optional<PendingRendition>& pending) {
        // Making renditions is the library's own work, done whatever the authorization.
        const PhotoLibrary::ImageSource source = library->imageSource(request.assetID, request.prepareOnly);
        if (source.error) {
            ImageResult result;
            result.error = source.error;
            return result;
        }
        const std::int64_t side = targetSide(source.asset, request.target, request.mode);
        const bool cacheable = side <= kLargestCachedSide;
        const std::int64_t pixels = request.options.maximumSourcePixels;
        const auto fromCache = [&]() -> std::optional<ImageResult> {
            auto cached = cache.read(request.assetID, source.revision, side);
            if (!cached) return std::nullopt;
            if (request.prepareOnly) return ImageResult{};
            try {
                return imageResult(imaging::decodeThumbnail(*cached, side, pixels, stop));
            } catch (const CancellationError&) {
                return cancelledResult();
            } catch (const std::exception&) {
                cache.remove(request.assetID, source.revision, side);
            }
            return std::nullopt;
        };
        if (cacheable) {
            if (auto hit = fromCache()) return std::move(*hit);
            turn.emplace(*this, request.assetID + '\n' + source.revision + '\n' + std::to_string(side));
            if (!turn->take(stop)) return cancelledResult();
            // Read again even when the turn was free: the request that made the rendition may have written it
            // and let go of its turn between the miss above and the take.
            if (auto hit = fromCache()) return std::move(*hit);
        }
        if (stop.stop_requested()) return cancelledResult();
        bool deliveredDegraded = false;
        auto smaller = degraded ? cache.readSmaller(request.assetID, source.revision, side) : std::nullopt;
        if (smaller) {
            try {
                (*degraded)(imageResult(imaging::decodeThumbnail(smaller->second, smaller->first, pixels), true));
                deliveredDegraded = true;
            } catch (const std::exception&) {
                cache.remove(request.assetID, source.revision, smaller->first);
            }
        }
        if (!source.locallyAvailable && !request.options.networkAccessAllowed) {
            return failed(kErrorNetworkAccessRequired, "the photo is not on this device");
        }
        auto read = readOriginal(source.file, request.options.maximumEncodedBytes);
        if (auto* error = std::get_if<PhotosError>(&read)) {
            ImageResult result;
            result.error = std::move(*error);
            return result;
        }
        const Bytes& original = std::get<Bytes>(read);
        if (stop.stop_requested()) return cancelledResult();
        const bool heif = imaging::sniffImageFormat(original) == imaging::ImageFormat::heif;
        std::optional<imaging::RgbaBitmap> embedded;
        try {
            // A thumbnail's size takes a HEIF's embedded thumbnail of at least half the side asked for: the
            // screens show thumbnails far smaller than that, and the whole picture's decode costs seconds.
            const Asset& asset = source.asset;
            const bool withinBudget = asset.pixelWidth >= 1 && asset.pixelHeight >= 1 &&
                                      asset.pixelWidth <= pixels / asset.pixelHeight;
            if (heif && side <= kThumbnailSide && withinBudget) {
                embedded = imaging::decodeEmbeddedThumbnail(original, side, (side + 1) / 2);
            }
            if (degraded && !embedded && !deliveredDegraded && heif) {
                if (auto preview = imaging::decodeEmbeddedThumbnail(original, side))
                    (*degraded)(imageResult(std::move(*preview), true));
            }
        } catch (const std::exception&) {
            // The full decode below reports what is wrong with the data.
            embedded.reset();
        }
        decodes.fetch_add(1);
        imaging::RgbaBitmap bitmap;
        try {
            bitmap = embedded ? std::move(*embedded) : imaging::decodeThumbnail(original, side, pixels, stop);
        } catch (const CancellationError&) {
            return cancelledResult();
        } catch (const Failure<imaging::ImageDecodeError>& failure) {
            if (failure.code() == imaging::ImageDecodeError::budgetExceeded) {
                return failed(kErrorImageTooLarge, "the photo is over the pixel budget");
            }
            return failed(kErrorImageUndecodable, "the photo cannot be decoded");
        } catch (const std::exception&) {
            return failed(kErrorImageUndecodable, "the photo cannot be decoded");
        }
        // The receiver may take the delivered pixels, so the rendition is encoded before the delivery: for a
        // comparison-sized picture that costs a fraction of what a copy's fresh pages alone cost.
        if (cacheable) pending = encodedRendition(source.revision, side, bitmap);
        if (request.prepareOnly) {
            // The import counts what it made: the rendition is written before the result.
            if (pending) keepRendition(request.assetID, *pending);
            pending.reset();
            return ImageResult{};
        }
        return imageResult(std::move(bitmap));
    }
};

std::shared_ptr<ImageManager> ImageManager::make(std::shared_ptr<PhotoLibrary> library, Options options) {
    return std::make_shared<ImageManager>(Private{}, std::move(library), options);
}

ImageManager::ImageManager(Private, std::shared_ptr<PhotoLibrary> library, Options options)
    : library_(std::move(library)),
      cache_(library_->folder() / "derivatives", options.cacheBoundBytes),
      state_(std::make_shared<State>(library_, cache_, options.threads)) {}

ImageManager::~ImageManager() {
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        for (auto& [id, request] : state_->live) request->stop.request_stop();
        threads = std::move(state_->threads);
    }
    state_->wake.notify_all();
    // The queued requests still deliver their cancelled results before the threads end.
    for (std::thread& thread : threads) {
        if (thread.get_id() == std::this_thread::get_id()) {
            // Released on one of its own threads: that thread ends after this request and is joined later.
            detail::handOverThread(std::move(thread), nullptr);
        } else {
            thread.join();
        }
    }
}

ImageRequestId ImageManager::requestImage(const std::string& assetID, ImageTargetSize targetSize,
                                          ImageContentMode contentMode, const ImageRequestOptions& options,
                                          ImageResultHandler handler) {
    auto request = std::make_shared<Request>();
    request->assetID = assetID;
    request->target = targetSize;
    request->mode = contentMode;
    request->options = options;
    request->handler = std::move(handler);
    ImageRequestId id = kInvalidImageRequestId;
    if (options.synchronous) {
        {
            std::lock_guard lock(state_->mutex);
            id = state_->add(request);
        }
        state_->run(*request);
        request->handler = nullptr;
        state_->finish(id);
        return id;
    }
    {
        std::lock_guard lock(state_->mutex);
        id = state_->add(request);
        if (state_->stopping) request->stop.request_stop();
        state_->queue.push_back(request);
        if (state_->threads.size() < state_->threadCount && !state_->stopping) {
            state_->threads.emplace_back([state = state_] { state->work(); });
        }
    }
    state_->wake.notify_one();
    return id;
}

void ImageManager::cancelImageRequest(ImageRequestId id) {
    {
        std::lock_guard lock(state_->mutex);
        const auto found = state_->live.find(id);
        if (found == state_->live.end()) return;
        const std::shared_ptr<Request> request = found->second;
        request->stop.request_stop();
        // A queued request moves to the front of the line, so its cancelled result comes soon.
        const auto queued = std::find(state_->queue.begin(), state_->queue.end(), request);
        if (queued != state_->queue.end()) {
            state_->queue.erase(queued);
            state_->queue.push_back(request);
        }
    }
    state_->wake.notify_one();
}

ImageManager::PreparedDerivatives ImageManager::prepareDerivatives(const std::vector<std::string>& assetIDs,
                                                                   std::int64_t side) {
    if (assetIDs.empty()) return {};
    std::latch done(static_cast<std::ptrdiff_t>(assetIDs.size()));
    // One slot per asset, written by its own request only; the latch orders the writes before the reads.
    std::vector<std::optional<PhotosError>> outcomes(assetIDs.size());
    ImageRequestOptions options;
    options.deliveryMode = ImageDeliveryMode::highQualityFormat;
    for (std::size_t index = 0; index < assetIDs.size(); ++index) {
        auto request = std::make_shared<Request>();
        request->assetID = assetIDs[index];
        request->target = {side, side};
        request->options = options;
        request->prepareOnly = true;
        request->handler = [&done, &outcome = outcomes[index]](ImageResult result) {
            if (result.error) {
                outcome = std::move(result.error);
            } else if (result.cancelled) {
                outcome = photosError(kErrorOperationCancelled, "stopped before it was made");
            }
            done.count_down();
        };
        {
            std::lock_guard lock(state_->mutex);
            state_->add(request);
            if (state_->stopping) request->stop.request_stop();
            // Oldest first at the back is fine here: the order of an import does not matter.
            state_->queue.push_back(request);
            if (state_->threads.size() < state_->threadCount && !state_->stopping) {
                state_->threads.emplace_back([state = state_] { state->work(); });
            }
        }
        state_->wake.notify_one();
    }
    done.wait();
    PreparedDerivatives prepared;
    for (std::size_t index = 0; index < assetIDs.size(); ++index) {
        if (outcomes[index]) {
            prepared.failed.emplace_back(assetIDs[index], std::move(*outcomes[index]));
        } else {
            ++prepared.made;
        }
    }
    return prepared;
}

void ImageManager::setBeforeEachJobForTesting(std::function<void()> hook) {
    std::lock_guard lock(state_->mutex);
    state_->beforeEachJob = std::move(hook);
}

std::uint64_t ImageManager::originalDecodesForTesting() const { return state_->decodes.load(); }

}  // namespace lumasift::photos
