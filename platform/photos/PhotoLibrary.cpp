#include "platform/photos/PhotoLibrary.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>
#include <openssl/crypto.h>

#include "platform/core/Hex.h"
#include "platform/core/UniqueFd.h"
#include "platform/photos/LibraryDatabase.h"
#include "platform/photos/SerialQueue.h"

namespace lumasift {
template <>
const char* failureName(photos::PhotoLibraryError error) {
    switch (error) {
        case photos::PhotoLibraryError::notFound: return "photos.notFound";
        case photos::PhotoLibraryError::alreadyExists: return "photos.alreadyExists";
        case photos::PhotoLibraryError::invalid: return "photos.invalid";
        case photos::PhotoLibraryError::unreadable: return "photos.unreadable";
        case photos::PhotoLibraryError::ioFailure: return "photos.ioFailure";
    }
    return "photos";
}
}  // namespace lumasift

namespace lumasift::photos {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::filesystem::path defaultLibraryPath() {
    if (const char* path = std::getenv("LUMASIFT_PHOTO_LIBRARY"); path && *path) return path;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / "Pictures" / "Lumasift Photos Library";
}

namespace {

std::mutex gSharedMutex;
std::shared_ptr<PhotoLibrary> gShared;

// Threads handed over by owners destroyed on them (detail::handOverThread).
struct HandedOver {
    std::thread thread;
    std::shared_ptr<const std::atomic<bool>> ended;
};
// Never destroyed: a library released on one of its own threads while the process exits (its watcher
// holding it for a pass as the exit handler lets go of the shared one) hands that thread over after the
// handler has joined the others, and a std::thread destroyed while its thread runs ends the process with
// std::terminate. Such a thread ends with the process.
struct HandedOverThreads {
    std::mutex mutex;
    std::vector<HandedOver> threads;  // under mutex
};
HandedOverThreads& handedOver() {
    static HandedOverThreads* const threads = new HandedOverThreads;
    return *threads;
}

// Joins the handed-over threads that have ended (all of them with `all`), except the caller's own.
void joinHandedOver(bool all) {
    std::vector<std::thread> joining;
    {
        HandedOverThreads& handed = handedOver();
        std::lock_guard lock(handed.mutex);
        const auto me = std::this_thread::get_id();
        std::erase_if(handed.threads, [&](HandedOver& each) {
            if (each.thread.get_id() == me || !(all || (each.ended && *each.ended))) return false;
            joining.push_back(std::move(each.thread));
            return true;
        });
    }
    for (std::thread& thread : joining) thread.join();
}

// At exit the shared library is released (its destructor joins its threads) and every handed-over thread
// is joined. Registered after the crypto library's own exit handler, so it runs before it: a thread that
// ended after that handler would leave what the crypto library keeps per thread (its random state among
// it) behind, found as a leak.
void joinAtExit() {
    std::shared_ptr<PhotoLibrary> shared;
    {
        std::lock_guard lock(gSharedMutex);
        shared = std::move(gShared);
    }
    shared.reset();
    joinHandedOver(true);
}

void registerJoinAtExit() {
    static std::once_flag once;
    std::call_once(once, [] {
        OPENSSL_init_crypto(0, nullptr);
        std::atexit(joinAtExit);
    });
}

struct FileId {
    dev_t device = 0;
    ino_t inode = 0;
    friend bool operator==(const FileId&, const FileId&) = default;
};

std::optional<FileId> fileId(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId{st.st_dev, st.st_ino};
}

// Where a library's database stands: the folder and the database file in it.
struct Place {
    FileId folder;
    FileId file;
    friend bool operator==(const Place&, const Place&) = default;
};

// The folder at a library's path as it stands now, held open, and the database file in it.
struct HeldFolder {
    UniqueFd folder;
    Place place;

    // None when no folder with a database stands at the path.
    static std::optional<HeldFolder> at(const fs::path& path) {
        auto found = db::findLibraryFolder(path).found;
        if (!found) return std::nullopt;
        const struct stat& st = found->folder;
        return HeldFolder{std::move(found->descriptor),
                          {{st.st_dev, st.st_ino}, {found->database.st_dev, found->database.st_ino}}};
    }
};

// Where a library's database stands at its path now, as two lookups by name tell it: the place a connection given
// back is checked against.
std::optional<Place> placeAt(const fs::path& path) {
    const auto folder = fileId(path);
    if (!folder) return std::nullopt;
    const auto file = fileId(db::databasePath(path));
    if (!file) return std::nullopt;
    return Place{*folder, *file};
}

// A connection to a library's database, opened in the folder held, which it names its files through: the
// database, its log and its shared index all come from that one folder, wherever it is moved and whatever folder
// is put at its path meanwhile. (Opened by path, a database could be paired with the log and the shared index of
// another library put in its folder's place between the two opens, and a shared index would be mapped twice and
// cut short under the other mapping.)
struct OpenedDatabase {
    Place place;
    sqlite::Database db;

    // Opens the database of the folder held (at `path` as it was seen), the file seen in it, so that the
    // connection reads that file; none when another was put in its place meanwhile. Throws what the open throws.
    static std::unique_ptr<OpenedDatabase> open(const fs::path& path, HeldFolder held) {
        try {
            sqlite::Database db =
                db::openDatabase(path, false, held.folder.get(),
                                 sqlite::FileIdentity{static_cast<std::uint64_t>(held.place.file.device),
                                                      static_cast<std::uint64_t>(held.place.file.inode)});
            return std::unique_ptr<OpenedDatabase>(new OpenedDatabase{held.place, std::move(db)});
        } catch (const Failure<sqlite::Error>& failure) {
            if (failure.code() == sqlite::Error::replaced) return nullptr;
            throw;
        }
    }
};

// One running data request, shared by its worker and cancelDataRequest.
struct RequestState {
    std::mutex mutex;
    std::condition_variable wake;
    bool cancelled = false;
    std::thread::id worker;

    bool isCancelled() {
        std::lock_guard lock(mutex);
        return cancelled;
    }
    // Waits `delay`; true when the request was cancelled meanwhile.
    bool sleep(std::chrono::milliseconds delay) {
        std::unique_lock lock(mutex);
        if (delay <= 0ms) return cancelled;
        return wake.wait_for(lock, delay, [&] { return cancelled; });
    }
};

// Outlives the library while workers still run, so a worker never touches a destroyed library.
struct RequestRegistry {
    std::mutex mutex;
    std::condition_variable idle;
    std::map<DataRequestId, std::shared_ptr<RequestState>> running;
    DataRequestId nextId = 1;

    DataRequestId add(const std::shared_ptr<RequestState>& state) {
        std::lock_guard lock(mutex);
        DataRequestId id = nextId;
        nextId = nextId == INT32_MAX ? 1 : nextId + 1;
        running[id] = state;
        return id;
    }
    void remove(DataRequestId id) {
        {
            std::lock_guard lock(mutex);
            running.erase(id);
        }
        idle.notify_all();
    }
};

// What a data request reads, decided when it starts.
struct ReadPlan {
    std::optional<PhotosError> error;
    fs::path file;
    FaultKnobs knobs;
};

PhotosError posixReadError(int code, const std::string& what) {
    return photosError(kErrorResourceUnreadable, what + ": " + std::strerror(code));
}

void deliver(const ReadPlan& plan, RequestState& state, const DataChunkHandler& onChunk,
             const DataCompletionHandler& onComplete) {
    const FaultKnobs& knobs = plan.knobs;
    auto complete = [&](std::optional<PhotosError> error) {
        if (state.sleep(knobs.completionDelay)) return;
        if (onComplete) onComplete(std::move(error));
    };
    if (plan.error) return complete(plan.error);
    if (knobs.zeroByteResources) return complete(std::nullopt);

    int fd = ::open(plan.file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return complete(posixReadError(errno, "cannot open the resource"));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return complete(photosError(kErrorResourceUnreadable, "the resource is not a regular file"));
    }
    const std::size_t chunkSize = std::max<std::size_t>(1, knobs.chunkSize);
    Bytes buffer(chunkSize);
    int delivered = 0;
    std::optional<PhotosError> failure;
    while (true) {
        if (knobs.failAfterChunks && delivered >= *knobs.failAfterChunks) {
            failure = photosError(kErrorInjectedFault, "injected failure after " + std::to_string(delivered) + " chunks");
            break;
        }
        std::size_t filled = 0;
        while (filled < chunkSize) {
            ssize_t n = ::read(fd, buffer.data() + filled, chunkSize - filled);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                failure = posixReadError(errno, "cannot read the resource");
                break;
            }
            if (n == 0) break;
            filled += static_cast<std::size_t>(n);
        }
        if (failure || filled == 0) break;
        if (state.sleep(knobs.chunkDelay)) {
            ::close(fd);
            return;
        }
        if (state.isCancelled()) {
            ::close(fd);
            return;
        }
        if (onChunk) onChunk(ByteView(buffer.data(), filled));
        ++delivered;
        if (filled < chunkSize) break;  // end of file
    }
    ::close(fd);
    // An injected failure also ends a resource that has fewer chunks than its count.
    if (!failure && knobs.failAfterChunks) failure = photosError(kErrorInjectedFault, "injected failure at the end");
    if (state.isCancelled()) return;
    complete(std::move(failure));
}

}  // namespace

namespace detail {

void handOverThread(std::thread thread, std::shared_ptr<const std::atomic<bool>> ended) {
    registerJoinAtExit();
    {
        HandedOverThreads& handed = handedOver();
        std::lock_guard lock(handed.mutex);
        handed.threads.push_back({std::move(thread), std::move(ended)});
    }
    joinHandedOver(false);
}

}  // namespace detail

std::shared_ptr<PhotoLibrary> sharedPhotoLibrary() {
    registerJoinAtExit();
    std::lock_guard lock(gSharedMutex);
    if (!gShared) gShared = PhotoLibrary::open(defaultLibraryPath());
    return gShared;
}

void resetSharedPhotoLibraryForTesting() {
    std::shared_ptr<PhotoLibrary> old;
    {
        std::lock_guard lock(gSharedMutex);
        old = std::move(gShared);
    }
}

struct AssetFetchPages::Snapshot {
    // Declared in this order so that the statement is finalized before its connection closes.
    std::unique_ptr<OpenedDatabase> db;
    std::optional<sqlite::Statement> rows;
    bool keywords = false;
};

struct PhotoLibrary::Impl {
    fs::path folder;
    LibraryIdentity identity;
    std::weak_ptr<PhotoLibrary> self;

    // The library's database connections: a read or a change takes one for its whole length, so reads
    // on several threads run side by side. Changes also hold changeMutex, one at a time as before.
    mutable std::mutex poolMutex;
    mutable std::vector<std::unique_ptr<OpenedDatabase>> idle;  // under poolMutex
    mutable std::mutex changeMutex;

    std::mutex observerMutex;
    std::vector<std::weak_ptr<AvailabilityObserver>> observers;
    std::atomic<long long> watchIntervalMs{200};
    bool watching = false;                    // under observerMutex
    std::optional<PhotosError> lastReported;  // watcher thread only (set before it starts)
    // Watcher passes completed, for awaitWatchPassForTesting.
    std::mutex passMutex;
    std::condition_variable passDone;
    std::uint64_t passes = 0;  // under passMutex

    std::shared_ptr<RequestRegistry> requests = std::make_shared<RequestRegistry>();
    // The data requests' worker threads: each is joined once it has ended (at the next request) or when
    // the library is destroyed.
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> ended;
    };
    std::mutex workersMutex;
    std::vector<Worker> workers;  // under workersMutex

    // Takes the workers out, those that have ended or all of them, except the caller's own thread.
    std::vector<Worker> takeWorkers(bool all) {
        std::vector<Worker> taken;
        std::lock_guard lock(workersMutex);
        const auto me = std::this_thread::get_id();
        std::erase_if(workers, [&](Worker& worker) {
            if (worker.thread.get_id() == me || !(all || *worker.ended)) return false;
            taken.push_back(std::move(worker));
            return true;
        });
        return taken;
    }

    // Declared last: destroyed first, so no queued task runs against a half-destroyed library.
    // Shared so that a task can drop its reference to the library before it posts the next task:
    // the library is then never released last by one of its own threads in the common case.
    std::shared_ptr<detail::SerialQueue> callbacks = std::make_shared<detail::SerialQueue>("lumasift-calls");
    std::shared_ptr<detail::SerialQueue> changes = std::make_shared<detail::SerialQueue>("lumasift-change");
    std::shared_ptr<detail::SerialQueue> watcher;

    // One connection, held by one thread until it goes out of scope: an idle one to the database file in the
    // folder that stands at the library's path now, or a new one (none when there is no readable library).
    // A connection whose folder or file no longer stands at the path is let go of as soon as a step finds it so:
    // idle ones when a connection is taken, one in use when it is given back. Its database, log and shared index
    // are then closed while nothing else is under way with them (a library moved away is copied, removed or
    // renamed right after a step refused), and a library put back is opened anew. A change asks for a new one of
    // its own, closed after it: SQLite settles at the open, and at the first read for the shared index, whether
    // a connection may write, so one opened while the database's files could not be written refuses every write
    // after they can.
    class Connection {
    public:
        explicit Connection(const Impl& impl, bool ownConnection = false) : impl_(impl), pooled_(!ownConnection) {
            auto held = HeldFolder::at(impl.folder);
            if (held) place_ = held->place;
            std::vector<std::unique_ptr<OpenedDatabase>> stale;  // closed once the pool is free again
            if (pooled_) {
                std::lock_guard lock(impl_.poolMutex);
                std::erase_if(impl_.idle, [&](std::unique_ptr<OpenedDatabase>& each) {
                    if (place_ && each->place == *place_) return false;
                    stale.push_back(std::move(each));
                    return true;
                });
                if (!impl_.idle.empty()) {
                    db_ = std::move(impl_.idle.back());
                    impl_.idle.pop_back();
                    return;
                }
            }
            stale.clear();
            // A file replaced while it was being opened is opened again, as it stands then.
            for (int attempt = 0; attempt < 3 && held && !db_; ++attempt) {
                try {
                    db_ = OpenedDatabase::open(impl_.folder, std::move(*held));
                } catch (const std::exception&) {
                    return;
                }
                if (db_) break;
                held = HeldFolder::at(impl_.folder);
                place_ = held ? std::optional<Place>(held->place) : std::nullopt;
            }
            if (!db_) return;
            // Reads are point lookups by index; with a connection per reading thread, the default page
            // cache each would grow to (2 MiB) adds up with the library's size.
            try {
                db_->db.exec("PRAGMA cache_size=-256");
            } catch (const std::exception&) {
                db_.reset();
            }
        }
        ~Connection() {
            if (!db_ || !pooled_) return;
            if (placeAt(impl_.folder) != std::optional<Place>(db_->place)) return;  // closed here
            std::lock_guard lock(impl_.poolMutex);
            impl_.idle.push_back(std::move(db_));
        }
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        bool open() const { return db_ != nullptr; }
        // Whether a database stood at the library's path when the connection was taken, which it then reads
        // (with none, there is no connection).
        bool found() const { return place_.has_value(); }
        sqlite::Database& operator*() const { return db_->db; }
        sqlite::Database* operator->() const { return &db_->db; }

    private:
        const Impl& impl_;
        bool pooled_;
        std::optional<Place> place_;
        std::unique_ptr<OpenedDatabase> db_;
    };

    // What a read checks first, taken from the state in one statement: why the library cannot be used
    // now (or none), and while it can, the authorization and the keywords switch. The library is the one
    // with its identifier, whichever file holds it: one moved away and copied back is a new file.
    struct Checked {
        std::optional<PhotosError> reason;
        AuthorizationStatus authorization = AuthorizationStatus::notDetermined;
        bool keywords = false;
    };
    Checked check(const Connection& db) const {
        Checked checked;
        if (!db.found()) {
            checked.reason = photosError(kErrorLibraryMissing, db::findLibraryFolder(folder).databaseIsLink
                                                                   ? db::databaseLinkRefusal(folder)
                                                                   : "no photo library at " + folder.string());
        } else if (!db.open()) {
            checked.reason = photosError(kErrorLibraryMissing, "the photo library cannot be read");
        } else {
            try {
                auto state = db::readCheckedState(*db);
                if (!state.libraryUuid || *state.libraryUuid != identity.uuid) {
                    checked.reason = photosError(kErrorLibrarySwitched, "the photo library was replaced");
                } else {
                    checked.reason = std::move(state.unavailability);
                    checked.authorization = state.authorization;
                    lastAuthorization = static_cast<int>(state.authorization);
                    checked.keywords = state.keywordsAvailable;
                }
            } catch (const std::exception& error) {
                checked.reason =
                    photosError(kErrorLibraryMissing, std::string("the photo library cannot be read: ") + error.what());
            }
        }
        return checked;
    }

    // Why the library cannot be used now, or none.
    std::optional<PhotosError> reason(const Connection& db) const { return check(db).reason; }

    // The access answer recorded in the library. With no library at the path it is the one last read: the library
    // moved away is missing, which is what a step then says, not that access was never given.
    AuthorizationStatus authorization(const Connection& db) const {
        if (!db.found()) return static_cast<AuthorizationStatus>(lastAuthorization.load());
        if (!db.open()) return AuthorizationStatus::notDetermined;
        try {
            const AuthorizationStatus answer = db::readAuthorization(*db);
            lastAuthorization = static_cast<int>(answer);
            return answer;
        } catch (const std::exception&) {
            return AuthorizationStatus::notDetermined;
        }
    }
    mutable std::atomic<int> lastAuthorization{static_cast<int>(AuthorizationStatus::notDetermined)};

    // The SQL condition that limits assets (alias "a") to what the authorization shows; none when
    // nothing is visible.
    static std::optional<std::string> visibilityOf(AuthorizationStatus status) {
        switch (status) {
            case AuthorizationStatus::authorized: return std::string("1");
            case AuthorizationStatus::limited: return std::string("a.in_limited_selection = 1");
            default: return std::nullopt;
        }
    }
    static bool keywordsIn(sqlite::Database& database) {
        try {
            return db::readState(database, db::kKeyKeywordsAvailable).value_or("0") == "1";
        } catch (const std::exception&) {
            return false;
        }
    }

    // The condition every asset query has: what the authorization shows, hidden assets unless asked
    // for, and the query's own condition.
    static std::string assetCondition(const std::string& visibility, const std::string& where, bool excludeHidden) {
        std::string sql = "(" + visibility + ")";
        if (excludeHidden) sql += " AND a.hidden = 0";
        if (!where.empty()) sql += " AND (" + where + ")";
        return sql;
    }

    static std::string orderClause(const std::optional<FetchOptions>& options, const std::string& fallback) {
        if (!options || options->sortDescriptors.empty()) return fallback;
        const auto& sort = options->sortDescriptors.front();
        std::string column;
        if (sort.key == "creationDate") column = "a.creation_date";
        else if (sort.key == "modificationDate") column = "a.modification_date";
        else fail(PhotoLibraryError::invalid, "unsupported sort key: " + sort.key);
        if (sort.ascending) return column + " IS NOT NULL, " + column + ", a.local_id";
        return column + " IS NULL, " + column + " DESC, a.local_id";
    }

    // Runs an asset query: `from` joins "assets a" with whatever it needs and `where` adds conditions;
    // parameters are bound by `bind`. Keywords are read when asked for and the library offers them.
    // A database failure reads as nothing, unless reportFailure asks for it to be thrown (invalid).
    AssetFetchResult queryAssets(const std::string& from, const std::string& where, const std::string& order,
                                 const std::function<void(sqlite::Statement&)>& bind, bool excludeHidden,
                                 bool withKeywords, bool reportFailure = false) const {
        Connection db(*this);
        const auto checked = check(db);
        if (checked.reason) return {};
        auto visibility = visibilityOf(checked.authorization);
        if (!visibility) return {};
        const bool keywords = withKeywords && checked.keywords;
        const std::string sql = "SELECT " + db::assetColumns("a.", keywords) + " FROM " + from + " WHERE " +
                                assetCondition(*visibility, where, excludeHidden) + " ORDER BY " + order;
        try {
            auto statement = db->cached(sql);
            if (bind) bind(*statement);
            std::vector<Asset> assets;
            while (statement->next()) assets.push_back(db::assetFromRow(*statement, 0, keywords));
            return AssetFetchResult(std::move(assets));
        } catch (const Failure<sqlite::Error>& failure) {
            if (reportFailure) fail(PhotoLibraryError::invalid, std::string("database read failed: ") + failure.what());
            return {};
        }
    }

    // The paged form of an asset query without parameters. The snapshot is the read transaction of a
    // connection of its own; what the library shows (identity, availability, authorization, keywords)
    // is read inside that same transaction, so the count, the rows and the rules that chose them all
    // belong to one moment. A database failure reads as nothing, as in queryAssets.
    AssetFetchPages pagedAssets(const std::string& from, const std::string& order, bool excludeHidden,
                                bool withKeywords) const {
        auto held = HeldFolder::at(folder);
        if (!held) return {};
        auto snapshot = std::make_unique<AssetFetchPages::Snapshot>();
        try {
            snapshot->db = OpenedDatabase::open(folder, std::move(*held));
            if (!snapshot->db) return {};
            sqlite::Database& database = snapshot->db->db;
            // Every row is read once, in order: a small page cache (and with it a smaller sorter) keeps a long
            // walk's memory flat.
            database.exec("PRAGMA cache_size=-256");
            database.exec("BEGIN");
            if (db::readState(database, db::kKeyLibraryUuid) != identity.uuid || db::readUnavailability(database)) {
                return {};
            }
            const auto visibility = visibilityOf(db::readAuthorization(database));
            if (!visibility) return {};
            snapshot->keywords = withKeywords && keywordsIn(database);
            const std::string condition = assetCondition(*visibility, "", excludeHidden);
            auto counting = database.prepare("SELECT count(*) FROM " + from + " WHERE " + condition);
            if (!counting.next()) return {};
            const auto count = static_cast<std::size_t>(counting.columnInt64(0));
            snapshot->rows.emplace(database.prepare("SELECT " + db::assetColumns("a.", snapshot->keywords) + " FROM " +
                                                    from + " WHERE " + condition + " ORDER BY " + order));
            return AssetFetchPages(std::move(snapshot), count);
        } catch (const std::exception&) {
            return {};
        }
    }

    CollectionFetchResult queryCollections(const std::string& where, const std::function<void(sqlite::Statement&)>& bind,
                                           bool reportFailure = false) const {
        Connection db(*this);
        const auto checked = check(db);
        if (checked.reason || !visibilityOf(checked.authorization)) return {};
        std::string sql =
            "SELECT c.local_id, c.type, c.subtype, c.title, c.editable FROM collections c WHERE c.is_folder = 0 AND (" +
            where + ") ORDER BY c.id";
        try {
            auto statement = db->cached(sql);
            if (bind) bind(*statement);
            std::vector<AssetCollection> out;
            while (statement->next()) {
                AssetCollection c;
                c.localIdentifier = statement->columnText(0);
                c.assetCollectionType = static_cast<AssetCollectionType>(statement->columnInt64(1));
                c.assetCollectionSubtype = static_cast<AssetCollectionSubtype>(statement->columnInt64(2));
                c.localizedTitle = statement->optionalText(3);
                c.editable = statement->columnInt64(4) != 0;
                out.push_back(std::move(c));
            }
            return CollectionFetchResult(std::move(out));
        } catch (const Failure<sqlite::Error>& failure) {
            if (reportFailure) fail(PhotoLibraryError::invalid, std::string("database read failed: ") + failure.what());
            return {};
        }
    }

    ReadPlan planRead(const AssetResource& resource, const ResourceRequestOptions& options) const {
        ReadPlan plan;
        Connection db(*this);
        const auto checked = check(db);
        if (checked.reason) {
            plan.error = checked.reason;
            return plan;
        }
        try {
            plan.knobs = db::readFaultKnobs(*db);
        } catch (const std::exception&) {
        }
        auto visibility = visibilityOf(checked.authorization);
        if (!visibility) {
            plan.error = photosError(kErrorAccessDenied, "no access to the photo library");
            return plan;
        }
        try {
            auto statement =
                db->cached("SELECT r.path, r.copied, r.locally_available, (" + *visibility +
                           ") FROM resources r JOIN assets a ON a.id = r.asset_id WHERE r.id = ?1 AND a.local_id = ?2");
            statement->bind(1, resource.resourceId);
            statement->bind(2, resource.assetLocalIdentifier);
            if (!statement->next()) {
                plan.error = photosError(kErrorAssetMissing, "the asset or resource no longer exists");
                return plan;
            }
            if (statement->columnInt64(3) == 0) {
                plan.error = photosError(kErrorAccessDenied, "the asset is not in the limited selection");
                return plan;
            }
            if (statement->columnInt64(2) == 0 && !options.networkAccessAllowed) {
                plan.error = photosError(kErrorNetworkAccessRequired, "network access is required for this resource");
                return plan;
            }
            fs::path path = statement->columnText(0);
            plan.file = statement->columnInt64(1) != 0 ? folder / path : path;
        } catch (const Failure<sqlite::Error>& error) {
            plan.error = photosError(kErrorResourceUnreadable, error.what());
        }
        return plan;
    }

    void notifyObservers(const std::shared_ptr<PhotoLibrary>& reported) {
        std::vector<std::shared_ptr<AvailabilityObserver>> targets;
        {
            std::lock_guard lock(observerMutex);
            std::erase_if(observers, [](const auto& weak) { return weak.expired(); });
            for (const auto& weak : observers) {
                if (auto strong = weak.lock()) targets.push_back(std::move(strong));
            }
        }
        for (const auto& observer : targets) observer->libraryDidBecomeUnavailable(reported);
    }

    // One pass of the watcher: reports a transition to unavailable once, with the library that the
    // folder now holds (another instance when the identity changed).
    void poll() {
        std::optional<PhotosError> reason;
        {
            Connection db(*this);
            reason = this->reason(db);
        }
        if (!reason) {
            lastReported.reset();
            return;
        }
        // One report per unavailability; a different reason is a new one.
        if (lastReported && *lastReported == *reason) return;
        lastReported = reason;
        auto me = self.lock();
        if (!me) return;
        std::shared_ptr<PhotoLibrary> reported = me;
        if (reason->is(kPhotosErrorDomain, kErrorLibrarySwitched) && fileId(db::databasePath(folder))) {
            auto other = PhotoLibrary::open(folder);
            if (!other->identity().uuid.empty() && other->identity().uuid != identity.uuid) reported = other;
        }
        notifyObservers(reported);
    }

    static void scheduleWatch(std::weak_ptr<PhotoLibrary> weak, const std::shared_ptr<detail::SerialQueue>& queue,
                              std::chrono::milliseconds delay) {
        queue->postAfter(delay, [weak] {
            std::shared_ptr<detail::SerialQueue> next;
            std::chrono::milliseconds interval{};
            {
                auto library = weak.lock();
                if (!library) return;
                library->impl_->poll();
                {
                    std::lock_guard lock(library->impl_->passMutex);
                    ++library->impl_->passes;
                }
                library->impl_->passDone.notify_all();
                next = library->impl_->watcher;
                interval = std::chrono::milliseconds(library->impl_->watchIntervalMs.load());
            }
            if (next) scheduleWatch(weak, next, interval);
        });
    }
};

PhotoLibrary::PhotoLibrary(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PhotoLibrary::~PhotoLibrary() {
    // Stop queued work first, then cancel running requests and wait for their workers (a worker on
    // this very thread is the one destroying us; it is not waited for).
    impl_->watcher.reset();
    impl_->changes.reset();
    impl_->callbacks.reset();
    auto registry = impl_->requests;
    std::unique_lock lock(registry->mutex);
    for (auto& [id, state] : registry->running) {
        std::lock_guard stateLock(state->mutex);
        state->cancelled = true;
        state->wake.notify_all();
    }
    auto me = std::this_thread::get_id();
    registry->idle.wait(lock, [&] {
        return std::all_of(registry->running.begin(), registry->running.end(),
                           [&](const auto& entry) { return entry.second->worker == me; });
    });
    lock.unlock();
    for (auto& worker : impl_->takeWorkers(true)) worker.thread.join();
    // A worker that released the last reference is still running this destructor: it is joined later.
    std::vector<Impl::Worker> own;
    {
        std::lock_guard workersLock(impl_->workersMutex);
        own.swap(impl_->workers);
    }
    for (auto& worker : own) detail::handOverThread(std::move(worker.thread), std::move(worker.ended));
}

std::shared_ptr<PhotoLibrary> PhotoLibrary::open(const std::filesystem::path& folder) {
    auto impl = std::make_unique<Impl>();
    impl->folder = folder;
    impl->identity.folder = folder;
    {
        Impl::Connection db(*impl);
        if (db.open()) {
            try {
                impl->identity.uuid = db::readState(*db, db::kKeyLibraryUuid).value_or("");
            } catch (const std::exception&) {
            }
        }
    }
    std::shared_ptr<PhotoLibrary> library(new PhotoLibrary(std::move(impl)));
    library->impl_->self = library;
    return library;
}

const std::filesystem::path& PhotoLibrary::folder() const { return impl_->folder; }
const LibraryIdentity& PhotoLibrary::identity() const { return impl_->identity; }

AuthorizationStatus PhotoLibrary::authorizationStatus(AccessLevel) const {
    Impl::Connection db(*impl_);
    return impl_->authorization(db);
}

void PhotoLibrary::requestAuthorization(AccessLevel, std::function<void(AuthorizationStatus)> handler) {
    std::weak_ptr<PhotoLibrary> weak = weak_from_this();
    impl_->callbacks->post([weak, handler = std::move(handler)] {
        auto library = weak.lock();
        if (!library) return;
        AuthorizationStatus answer = AuthorizationStatus::denied;
        {
            auto& impl = *library->impl_;
            std::lock_guard changing(impl.changeMutex);
            // It may write the answer: a connection of its own, as for every change.
            PhotoLibrary::Impl::Connection db(impl, true);
            if (db.open()) {
                try {
                    sqlite::Transaction transaction(*db);
                    answer = db::readAuthorization(*db);
                    if (answer == AuthorizationStatus::notDetermined) {
                        // The stand-in dialog: its answer is preset in the library.
                        auto preset = db::readState(*db, db::kKeyDialogAnswer);
                        int raw = preset ? std::atoi(preset->c_str()) : static_cast<int>(AuthorizationStatus::denied);
                        answer = static_cast<AuthorizationStatus>(raw);
                        if (answer != AuthorizationStatus::authorized && answer != AuthorizationStatus::limited) {
                            answer = AuthorizationStatus::denied;
                        }
                        db::writeState(*db, db::kKeyAuthorization, std::to_string(static_cast<int>(answer)));
                    }
                    transaction.commit();
                } catch (const std::exception&) {
                    answer = AuthorizationStatus::denied;
                }
            }
        }
        library.reset();
        if (handler) handler(answer);
    });
}

std::optional<PhotosError> PhotoLibrary::unavailabilityReason() const {
    Impl::Connection db(*impl_);
    return impl_->reason(db);
}

std::optional<PhotoLibrary::OpenFailure> PhotoLibrary::openFailure() const {
    auto held = HeldFolder::at(impl_->folder);
    if (!held) {
        const auto lookup = db::findLibraryFolder(impl_->folder);
        if (lookup.linkLoop) return OpenFailure::linkLoop;
        return lookup.databaseIsLink ? OpenFailure::databaseLink : OpenFailure::missing;
    }
    // A connection of its own: a pooled one may still read a database file that was since replaced.
    try {
        auto opened = OpenedDatabase::open(impl_->folder, std::move(*held));
        if (opened) (void)db::readCheckedState(opened->db);
    } catch (const Failure<sqlite::Error>& failure) {
        if (failure.code() == sqlite::Error::corrupt || failure.code() == sqlite::Error::prepare)
            return OpenFailure::notALibrary;
        if (db::writeRefusal(impl_->folder) && db::readableWithoutWriting(impl_->folder)) return OpenFailure::unwritable;
        return OpenFailure::unreadable;
    } catch (const std::exception&) {
        // A library that reads as it stands, in a folder or file this account may not write (a read-only
        // folder or mount): opening it needs a write, since its database keeps its shared index and log beside it.
        if (db::writeRefusal(impl_->folder) && db::readableWithoutWriting(impl_->folder)) return OpenFailure::unwritable;
        return OpenFailure::unreadable;
    }
    // SQLite opens a database whose file, log or shared index this account may not write for reading alone:
    // the library reads, but records no access answer and adds no album. A folder alone that may not be
    // written takes changes while those files stand in it.
    const auto refusal = db::writeRefusal(impl_->folder);
    if (refusal && std::any_of(refusal->paths.begin(), refusal->paths.end(),
                               [&](const fs::path& path) { return path != impl_->folder; })) {
        return OpenFailure::unwritable;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> PhotoLibrary::unwritableFiles() const {
    const auto refusal = db::writeRefusal(impl_->folder);
    if (!refusal) return {};
    const bool folderRefused = refusal->paths.front() == impl_->folder;
    // On a read-only mount everything in the folder is refused with it: making the folder writable is the way.
    if (folderRefused && (refusal->paths.size() == 1 || refusal->error == EROFS)) return {};
    return refusal->paths;
}

void PhotoLibrary::registerAvailabilityObserver(const std::shared_ptr<AvailabilityObserver>& observer) {
    if (!observer) return;
    bool start = false;
    {
        std::lock_guard lock(impl_->observerMutex);
        impl_->observers.push_back(observer);
        if (!impl_->watching) {
            impl_->watching = true;
            start = true;
        }
    }
    if (start) {
        // A library that is already unavailable when watching starts is not reported: observers
        // learn of transitions; the present state is read through unavailabilityReason().
        impl_->lastReported = unavailabilityReason();
        impl_->watcher = std::make_shared<detail::SerialQueue>("lumasift-watch");
        Impl::scheduleWatch(weak_from_this(), impl_->watcher, std::chrono::milliseconds(impl_->watchIntervalMs.load()));
    }
}

void PhotoLibrary::unregisterAvailabilityObserver(const std::shared_ptr<AvailabilityObserver>& observer) {
    std::lock_guard lock(impl_->observerMutex);
    std::erase_if(impl_->observers, [&](const auto& weak) {
        auto strong = weak.lock();
        return !strong || strong == observer;
    });
}

void PhotoLibrary::setWatchInterval(std::chrono::milliseconds interval) {
    impl_->watchIntervalMs = std::max<long long>(1, interval.count());
}

void PhotoLibrary::notifyUnavailableForTesting(const std::shared_ptr<PhotoLibrary>& reported) {
    std::mutex doneMutex;
    std::condition_variable doneSignal;
    bool done = false;
    impl_->callbacks->post([&] {
        impl_->notifyObservers(reported);
        std::lock_guard lock(doneMutex);
        done = true;
        doneSignal.notify_all();
    });
    std::unique_lock lock(doneMutex);
    doneSignal.wait(lock, [&] { return done; });
}

bool PhotoLibrary::awaitWatchPassForTesting() {
    std::unique_lock lock(impl_->passMutex);
    // A pass under way may have read the state before this call: the one after it is whole.
    const std::uint64_t target = impl_->passes + 2;
    return impl_->passDone.wait_for(lock, std::chrono::seconds(20), [&] { return impl_->passes >= target; });
}

AssetFetchResult PhotoLibrary::fetchAssets(const std::optional<FetchOptions>& options) const {
    FetchOptions effective = options.value_or(FetchOptions{});
    return impl_->queryAssets("assets a", "", Impl::orderClause(effective, "a.id"), nullptr,
                              !effective.includeHiddenAssets, effective.includeKeywords);
}

AssetFetchPages PhotoLibrary::fetchAssetPages(const std::optional<FetchOptions>& options) const {
    FetchOptions effective = options.value_or(FetchOptions{});
    return impl_->pagedAssets("assets a", Impl::orderClause(effective, "a.id"), !effective.includeHiddenAssets,
                              effective.includeKeywords);
}

// ---- Paged fetches ----

AssetFetchPages::AssetFetchPages() = default;
AssetFetchPages::AssetFetchPages(std::unique_ptr<Snapshot> snapshot, std::size_t count)
    : snapshot_(std::move(snapshot)), count_(count), answered_(true) {}
AssetFetchPages::~AssetFetchPages() { close(); }
AssetFetchPages::AssetFetchPages(AssetFetchPages&& other) noexcept
    : snapshot_(std::move(other.snapshot_)),
      count_(std::exchange(other.count_, 0)),
      answered_(std::exchange(other.answered_, false)) {}
AssetFetchPages& AssetFetchPages::operator=(AssetFetchPages&& other) noexcept {
    if (this != &other) {
        close();
        snapshot_ = std::move(other.snapshot_);
        count_ = std::exchange(other.count_, 0);
        answered_ = std::exchange(other.answered_, false);
    }
    return *this;
}

std::vector<Asset> AssetFetchPages::next(std::size_t maximum) {
    std::vector<Asset> page;
    if (!snapshot_ || !snapshot_->rows) return page;
    bool finished = false;
    try {
        while (page.size() < maximum) {
            // A statement stepped past its end starts over, so the end is remembered here.
            if (!snapshot_->rows->next()) {
                finished = true;
                break;
            }
            page.push_back(db::assetFromRow(*snapshot_->rows, 0, snapshot_->keywords));
        }
    } catch (const Failure<sqlite::Error>& error) {
        fail(PhotoLibraryError::unreadable, std::string("the fetch cannot be read: ") + error.what());
    }
    // Every asset was read: the snapshot is no longer needed.
    if (finished) close();
    return page;
}

void AssetFetchPages::close() noexcept {
    if (!snapshot_) return;
    // Closing the connection ends its read transaction.
    snapshot_->rows.reset();
    snapshot_.reset();
}

AssetFetchResult PhotoLibrary::fetchAssets(const std::vector<std::string>& localIdentifiers,
                                           const std::optional<FetchOptions>& options) const {
    if (localIdentifiers.empty()) return {};
    const bool hidden = options && !options->includeHiddenAssets;
    const bool keywords = options && options->includeKeywords;
    // One identifier, as most reads ask for, is a plain lookup: a list goes through a temporary table.
    if (localIdentifiers.size() == 1) {
        return impl_->queryAssets(
            "assets a", "a.local_id = ?1", Impl::orderClause(options, "a.id"),
            [&](sqlite::Statement& s) { s.bind(1, localIdentifiers.front()); }, hidden, keywords);
    }
    std::string ids = nlohmann::json(localIdentifiers).dump();
    return impl_->queryAssets(
        "assets a", "a.local_id IN (SELECT value FROM json_each(?1))", Impl::orderClause(options, "a.id"),
        [&](sqlite::Statement& s) { s.bind(1, ids); }, hidden, keywords);
}

AssetFetchResult PhotoLibrary::fetchAssets(const AssetCollection& collection,
                                           const std::optional<FetchOptions>& options) const {
    return impl_->queryAssets(
        "assets a JOIN memberships m ON m.asset_id = a.id JOIN collections c ON c.id = m.collection_id",
        "c.local_id = ?1 AND c.is_folder = 0", Impl::orderClause(options, "m.position, a.id"),
        [&](sqlite::Statement& s) { s.bind(1, collection.localIdentifier); }, options && !options->includeHiddenAssets,
        options && options->includeKeywords, true);
}

CollectionFetchResult PhotoLibrary::fetchAssetCollections(const std::vector<std::string>& localIdentifiers) const {
    if (localIdentifiers.empty()) return {};
    std::string ids = nlohmann::json(localIdentifiers).dump();
    return impl_->queryCollections(
        "c.local_id IN (SELECT value FROM json_each(?1))", [&](sqlite::Statement& s) { s.bind(1, ids); }, true);
}

CollectionFetchResult PhotoLibrary::fetchAssetCollections(AssetCollectionType type, AssetCollectionSubtype subtype) const {
    return impl_->queryCollections("c.type = ?1 AND (?2 = ?3 OR c.subtype = ?2)", [&](sqlite::Statement& s) {
        s.bind(1, static_cast<int>(type));
        s.bind(2, static_cast<int>(subtype));
        s.bind(3, static_cast<int>(AssetCollectionSubtype::any));
    });
}

CollectionFetchResult PhotoLibrary::fetchAssetCollectionsContaining(const Asset& asset, AssetCollectionType type) const {
    // The asset itself must be visible under the current authorization.
    if (fetchAssets(std::vector<std::string>{asset.localIdentifier}).empty()) return {};
    return impl_->queryCollections(
        "c.type = ?1 AND c.id IN (SELECT m.collection_id FROM memberships m JOIN assets a ON a.id = m.asset_id "
        "WHERE a.local_id = ?2)",
        [&](sqlite::Statement& s) {
            s.bind(1, static_cast<int>(type));
            s.bind(2, asset.localIdentifier);
        });
}

PhotoLibrary::ImageSource PhotoLibrary::imageSource(const std::string& localIdentifier, bool ownerAccess) const {
    ImageSource out;
    std::int64_t resourceId = 0;
    {
        Impl::Connection db(*impl_);
        const auto checked = impl_->check(db);
        if (checked.reason) {
            out.error = checked.reason;
            return out;
        }
        const auto visibility = ownerAccess ? std::optional<std::string>("1") : Impl::visibilityOf(checked.authorization);
        if (!visibility) {
            out.error = photosError(kErrorAccessDenied, "no access to the photo library");
            return out;
        }
        try {
            // The full-size rendition of an edit first, else the original photo.
            auto statement = db->cached(
                "SELECT " + db::assetColumns("a.", false) +
                ", r.id, r.path, r.copied, r.locally_available FROM assets a JOIN resources r ON r.asset_id = a.id "
                "WHERE a.local_id = ?1 AND (" +
                *visibility +
                ") AND r.type IN (?2, ?3) "
                "ORDER BY r.type = ?3 DESC, r.position, r.id LIMIT 1");
            statement->bind(1, localIdentifier);
            statement->bind(2, static_cast<int>(ResourceType::photo));
            statement->bind(3, static_cast<int>(ResourceType::fullSizePhoto));
            if (!statement->next()) {
                out.error = photosError(kErrorAssetMissing, "the asset does not exist, is not visible or has no photo");
                return out;
            }
            // An image is made from the file and the stated size; the keywords are not read.
            out.asset = db::assetFromRow(*statement, 0, false);
            const int column = 14;
            resourceId = statement->columnInt64(column);
            const fs::path path = statement->columnText(column + 1);
            out.file = statement->columnInt64(column + 2) != 0 ? impl_->folder / path : path;
            out.locallyAvailable = statement->columnInt64(column + 3) != 0;
        } catch (const Failure<sqlite::Error>& error) {
            out.error = photosError(kErrorResourceUnreadable, error.what());
            return out;
        }
    }
    // The file's identity and time stamp catch an original replaced in place; the asset's fields an edit.
    struct stat st {};
    const bool stated = ::stat(out.file.c_str(), &st) == 0;
    char fields[256];
    std::snprintf(fields, sizeof fields, "%lld|%lld|%d|%.17g|%lld|%d|%llu|%llu|%lld|%lld.%09ld",
                  static_cast<long long>(out.asset.pixelWidth), static_cast<long long>(out.asset.pixelHeight),
                  out.asset.hasAdjustments ? 1 : 0, out.asset.modificationDate.value_or(-1.0),
                  static_cast<long long>(resourceId), stated ? 1 : 0,
                  static_cast<unsigned long long>(stated ? st.st_dev : 0),
                  static_cast<unsigned long long>(stated ? st.st_ino : 0), static_cast<long long>(stated ? st.st_size : 0),
                  static_cast<long long>(stated ? st.st_mtim.tv_sec : 0), stated ? st.st_mtim.tv_nsec : 0L);
    out.revision = sha256Hex(std::string_view(fields)).substr(0, 16);
    return out;
}

std::vector<AssetResource> PhotoLibrary::assetResources(const Asset& asset) const {
    Impl::Connection db(*impl_);
    const auto checked = impl_->check(db);
    if (checked.reason) return {};
    auto visibility = Impl::visibilityOf(checked.authorization);
    if (!visibility) return {};
    std::vector<AssetResource> out;
    try {
        auto statement = db->cached(
            "SELECT r.id, r.type, r.uti, r.original_filename, r.locally_available FROM resources r "
            "JOIN assets a ON a.id = r.asset_id WHERE a.local_id = ?1 AND (" +
            *visibility + ") ORDER BY r.position, r.id");
        statement->bind(1, asset.localIdentifier);
        while (statement->next()) {
            AssetResource resource;
            resource.assetLocalIdentifier = asset.localIdentifier;
            resource.resourceId = statement->columnInt64(0);
            resource.type = static_cast<ResourceType>(statement->columnInt64(1));
            resource.uniformTypeIdentifier = statement->columnText(2);
            resource.originalFilename = statement->columnText(3);
            resource.locallyAvailable = statement->columnInt64(4) != 0;
            out.push_back(std::move(resource));
        }
    } catch (const Failure<sqlite::Error>&) {
        return {};
    }
    return out;
}

DataRequestId PhotoLibrary::requestData(const AssetResource& resource, const ResourceRequestOptions& options,
                                        DataChunkHandler onChunk, DataCompletionHandler onComplete) {
    ReadPlan plan = impl_->planRead(resource, options);
    auto registry = impl_->requests;
    auto state = std::make_shared<RequestState>();
    if (plan.knobs.synchronousCallbacks) {
        state->worker = std::this_thread::get_id();
        DataRequestId id = registry->add(state);
        deliver(plan, *state, onChunk, onComplete);
        registry->remove(id);
        return id;
    }
    // Workers that have ended since the last request are joined first.
    for (auto& ended : impl_->takeWorkers(false)) ended.thread.join();
    DataRequestId id = registry->add(state);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    {
        // The worker waits until its thread id is recorded (the destructor relies on it): both happen
        // under the registry's lock, the only lock the destructor takes before a request's own.
        std::lock_guard registryLock(registry->mutex);
        {
            // Room for the worker first: a thread that could not be kept would be destroyed running, which
            // ends the process (std::terminate). Every request adds its worker under the registry's lock.
            std::lock_guard workersLock(impl_->workersMutex);
            impl_->workers.reserve(impl_->workers.size() + 1);
        }
        std::thread worker([registry, state, id, ended, plan = std::move(plan), onChunk = std::move(onChunk),
                            onComplete = std::move(onComplete)]() mutable {
            pthread_setname_np(pthread_self(), "lumasift-read");
            { std::lock_guard ready(registry->mutex); }
            deliver(plan, *state, onChunk, onComplete);
            // Handlers may hold the last reference to whatever owns them: release them here, before the
            // registry says this request ended.
            onChunk = nullptr;
            onComplete = nullptr;
            registry->remove(id);
            *ended = true;
        });
        state->worker = worker.get_id();
        std::lock_guard workersLock(impl_->workersMutex);
        impl_->workers.push_back({std::move(worker), std::move(ended)});
    }
    return id;
}

void PhotoLibrary::cancelDataRequest(DataRequestId id) {
    std::shared_ptr<RequestState> state;
    {
        std::lock_guard lock(impl_->requests->mutex);
        auto found = impl_->requests->running.find(id);
        if (found == impl_->requests->running.end()) return;
        state = found->second;
    }
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    state->wake.notify_all();
}

namespace {

class PendingChanges : public ChangeTransaction {
public:
    explicit PendingChanges(PhotoLibrary::Impl& impl) : impl_(impl) {}

    std::string createAssetCollection(const std::string& title) override {
        std::string id = db::newCollectionIdentifier();
        created.push_back({id, title});
        return id;
    }

    bool addAssets(const std::string& collection, const std::vector<std::string>& assets) override {
        bool known = std::any_of(created.begin(), created.end(), [&](const auto& c) { return c.first == collection; });
        if (!known) {
            AssetCollection found;
            bool exists = false;
            {
                PhotoLibrary::Impl::Connection db(impl_);
                try {
                    if (db.open()) {
                        auto s = db->prepare(
                            "SELECT type, subtype, editable FROM collections WHERE local_id = ?1 AND is_folder = 0");
                        s.bind(1, collection);
                        if (s.next()) {
                            exists = true;
                            found.assetCollectionType = static_cast<AssetCollectionType>(s.columnInt64(0));
                            found.assetCollectionSubtype = static_cast<AssetCollectionSubtype>(s.columnInt64(1));
                            found.editable = s.columnInt64(2) != 0;
                        }
                    }
                } catch (const Failure<sqlite::Error>&) {
                    exists = false;
                }
            }
            if (!exists || !found.canPerformEditOperation(CollectionEditOperation::addContent)) return false;
        }
        additions.push_back({collection, assets});
        return true;
    }

    void discard() override { discarded = true; }

    std::vector<std::pair<std::string, std::string>> created;
    std::vector<std::pair<std::string, std::vector<std::string>>> additions;
    bool discarded = false;

private:
    PhotoLibrary::Impl& impl_;
};

}  // namespace

namespace {

// Commits what a change block asked for; the result hands the outcome to the completion thread. The
// change task calls it only after it let go of the library: a caller that waits for the outcome and then
// drops the library must not leave the last reference on the change thread, which would then outlive it.
// What a change the database refused reports. Before the COMMIT, the transaction is rolled back: nothing of it
// stands. A COMMIT refused for a full disk failed while writing the log, before its commit record was whole;
// one refused as busy leaves the transaction open, to be rolled back. Any other failure of the COMMIT (an I/O
// error while indexing or syncing the log) may come after the commit record was written, which the next open
// of the library then replays: that change may stand.
PhotosError refusedChange(const Failure<sqlite::Error>& failure, bool committing) {
    const std::string detail = failure.what();
    if (failure.code() == sqlite::Error::readOnly) {
        return photosError(kErrorLibraryReadOnly, "the photo library can be read but not written: " + detail);
    }
    if (failure.code() == sqlite::Error::full) {
        return photosError(kErrorLibraryFull, "the disk holding the photo library is full: " + detail);
    }
    if (!committing || failure.code() == sqlite::Error::busy) {
        return photosError(kErrorChangeNotCommitted, "the change could not be saved: " + detail);
    }
    return photosError(kErrorChangeOutcomeUnknown, "the change's commit failed and may stand: " + detail);
}

std::function<void()> commitChanges(PhotoLibrary::Impl& impl, const PendingChanges& pending, const FaultKnobs& knobs,
                                    ChangeCompletionHandler completion,
                                    const std::shared_ptr<detail::SerialQueue>& callbacks) {
    bool success = false;
    std::optional<PhotosError> error;
    {
        std::lock_guard changing(impl.changeMutex);
        PhotoLibrary::Impl::Connection db(impl, true);
        auto reason = impl.reason(db);
        if (knobs.failChangeWithoutError) {
            success = false;
        } else if (pending.discarded) {
            error = photosError(kErrorOperationCancelled, "the change was withdrawn by its block");
        } else if (reason) {
            error = reason;
        } else if (impl.authorization(db) != AuthorizationStatus::authorized) {
            error = photosError(kErrorAccessDenied, "changes need full access to the photo library");
        } else {
            // Until the COMMIT runs, a failure leaves the transaction uncommitted, and it is rolled back.
            bool committing = false;
            try {
                sqlite::Transaction transaction(*db);
                for (const auto& [id, title] : pending.created) {
                    auto s = db->prepare(
                        "INSERT INTO collections(local_id, is_folder, type, subtype, title, editable) VALUES(?1, 0, ?2, ?3, ?4, 1)");
                    s.bind(1, id).bind(2, static_cast<int>(AssetCollectionType::album));
                    s.bind(3, static_cast<int>(AssetCollectionSubtype::albumRegular)).bind(4, title);
                    s.run();
                }
                for (const auto& [collection, assets] : pending.additions) {
                    for (const auto& asset : assets) {
                        auto s = db->prepare(
                            "INSERT OR IGNORE INTO memberships(collection_id, asset_id, position) "
                            "SELECT c.id, a.id, (SELECT COALESCE(MAX(position), 0) + 1 FROM memberships WHERE collection_id = c.id) "
                            "FROM collections c, assets a WHERE c.local_id = ?1 AND a.local_id = ?2");
                        s.bind(1, collection).bind(2, asset);
                        s.run();
                    }
                }
                const auto injected = [&] {
                    fail(sqlite::errorOf(*knobs.changeFailsWithSqliteCode),
                         "injected SQLite result code " + std::to_string(*knobs.changeFailsWithSqliteCode));
                };
                if (knobs.changeFailsWithSqliteCode && !knobs.changeFailsAtCommit) injected();
                committing = true;
                if (knobs.changeFailsWithSqliteCode) {
                    transaction.rollback();
                    injected();
                }
                transaction.commit();
                success = true;
                if (knobs.failChangeAfterCommit) {
                    success = false;
                    error = photosError(kErrorInjectedFault, "the change failed after it was committed");
                }
            } catch (const Failure<sqlite::Error>& failure) {
                error = refusedChange(failure, committing);
            }
        }
    }
    if (knobs.dropChangeCompletion || !completion) return [] {};
    return [callbacks, delay = knobs.changeCompletionDelay, completion = std::move(completion), success, error] {
        callbacks->postAfter(delay, [completion, success, error] { completion(success, error); });
    };
}

}  // namespace

void PhotoLibrary::performChanges(ChangeBlock block, ChangeCompletionHandler completion) {
    std::weak_ptr<PhotoLibrary> weak = weak_from_this();
    impl_->changes->post([weak, block = std::move(block), completion = std::move(completion)]() mutable {
        auto library = weak.lock();
        if (!library) return;
        auto& impl = *library->impl_;
        auto pending = std::make_shared<PendingChanges>(impl);
        if (block) block(*pending);

        FaultKnobs knobs;
        {
            PhotoLibrary::Impl::Connection db(impl);
            if (!impl.reason(db)) {
                try {
                    knobs = db::readFaultKnobs(*db);
                } catch (const std::exception&) {
                }
            }
        }
        auto callbacks = impl.callbacks;
        if (knobs.changeCommitDelay.count() > 0) {
            // A slow commit waits on the change queue, which the library owns: dropped if it goes first.
            // The block goes along: what it holds lives exactly as long as its change may still commit.
            impl.changes->postAfter(knobs.changeCommitDelay, [weak, pending, knobs, completion = std::move(completion),
                                                              callbacks, block = std::move(block)]() mutable {
                auto later = weak.lock();
                if (!later) return;
                auto deliver = commitChanges(*later->impl_, *pending, knobs, std::move(completion), callbacks);
                block = nullptr;
                later.reset();
                deliver();
            });
            return;
        }
        auto deliver = commitChanges(impl, *pending, knobs, std::move(completion), callbacks);
        block = nullptr;  // what the caller's block holds goes with the library, before the outcome is out
        pending.reset();
        library.reset();
        deliver();
    });
}

bool PhotoLibrary::keywordsAvailable() const {
    Impl::Connection db(*impl_);
    if (!db.open()) return false;
    return Impl::keywordsIn(*db);
}

FaultKnobs PhotoLibrary::faultKnobs() const {
    Impl::Connection db(*impl_);
    if (!db.open()) return {};
    try {
        return db::readFaultKnobs(*db);
    } catch (const std::exception&) {
        return {};
    }
}

void PhotoLibrary::setFaultKnobs(const FaultKnobs& knobs) {
    std::lock_guard changing(impl_->changeMutex);
    Impl::Connection db(*impl_, true);
    if (!db.open()) fail(PhotoLibraryError::notFound, "no photo library at " + impl_->folder.string());
    try {
        db::writeState(*db, db::kKeyFaults, db::faultKnobsToJson(knobs));
    } catch (const Failure<sqlite::Error>& error) {
        fail(PhotoLibraryError::ioFailure, error.what());
    }
}

std::size_t PhotoLibrary::runningDataRequests() const {
    std::lock_guard lock(impl_->requests->mutex);
    return impl_->requests->running.size();
}

}  // namespace lumasift::photos
