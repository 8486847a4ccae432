#include "platform/sqlite/Sqlite.h"
#include "platform/core/ProgrammingError.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumasift::sqlite {

namespace {

Error mapCode(int rc, Error fallback) {
    switch (rc & 0xff) {
        case SQLITE_CONSTRAINT: return Error::constraint;
        case SQLITE_BUSY:
        case SQLITE_LOCKED: return Error::busy;
        case SQLITE_CORRUPT:
        case SQLITE_NOTADB: return Error::corrupt;
        case SQLITE_READONLY: return Error::readOnly;
        case SQLITE_FULL: return Error::full;
        case SQLITE_MISUSE:
        case SQLITE_RANGE: return Error::misuse;
        default: return fallback;
    }
}

std::string message(sqlite3* db, int rc) {
    std::string text = sqlite3_errstr(rc);
    if (db != nullptr && sqlite3_errcode(db) == rc) {
        const char* detail = sqlite3_errmsg(db);
        if (detail != nullptr && text != detail) text = detail;
    }
    return text;
}

[[noreturn]] void raise(sqlite3* db, int rc, Error fallback) { fail(mapCode(rc, fallback), message(db, rc)); }

sqlite3* requireOpen(sqlite3* db) {
    if (db == nullptr) fail(Error::misuse, "database is closed");
    return db;
}

// ---- Databases opened in a folder descriptor

std::mutex gDescriptorFolderMutex;
std::string gDescriptorFolder = "/proc/self/fd";  // under gDescriptorFolderMutex

std::string descriptorFolder() {
    std::lock_guard lock(gDescriptorFolderMutex);
    return gDescriptorFolder;
}

std::optional<FileIdentity> identityOf(int folder, const std::string& name) {
    struct stat st {};
    if (::fstatat(folder, name.c_str(), &st, 0) != 0) return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The descriptors of the folders this process opened one database file in, each kept until the last connection
// to that file is really closed. SQLite keeps one shared index per database file (device and inode) and process,
// under the name the first connection to open it gave, and unlinks it by that name when the last connection
// closes: were that name's descriptor closed before, its number could be taken by another folder (another
// library swapped into the path), and that folder's shared index be unlinked, which a second process on that
// library then makes anew, no longer sharing the log's index and locks with this one.
struct FolderHold {
    std::vector<std::pair<FileIdentity, int>> folders;  // folder, descriptor of it; under gHoldsMutex
    ~FolderHold() {
        for (const auto& each : folders) ::close(each.second);
    }
};

std::mutex gHoldsMutex;
std::map<std::pair<std::uint64_t, std::uint64_t>, std::weak_ptr<FolderHold>> gHolds;  // under gHoldsMutex

// The hold of the file and this process's descriptor of the folder in it, the folder's own when it is not held yet.
std::pair<std::shared_ptr<FolderHold>, int> holdFolder(const FileIdentity& file, int folder) {
    struct stat st {};
    if (::fstat(folder, &st) != 0) fail(Error::open, "the database's folder cannot be read");
    const FileIdentity folderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
    std::lock_guard lock(gHoldsMutex);
    std::erase_if(gHolds, [](const auto& entry) { return entry.second.expired(); });
    std::weak_ptr<FolderHold>& slot = gHolds[{file.device, file.inode}];
    std::shared_ptr<FolderHold> hold = slot.lock();
    if (!hold) {
        hold = std::make_shared<FolderHold>();
        slot = hold;
    }
    for (const auto& [id, descriptor] : hold->folders) {
        if (id == folderId) return {hold, descriptor};
    }
    const int own = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
    if (own < 0) fail(Error::open, "no descriptor left for the database's folder");
    hold->folders.emplace_back(folderId, own);
    return {hold, own};
}

// What the file system layer below keeps beside a main database file it opened in a folder: the hold of that
// folder's descriptor, let go of when the file is closed, which happens when the connection is really closed
// (sqlite3_close_v2 defers that while a statement of it is alive).
struct HeldFile {
    std::shared_ptr<FolderHold> hold;
    const sqlite3_io_methods* methods = nullptr;  // the unix layer's, which the file is closed with
};

// The hold a connection being opened on this thread hands to the file system layer with its main file.
thread_local std::shared_ptr<FolderHold>* tHandedHold = nullptr;

sqlite3_vfs* gUnixVfs = nullptr;
int gHeldFileOffset = 0;

HeldFile* heldFileOf(sqlite3_file* file) {
    return reinterpret_cast<HeldFile*>(reinterpret_cast<char*>(file) + gHeldFileOffset);
}

int closeHeldFile(sqlite3_file* file) {
    HeldFile* held = heldFileOf(file);
    const sqlite3_io_methods* methods = held->methods;
    std::shared_ptr<FolderHold> hold = std::move(held->hold);
    held->~HeldFile();
    file->pMethods = methods;
    return methods->xClose(file);  // the hold goes after it
}

// The unix layer's methods for a file, with its close letting go of the hold. One copy per set of methods.
// Never destroyed: a file opened with a copy may be closed at exit, after this table was first used and so
// after the exit handler that closes the last connections was registered, which therefore runs after the
// table's destructor would have.
const sqlite3_io_methods* closingMethods(const sqlite3_io_methods* methods) {
    struct Copies {
        std::mutex mutex;
        std::vector<std::pair<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>>> copies;  // under mutex
    };
    static Copies* const table = new Copies;
    std::lock_guard lock(table->mutex);
    for (const auto& [original, copy] : table->copies) {
        if (original == methods) return copy.get();
    }
    auto copy = std::make_unique<sqlite3_io_methods>(*methods);
    copy->xClose = closeHeldFile;
    table->copies.emplace_back(methods, std::move(copy));
    return table->copies.back().second.get();
}

// The unix file system layer, but for the name of a file: kept as it is given. A database opened in a folder
// descriptor is named through /proc/self/fd, and the unix layer would resolve that link into the folder's path
// as it reads at the open: the log and the shared index, which it opens later by the database's name with their
// suffix, would then be looked up by that path, where another folder may stand by then. Its main database file
// keeps the hold of that descriptor until it is closed.
sqlite3_vfs* folderVfs() {
    static sqlite3_vfs* const registered = []() -> sqlite3_vfs* {
        sqlite3_vfs* unixVfs = sqlite3_vfs_find("unix");
        if (unixVfs == nullptr) return nullptr;
        gUnixVfs = unixVfs;
        constexpr int kAlign = alignof(HeldFile);
        gHeldFileOffset = (unixVfs->szOsFile + kAlign - 1) / kAlign * kAlign;
        static sqlite3_vfs vfs = *unixVfs;
        vfs.zName = "lumasift-folder";
        vfs.pNext = nullptr;
        vfs.szOsFile = gHeldFileOffset + static_cast<int>(sizeof(HeldFile));
        vfs.xFullPathname = [](sqlite3_vfs*, const char* name, int size, char* out) {
            const std::string_view text(name);
            if (text.empty() || text.front() != '/' || text.size() >= static_cast<std::size_t>(size)) {
                return SQLITE_CANTOPEN;
            }
            text.copy(out, text.size());
            out[text.size()] = '\0';
            return SQLITE_OK;
        };
        vfs.xOpen = [](sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
            const int rc = gUnixVfs->xOpen(gUnixVfs, name, file, flags, outFlags);
            if (rc != SQLITE_OK || (flags & SQLITE_OPEN_MAIN_DB) == 0 || tHandedHold == nullptr ||
                file->pMethods == nullptr) {
                return rc;
            }
            HeldFile* held = new (heldFileOf(file)) HeldFile{std::move(*tHandedHold), file->pMethods};
            tHandedHold = nullptr;
            file->pMethods = closingMethods(held->methods);
            return rc;
        };
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
        return &vfs;
    }();
    return registered;
}

}  // namespace

Error errorOf(int resultCode, Error fallback) { return mapCode(resultCode, fallback); }

bool folderNamed(int folder) {
    struct stat st {};
    return folder >= 0 && ::stat((descriptorFolder() + "/" + std::to_string(folder)).c_str(), &st) == 0 &&
           S_ISDIR(st.st_mode);
}

namespace {
std::atomic<void (*)()> gOpenedHook{nullptr};
}  // namespace

void setOpenedHookForTesting(void (*hook)()) { gOpenedHook = hook; }

std::filesystem::path namedFolder(int folder) { return descriptorFolder() + "/" + std::to_string(folder); }

void setDescriptorFolderForTesting(const std::string& folder) {
    std::lock_guard lock(gDescriptorFolderMutex);
    gDescriptorFolder = folder.empty() ? "/proc/self/fd" : folder;
}

std::size_t heldFoldersForTesting() {
    std::lock_guard lock(gHoldsMutex);
    std::size_t count = 0;
    for (const auto& [file, weak] : gHolds) {
        if (auto hold = weak.lock()) count += hold->folders.size();
    }
    return count;
}

const char* errorName(Error error) {
    switch (error) {
        case Error::open: return "sqlite.open";
        case Error::prepare: return "sqlite.prepare";
        case Error::step: return "sqlite.step";
        case Error::full: return "sqlite.full";
        case Error::constraint: return "sqlite.constraint";
        case Error::busy: return "sqlite.busy";
        case Error::corrupt: return "sqlite.corrupt";
        case Error::readOnly: return "sqlite.readOnly";
        case Error::type: return "sqlite.type";
        case Error::misuse: return "sqlite.misuse";
        case Error::replaced: return "sqlite.replaced";
    }
    return "sqlite";
}

// ---- Statement cache

struct CachedStatement::Slot {
    explicit Slot(Statement compiled) : statement(std::move(compiled)) {}
    Statement statement;
    bool lent = false;
};

struct Database::StatementCache {
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    std::unordered_map<std::string, std::shared_ptr<CachedStatement::Slot>, TextHash, std::equal_to<>> slots;
};

CachedStatement::~CachedStatement() {
    if (!slot_) return;
    // Ends the read (or write) the statement may still hold open, and drops its values.
    slot_->statement.reset();
    slot_->statement.clearBindings();
    slot_->lent = false;
}

CachedStatement::CachedStatement(CachedStatement&& other) noexcept : slot_(std::move(other.slot_)) {}

Statement& CachedStatement::operator*() const { return slot_->statement; }
Statement* CachedStatement::operator->() const { return &slot_->statement; }

// ---- Database

Database::Database(const std::filesystem::path& path, OpenOptions options) : path_(path) {
    int flags = SQLITE_OPEN_NOMUTEX;  // the caller serialises use of one connection
    switch (options.mode) {
        case OpenMode::readOnly: flags |= SQLITE_OPEN_READONLY; break;
        case OpenMode::readWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
#ifdef SQLITE_OPEN_NOFOLLOW
    if (options.noFollow) flags |= SQLITE_OPEN_NOFOLLOW;
#endif
#ifdef SQLITE_OPEN_EXRESCODE
    flags |= SQLITE_OPEN_EXRESCODE;
#endif
    // Memory statistics are kept under one process-wide mutex that every allocation takes: connections
    // on several threads would queue on it. Nothing reads them; turning them off only works before
    // SQLite initializes, and is harmless when too late.
    static const bool quietMemory = [] { return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK; }();
    (void)quietMemory;
    std::string name = path.string();
    const char* vfs = nullptr;
    std::shared_ptr<FolderHold> hold;
    int folder = AT_FDCWD;  // what the name is looked up in for the expected file
    if (options.folder >= 0) {
        vfs = "lumasift-folder";
        if (folderVfs() == nullptr) fail(Error::open, "no file system layer for a database in a folder descriptor");
        std::optional<FileIdentity> file = identityOf(options.folder, name);
        if (!file) fail(Error::open, "unable to open database file: no database file in the folder");
        if (options.expectedFile && *file != *options.expectedFile) fail(Error::replaced, "another file stands there");
        options.expectedFile = file;
        std::tie(hold, folder) = holdFolder(*file, options.folder);
        name = descriptorFolder() + "/" + std::to_string(folder) + "/" + name;
    }
    sqlite3* db = nullptr;
    // The main file is opened in sqlite3_open_v2 on this thread, and takes the hold along.
    tHandedHold = hold ? &hold : nullptr;
    int rc = sqlite3_open_v2(name.c_str(), &db, flags, vfs);
    tHandedHold = nullptr;
    if (rc != SQLITE_OK) {
        std::string detail = message(db, rc);
        sqlite3_close_v2(db);
        Error code = mapCode(rc, Error::open);
        fail(code == Error::corrupt ? Error::corrupt : Error::open, detail);
    }
    if (auto hook = gOpenedHook.load()) hook();
    // Nothing is read yet (the log and the shared index are opened at the first read): a file put in the expected
    // one's place meanwhile leaves no trace in this process once closed.
    if (options.expectedFile && identityOf(folder, path.string()) != options.expectedFile) {
        sqlite3_close_v2(db);
        fail(Error::replaced, "another database file stands there");
    }
    db_ = db;
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, static_cast<int>(options.busyTimeout.count()));
    // Opening is lazy: read the schema now so that a file that is not a database fails here.
    sqlite3_stmt* probe = nullptr;
    rc = sqlite3_prepare_v2(db_, "SELECT count(*) FROM sqlite_master", -1, &probe, nullptr);
    if (rc == SQLITE_OK) rc = sqlite3_step(probe);
    sqlite3_finalize(probe);
    if (rc != SQLITE_ROW) {
        std::string detail = message(db_, rc);
        sqlite3_close_v2(db_);
        db_ = nullptr;
        Error code = mapCode(rc, Error::open);
        fail(code == Error::corrupt ? Error::corrupt : Error::open, detail);
    }
}

Database::~Database() { close(); }

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)), cache_(std::move(other.cache_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        close();
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

void Database::close() {
    // Kept statements that no one borrows are finalized here; a borrowed one when its borrow ends
    // (sqlite3_close_v2 keeps the connection until then).
    cache_.reset();
    if (db_ != nullptr) {
        sqlite3_close_v2(db_);
        db_ = nullptr;
    }
}

void Database::exec(std::string_view sql) {
    std::string text(sql);
    char* error = nullptr;
    int rc = sqlite3_exec(requireOpen(db_), text.c_str(), nullptr, nullptr, &error);
    if (rc != SQLITE_OK) {
        std::string detail = error != nullptr ? error : sqlite3_errstr(rc);
        sqlite3_free(error);
        fail(mapCode(rc, Error::step), detail);
    }
}

Statement Database::prepare(std::string_view sql) { return compile(sql, 0); }

CachedStatement Database::cached(std::string_view sql) {
    requireOpen(db_);
    if (!cache_) cache_ = std::make_unique<StatementCache>();
    const auto found = cache_->slots.find(sql);
    if (found != cache_->slots.end() && !found->second->lent) {
        found->second->lent = true;
        return CachedStatement(found->second);
    }
    auto slot = std::make_shared<CachedStatement::Slot>(compile(sql, SQLITE_PREPARE_PERSISTENT));
    slot->lent = true;
    if (found == cache_->slots.end() && cache_->slots.size() < kMaximumCachedStatements) {
        cache_->slots.emplace(std::string(sql), slot);
    }
    return CachedStatement(std::move(slot));
}

Statement Database::compile(std::string_view sql, unsigned flags) {
    requireOpen(db_);
    sqlite3_stmt* stmt = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &stmt, &tail);
    if (rc != SQLITE_OK) {
        std::string detail = message(db_, rc);
        sqlite3_finalize(stmt);
        Error code = mapCode(rc, Error::prepare);
        fail(code == Error::busy || code == Error::corrupt ? code : Error::prepare, detail);
    }
    if (stmt == nullptr) fail(Error::prepare, "empty statement");
    Statement statement(db_, stmt);
    // Only whitespace and comments may follow the statement.
    const char* end = sql.data() + sql.size();
    while (tail != nullptr && tail < end) {
        sqlite3_stmt* extra = nullptr;
        const char* next = nullptr;
        rc = sqlite3_prepare_v2(db_, tail, static_cast<int>(end - tail), &extra, &next);
        sqlite3_finalize(extra);
        if (rc != SQLITE_OK || extra != nullptr) fail(Error::prepare, "more than one statement");
        if (next == tail) break;
        tail = next;
    }
    return statement;
}

std::int64_t Database::lastInsertRowId() const { return sqlite3_last_insert_rowid(requireOpen(db_)); }
std::int64_t Database::changes() const { return sqlite3_changes64(requireOpen(db_)); }
bool Database::inTransaction() const { return sqlite3_get_autocommit(requireOpen(db_)) == 0; }

// ---- Statement

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

void Statement::checkBind(int rc, int index) {
    if (rc == SQLITE_OK) return;
    if ((rc & 0xff) == SQLITE_RANGE) fail(Error::misuse, "parameter index " + std::to_string(index) + " out of range");
    raise(db_, rc, Error::misuse);
}

Statement& Statement::bind(int index, std::int64_t value) {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    checkBind(sqlite3_bind_int64(stmt_, index, value), index);
    return *this;
}

Statement& Statement::bind(int index, double value) {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    checkBind(sqlite3_bind_double(stmt_, index, value), index);
    return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    const char* data = text.data() != nullptr ? text.data() : "";
    checkBind(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8), index);
    return *this;
}

Statement& Statement::bind(int index, ByteView blob) {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    // A null pointer would bind NULL; keep an empty blob a blob.
    static const std::uint8_t empty = 0;
    const void* data = blob.data() != nullptr ? static_cast<const void*>(blob.data()) : &empty;
    checkBind(sqlite3_bind_blob64(stmt_, index, data, blob.size(), SQLITE_TRANSIENT), index);
    return *this;
}

Statement& Statement::bindNull(int index) {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    checkBind(sqlite3_bind_null(stmt_, index), index);
    return *this;
}

int Statement::parameterIndex(std::string_view name) const {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    int index = sqlite3_bind_parameter_index(stmt_, std::string(name).c_str());
    if (index == 0) fail(Error::misuse, "no parameter named " + std::string(name));
    return index;
}

StepResult Statement::step() {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return StepResult::row;
    if (rc == SQLITE_DONE) return StepResult::done;
    // Reset so that the statement can be reused; the error is taken before the reset.
    std::string detail = message(db_, rc);
    Error code = mapCode(rc, Error::step);
    sqlite3_reset(stmt_);
    fail(code, detail);
}

void Statement::run() {
    while (step() == StepResult::row) {
    }
}

void Statement::reset() {
    if (stmt_ != nullptr) sqlite3_reset(stmt_);  // its return repeats the last step's error, already thrown
}

void Statement::clearBindings() {
    if (stmt_ != nullptr) sqlite3_clear_bindings(stmt_);
}

int Statement::columnCount() const { return stmt_ != nullptr ? sqlite3_column_count(stmt_) : 0; }

void Statement::checkColumn(int column) const {
    if (stmt_ == nullptr) fail(Error::misuse, "statement moved from");
    if (column < 0 || column >= sqlite3_data_count(stmt_)) {
        fail(Error::misuse, "column " + std::to_string(column) + " out of range or no current row");
    }
}

std::string Statement::columnName(int column) const {
    if (stmt_ == nullptr || column < 0 || column >= sqlite3_column_count(stmt_)) {
        fail(Error::misuse, "column " + std::to_string(column) + " out of range");
    }
    const char* name = sqlite3_column_name(stmt_, column);
    return name != nullptr ? name : "";
}

ColumnType Statement::columnType(int column) const {
    checkColumn(column);
    switch (sqlite3_column_type(stmt_, column)) {
        case SQLITE_INTEGER: return ColumnType::integer;
        case SQLITE_FLOAT: return ColumnType::real;
        case SQLITE_TEXT: return ColumnType::text;
        case SQLITE_BLOB: return ColumnType::blob;
        default: return ColumnType::null;
    }
}

namespace {
const char* typeName(ColumnType type) {
    switch (type) {
        case ColumnType::integer: return "integer";
        case ColumnType::real: return "real";
        case ColumnType::text: return "text";
        case ColumnType::blob: return "blob";
        case ColumnType::null: return "null";
    }
    return "?";
}
[[noreturn]] void typeMismatch(const Statement& statement, int column, ColumnType found, const char* wanted) {
    fail(Error::type, "column " + std::to_string(column) + " (" + statement.columnName(column) + ") holds " +
                          typeName(found) + ", not " + wanted);
}
}  // namespace

std::int64_t Statement::columnInt64(int column) const {
    ColumnType type = columnType(column);
    if (type != ColumnType::integer) typeMismatch(*this, column, type, "integer");
    return sqlite3_column_int64(stmt_, column);
}

double Statement::columnDouble(int column) const {
    ColumnType type = columnType(column);
    if (type != ColumnType::real && type != ColumnType::integer) typeMismatch(*this, column, type, "real");
    return sqlite3_column_double(stmt_, column);
}

std::string Statement::columnText(int column) const {
    ColumnType type = columnType(column);
    if (type != ColumnType::text) typeMismatch(*this, column, type, "text");
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

Bytes Statement::columnBlob(int column) const {
    ColumnType type = columnType(column);
    if (type != ColumnType::blob) typeMismatch(*this, column, type, "blob");
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    int size = sqlite3_column_bytes(stmt_, column);
    return data != nullptr ? Bytes(data, data + size) : Bytes();
}

std::optional<std::int64_t> Statement::optionalInt64(int column) const {
    if (isNull(column)) return std::nullopt;
    return columnInt64(column);
}
std::optional<double> Statement::optionalDouble(int column) const {
    if (isNull(column)) return std::nullopt;
    return columnDouble(column);
}
std::optional<std::string> Statement::optionalText(int column) const {
    if (isNull(column)) return std::nullopt;
    return columnText(column);
}
// ---- Transaction

Transaction::Transaction(Database& db, Kind kind) : db_(db) {
    switch (kind) {
        case Kind::deferred: db_.exec("BEGIN DEFERRED"); break;
        case Kind::immediate: db_.exec("BEGIN IMMEDIATE"); break;
        case Kind::exclusive: db_.exec("BEGIN EXCLUSIVE"); break;
    }
    active_ = true;
}

Transaction::~Transaction() {
    if (!active_) return;
    try {
        rollback();
    } catch (...) {
        rethrowProgrammingError();
        // Nothing more can be done; SQLite rolls back on close at the latest.
    }
}

void Transaction::commit() {
    if (!active_) fail(Error::misuse, "transaction already finished");
    db_.exec("COMMIT");
    active_ = false;
}

void Transaction::rollback() {
    if (!active_) return;
    active_ = false;
    // A failed statement may already have rolled back (e.g. SQLITE_FULL); ROLLBACK would then fail.
    if (db_.isOpen() && db_.inTransaction()) db_.exec("ROLLBACK");
}

}  // namespace lumasift::sqlite
