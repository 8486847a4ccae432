/*
 * Wraps one SQLite connection, its prepared statements and its transactions so that a failed open,
 * bind, step or commit ends in an exception rather than a result code. A caller opens the
 * database, prepares a statement, binds values counted from 1, then steps through rows and reads
 * columns counted from 0, or calls run when no rows are wanted. A transaction keeps a reference to
 * its database, which therefore has to outlive it.
 */
#include "LumasiftStoreEngine/core/IndexDatabase.h"

#include <sqlite3.h>

#include "LumasiftStoreEngine/core/EngineError.h"

namespace lumasift::engine {
namespace {

[[noreturn]] void storageFailed(std::string_view what) {
    fail(EngineError::storageFailed, "index database: " + std::string(what));
}

}  // namespace

IndexDatabase::IndexDatabase(const std::string& path, bool create) {
    // NOMUTEX leaves out SQLite's own locking, so one connection must not be used by two threads
    // at once. EXRESCODE makes calls return extended codes, whose low byte is the primary code;
    // hence the 0xff masks below.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
    if (create) flags |= SQLITE_OPEN_CREATE;
    if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
        // SQLite can hand back a handle even when opening fails, and it has to be closed; closing
        // null does nothing.
        sqlite3_close(db_);
        db_ = nullptr;
        if (create) storageFailed("cannot be created");
        fail(EngineError::sessionRefused, "no index session exists in the index root");
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, 5000);
    try {
        // The folder dies with the scan; durability against power loss buys nothing here.
        exec("PRAGMA synchronous=OFF; PRAGMA journal_mode=TRUNCATE; PRAGMA temp_store=MEMORY; PRAGMA cache_size=-65536;");
    } catch (...) {
        // No destructor runs for a constructor that throws.
        sqlite3_close_v2(db_);
        db_ = nullptr;
        throw;
    }
}

IndexDatabase::~IndexDatabase() {
    if (db_) sqlite3_close_v2(db_);
}

void IndexDatabase::exec(const char* sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
    sqlite3_free(message);
    if (rc == SQLITE_NOTADB || rc == SQLITE_CORRUPT) storageFailed("is damaged");
    if (rc != SQLITE_OK) storageFailed("statement failed");
}

IndexStatement IndexDatabase::prepare(const char* sql) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql, -1, &stmt, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt);
        if ((rc & 0xff) == SQLITE_NOTADB || (rc & 0xff) == SQLITE_CORRUPT) storageFailed("is damaged");
        storageFailed("statement cannot be prepared");
    }
    return IndexStatement(db_, stmt);
}

IndexStatement::~IndexStatement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

IndexStatement& IndexStatement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) storageFailed("bind failed");
    return *this;
}

IndexStatement& IndexStatement::bind(int index, std::string_view text) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so a caller may bind a
    // temporary.
    if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
        storageFailed("bind failed");
    return *this;
}

IndexStatement& IndexStatement::bind(int index, ByteView blob) {
    // A null data pointer would bind SQL NULL instead of a zero-length blob, so an empty view
    // borrows the address of this byte.
    static const std::uint8_t empty = 0;
    if (sqlite3_bind_blob64(stmt_, index, blob.empty() ? &empty : blob.data(), blob.size(), SQLITE_TRANSIENT) !=
        SQLITE_OK) {
        storageFailed("bind failed");
    }
    return *this;
}

IndexStatement& IndexStatement::bindNull(int index) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) storageFailed("bind failed");
    return *this;
}

bool IndexStatement::step(std::string_view constraintMessage) {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    if ((rc & 0xff) == SQLITE_CONSTRAINT) fail(EngineError::invalidRequest, std::string(constraintMessage));
    if ((rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB) storageFailed("is damaged");
    storageFailed("step failed");
}

void IndexStatement::run(std::string_view constraintMessage) {
    while (step(constraintMessage)) {
    }
    reset();
}

void IndexStatement::reset() { sqlite3_reset(stmt_); }

std::int64_t IndexStatement::integer(int column) const {
    // SQLite would otherwise convert silently, turning NULL or non-numeric text into 0.
    if (sqlite3_column_type(stmt_, column) != SQLITE_INTEGER) storageFailed("unexpected column type");
    return sqlite3_column_int64(stmt_, column);
}

std::optional<std::int64_t> IndexStatement::optionalInteger(int column) const {
    if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
    return integer(column);
}

std::string IndexStatement::text(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_TEXT) storageFailed("unexpected column type");
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return std::string(data, std::size_t(sqlite3_column_bytes(stmt_, column)));
}

Bytes IndexStatement::blob(int column) const {
    if (sqlite3_column_type(stmt_, column) != SQLITE_BLOB) storageFailed("unexpected column type");
    const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
    return Bytes(data, data + sqlite3_column_bytes(stmt_, column));
}

// IMMEDIATE takes the write lock before the first read, so what a transaction checks cannot be
// changed by another connection before it writes.
IndexTransaction::IndexTransaction(IndexDatabase& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

IndexTransaction::~IndexTransaction() {
    // Calls SQLite directly because exec can throw, which a destructor must not.
    if (active_) sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void IndexTransaction::commit() {
    db_.exec("COMMIT");
    // Reached only when COMMIT succeeded; after a failure the destructor still rolls back.
    active_ = false;
}

}  // namespace lumasift::engine
