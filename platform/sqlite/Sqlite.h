#pragma once
// A thin RAII wrapper over SQLite 3: a connection, prepared statements and transactions.
//
// Ownership: a Database owns one sqlite3 connection; a Statement owns one prepared statement and must
// not outlive the Database that prepared it; a Transaction borrows a Database for its scope.
// Thread rules: a Database, its Statements and Transactions are used by one thread at a time (the caller
// serialises; SQLite's own mutexes are not relied on). Different Databases may be used concurrently.
// Errors: every failing call throws Failure<sqlite::Error> with SQLite's message as the detail.
// Descriptors: SQLite opens its files with O_CLOEXEC on Linux, so a spawned helper inherits none.
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"
#include "platform/core/Failure.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumasift::sqlite {

enum class Error {
    open,        // the file could not be opened (missing, permission, symbolic link refused, not a database)
    prepare,     // the SQL did not compile
    step,        // any other failure while running a statement (I/O, schema change, ...)
    full,        // the disk, or the database's page limit, is full (SQLITE_FULL)
    constraint,  // UNIQUE, NOT NULL, CHECK, FOREIGN KEY ... (SQLITE_CONSTRAINT)
    busy,        // the database stayed locked past the busy time-out (SQLITE_BUSY, SQLITE_LOCKED)
    corrupt,     // the file is damaged or not a database (SQLITE_CORRUPT, SQLITE_NOTADB)
    readOnly,    // a write on a read-only connection or file (SQLITE_READONLY)
    type,        // a column getter found another storage class than it reads
    misuse,      // wrong use: a bad parameter or column index, a closed database, a finished transaction
    replaced,    // the database file expected at the name was not the one opened there (OpenOptions::expectedFile)
};

enum class OpenMode {
    readOnly,   // SQLITE_OPEN_READONLY; the file must exist
    readWrite,  // SQLITE_OPEN_READWRITE; the file must exist
    create,     // SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE
};

// A file as the system tells it apart: its device and inode numbers.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct OpenOptions {
    OpenMode mode = OpenMode::create;
    // Refuse a path whose last component is a symbolic link (SQLITE_OPEN_NOFOLLOW).
    bool noFollow = true;
    // How long a statement waits for another connection's lock before failing with Error::busy.
    std::chrono::milliseconds busyTimeout{5000};
    // An open descriptor of the folder the database lies in, the path then being the file's name in it: the
    // file, its log and its shared index are all taken from that folder, whatever is renamed meanwhile, as long
    // as the connection is open. The connection names its files through a descriptor of that folder of its
    // own, shared by every connection of the process to the same database file and closed after the last of
    // them really closed: SQLite keeps one shared index per database file and process, under the name the
    // first connection gave it, and unlinks it by that name when the last one closes. The caller's descriptor
    // may be closed once the constructor returned (-1: none; needs folderNamed()).
    int folder = -1;
    // The database file expected at the name (or in the folder). It is checked once the file is opened and
    // before anything is read from it: another there fails the open with Error::replaced.
    std::optional<FileIdentity> expectedFile = std::nullopt;
};

// Whether a database can be opened in this folder descriptor: its files are named through the system's
// folder of descriptors (/proc/self/fd), which a system without /proc lacks.
bool folderNamed(int folder);
// The path that names the folder an open descriptor holds, through the system's folder of descriptors: files
// below it are those of that folder, wherever it is moved (needs folderNamed()).
std::filesystem::path namedFolder(int folder);
// Tests: called on the opening thread each time a database's main file has been opened, before anything is read
// from it (its log and shared index are opened at the first read); none by default.
void setOpenedHookForTesting(void (*hook)());
// Tests: the folder through which descriptors are named (empty: /proc/self/fd), to stand for a system
// without /proc.
void setDescriptorFolderForTesting(const std::string& folder);
// The process's held descriptors of the folders that connections opened in a folder name their files
// through, for tests: each is closed once the last connection to its database file is closed.
std::size_t heldFoldersForTesting();

// The error a failing call with this SQLite result code (primary or extended) throws.
Error errorOf(int resultCode, Error fallback = Error::step);

class Statement;
class CachedStatement;

class Database {
public:
    // Opens (or creates) the database at path; ":memory:" opens a private in-memory database.
    // Throws Error::open (or Error::corrupt when the file is not a database).
    explicit Database(const std::filesystem::path& path, OpenOptions options = {});
    ~Database();  // closes; statements still alive keep the connection until they are finalised
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements that return no rows of interest (pragmas, schema, ...).
    void exec(std::string_view sql);
    // Compiles one statement; trailing text after the first statement is refused (Error::prepare).
    Statement prepare(std::string_view sql);
    // The same statement, compiled once per connection and kept for the next call with the same text:
    // for statements run again and again (the text is the key, so values go in as bound parameters,
    // never into the text). The caller borrows it until the CachedStatement ends, which resets it and
    // clears its bindings, so it holds no read snapshot and carries no value into the next use. A text
    // already borrowed, or one past the kept limit, gets a statement of its own for the borrow.
    CachedStatement cached(std::string_view sql);
    static constexpr std::size_t kMaximumCachedStatements = 64;

    std::int64_t lastInsertRowId() const;
    // Rows changed by the most recent INSERT, UPDATE or DELETE.
    std::int64_t changes() const;
    bool inTransaction() const;  // false in autocommit mode
    bool isOpen() const { return db_ != nullptr; }
    const std::filesystem::path& path() const { return path_; }

    // Closes now; later calls throw Error::misuse. Closing twice is harmless.
    void close();

    sqlite3* handle() const { return db_; }

private:
    struct StatementCache;
    Statement compile(std::string_view sql, unsigned flags);
    sqlite3* db_ = nullptr;
    std::filesystem::path path_;
    std::unique_ptr<StatementCache> cache_;  // made at the first cached(); emptied by close()
};

enum class StepResult { row, done };
enum class ColumnType { integer, real, text, blob, null };

class Statement {
public:
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1. Every value is copied (SQLITE_TRANSIENT), so the argument may die
    // right after the call. A zero-length blob stays a blob (not NULL). Each returns *this for chaining.
    Statement& bind(int index, std::int64_t value);
    // Any other integer type (int, unsigned, size_t, bool) is stored as int64; the caller keeps it in range.
    template <std::integral I>
    Statement& bind(int index, I value) {
        return bind(index, static_cast<std::int64_t>(value));
    }
    Statement& bind(int index, double value);
    Statement& bind(int index, std::string_view text);
    Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
    Statement& bind(int index, ByteView blob);
    Statement& bind(int index, const Bytes& blob) { return bind(index, ByteView(blob)); }
    Statement& bindNull(int index);
    // Index of a named parameter (":name", "@name", "$name", including the prefix); throws Error::misuse.
    int parameterIndex(std::string_view name) const;

    // Runs one step. Throws the mapped error (constraint, busy, corrupt, readOnly, step).
    StepResult step();
    bool next() { return step() == StepResult::row; }
    // Steps until done (rows are skipped); for INSERT, UPDATE, DELETE and the like.
    void run();
    // Makes the statement ready to run again; bindings are kept unless clearBindings() is called.
    void reset();
    void clearBindings();

    // Columns are numbered from 0 and read after step() returned row.
    int columnCount() const;
    std::string columnName(int column) const;
    ColumnType columnType(int column) const;
    bool isNull(int column) const { return columnType(column) == ColumnType::null; }
    // Each getter throws Error::type when the stored class differs: int64 reads integers only, double
    // reads reals and integers, text reads text only, blob reads blobs only. NULL is a type error too;
    // the optional forms return nothing for NULL.
    std::int64_t columnInt64(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    Bytes columnBlob(int column) const;
    std::optional<std::int64_t> optionalInt64(int column) const;
    std::optional<double> optionalDouble(int column) const;
    std::optional<std::string> optionalText(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Database;
    friend class CachedStatement;
    Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    void checkColumn(int column) const;
    void checkBind(int rc, int index);
    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

// A statement borrowed from its connection's cache (Database::cached) for one use. Ending the borrow
// resets the statement and clears its bindings, whatever state a step or an exception left it in. A
// borrow may outlive its connection's close(): the statement is then finalized when the borrow ends.
class CachedStatement {
public:
    ~CachedStatement();
    CachedStatement(CachedStatement&& other) noexcept;
    CachedStatement& operator=(CachedStatement&&) = delete;
    CachedStatement(const CachedStatement&) = delete;
    CachedStatement& operator=(const CachedStatement&) = delete;

    Statement& operator*() const;
    Statement* operator->() const;

    struct Slot;  // a compiled statement and whether it is lent out

private:
    friend class Database;
    explicit CachedStatement(std::shared_ptr<Slot> slot) : slot_(std::move(slot)) {}
    std::shared_ptr<Slot> slot_;
};

// BEGIN on construction; COMMIT on commit(); ROLLBACK on rollback() or on destruction when neither was
// called (an exception unwinding through the scope rolls back). A failed rollback in the destructor is
// swallowed. Transactions do not nest: use one per connection at a time.
class Transaction {
public:
    enum class Kind { deferred, immediate, exclusive };
    explicit Transaction(Database& db, Kind kind = Kind::immediate);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();    // throws the mapped error; the transaction is rolled back by the destructor then
    void rollback();  // idempotent after commit/rollback
    bool active() const { return active_; }

private:
    Database& db_;
    bool active_ = false;
};

const char* errorName(Error error);

}  // namespace lumasift::sqlite

namespace lumasift {
template <>
inline const char* failureName(sqlite::Error error) {
    return sqlite::errorName(error);
}
}  // namespace lumasift
