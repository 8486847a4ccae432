#pragma once
// A small RAII layer over the SQLite C API for the index session's one database file. Every failure
// throws Failure<EngineError::storageFailed> (constraint failures: invalidRequest, named by the caller).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/Bytes.h"

struct sqlite3;
struct sqlite3_stmt;

namespace lumasift::engine {

class IndexStatement;

class IndexDatabase {
public:
    // create: the file must not exist yet; otherwise it must exist. The last component must not be a
    // symbolic link.
    IndexDatabase(const std::string& path, bool create);
    ~IndexDatabase();
    IndexDatabase(const IndexDatabase&) = delete;
    IndexDatabase& operator=(const IndexDatabase&) = delete;

    void exec(const char* sql);
    IndexStatement prepare(const char* sql);
    sqlite3* handle() const { return db_; }

private:
    sqlite3* db_ = nullptr;
};

class IndexStatement {
public:
    IndexStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
    ~IndexStatement();
    IndexStatement(IndexStatement&& other) noexcept : db_(other.db_), stmt_(other.stmt_) { other.stmt_ = nullptr; }
    IndexStatement(const IndexStatement&) = delete;
    IndexStatement& operator=(const IndexStatement&) = delete;

    IndexStatement& bind(int index, std::int64_t value);
    IndexStatement& bind(int index, std::string_view text);
    IndexStatement& bind(int index, ByteView blob);
    IndexStatement& bindNull(int index);
    // True while a row is available. A constraint violation throws invalidRequest with `constraintMessage`.
    bool step(std::string_view constraintMessage = "conflicting entries");
    void run(std::string_view constraintMessage = "conflicting entries");
    void reset();

    std::int64_t integer(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    std::string text(int column) const;
    Bytes blob(int column) const;

private:
    sqlite3* db_;
    sqlite3_stmt* stmt_;
};

// BEGIN IMMEDIATE now; ROLLBACK on destruction unless committed.
class IndexTransaction {
public:
    explicit IndexTransaction(IndexDatabase& db);
    ~IndexTransaction();
    IndexTransaction(const IndexTransaction&) = delete;
    IndexTransaction& operator=(const IndexTransaction&) = delete;
    void commit();

private:
    IndexDatabase& db_;
    bool active_ = true;
};

}  // namespace lumasift::engine
