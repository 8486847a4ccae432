#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/sqlite/Sqlite.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

using namespace lumasift;
using namespace lumasift::sqlite;

namespace {

using lumasift::testing::failureOf;
using lumasift::testing::TempFolder;

}  // namespace

TEST(Sqlite, RoundTripsEveryStorageClass) {
    TempFolder dir;
    {
        Database db(dir.path() / "a.sqlite3");
        db.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(i INTEGER, r REAL, s TEXT, b BLOB, n)");
        auto insert = db.prepare("INSERT INTO t VALUES (?, ?, ?, ?, ?)");
        std::string transient = "text with / and é";
        insert.bind(1, std::int64_t{1} << 40).bind(2, 2.5).bind(3, transient).bind(4, Bytes{0, 1, 255}).bindNull(5);
        transient.assign("overwritten");  // the binding was copied
        insert.run();
        EXPECT_EQ(db.changes(), 1);
        EXPECT_EQ(db.lastInsertRowId(), 1);
        insert.reset();
        insert.clearBindings();
        insert.bind(1, 7).bind(2, 0.0).bind(3, "").bind(4, Bytes{}).bind(5, std::size_t{9});
        insert.run();
    }
    Database db(dir.path() / "a.sqlite3", {.mode = OpenMode::readOnly});
    auto select = db.prepare("SELECT i, r, s, b, n FROM t ORDER BY rowid");
    ASSERT_TRUE(select.next());
    EXPECT_EQ(select.columnCount(), 5);
    EXPECT_EQ(select.columnName(2), "s");
    EXPECT_EQ(select.columnInt64(0), std::int64_t{1} << 40);
    EXPECT_EQ(select.columnDouble(1), 2.5);
    EXPECT_EQ(select.columnText(2), "text with / and é");
    EXPECT_EQ(select.columnBlob(3), (Bytes{0, 1, 255}));
    EXPECT_TRUE(select.isNull(4));
    EXPECT_EQ(select.optionalInt64(4), std::nullopt);
    ASSERT_TRUE(select.next());
    EXPECT_EQ(select.columnText(2), "");
    EXPECT_EQ(select.columnType(3), ColumnType::blob);  // an empty blob stays a blob
    EXPECT_EQ(select.columnBlob(3), Bytes{});
    EXPECT_EQ(select.optionalInt64(4), 9);
    EXPECT_EQ(select.columnDouble(0), 7.0);  // integers read as reals
    EXPECT_FALSE(select.next());
}

TEST(Sqlite, ColumnGettersCheckTheStoredType) {
    Database db(":memory:");
    auto select = db.prepare("SELECT 'text', 1.5, NULL, 3");
    ASSERT_EQ(select.step(), StepResult::row);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.columnInt64(0); }), sqlite::Error::type);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.columnInt64(1); }), sqlite::Error::type);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.columnText(2); }), sqlite::Error::type);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.columnBlob(0); }), sqlite::Error::type);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.columnText(3); }), sqlite::Error::type);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.columnText(9); }), sqlite::Error::misuse);
}

TEST(Sqlite, MapsConstraintFailuresAndStaysUsable) {
    Database db(":memory:");
    db.exec("CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER NOT NULL)");
    auto insert = db.prepare("INSERT INTO t VALUES (?, ?)");
    insert.bind(1, "a").bind(2, 1).run();
    insert.reset();
    try {
        insert.run();  // same key
        FAIL() << "no constraint error";
    } catch (const Failure<sqlite::Error>& failure) {
        EXPECT_EQ(failure.code(), sqlite::Error::constraint);
        EXPECT_NE(failure.detail().find("UNIQUE"), std::string::npos) << failure.detail();
        EXPECT_NE(std::string(failure.what()).find("sqlite.constraint"), std::string::npos);
    }
    insert.reset();
    EXPECT_EQ(failureOf<sqlite::Error>([&] { insert.bind(1, "b").bindNull(2).run(); }), sqlite::Error::constraint);
    insert.reset();
    insert.bind(2, 2).run();  // the statement is usable again after a failed step
    auto count = db.prepare("SELECT count(*) FROM t");
    ASSERT_TRUE(count.next());
    EXPECT_EQ(count.columnInt64(0), 2);
}

TEST(Sqlite, TransactionRollsBackWhenAnExceptionLeavesTheScope) {
    Database db(":memory:");
    db.exec("CREATE TABLE t(v INTEGER)");
    try {
        Transaction transaction(db);
        db.exec("INSERT INTO t VALUES (1)");
        EXPECT_TRUE(db.inTransaction());
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(db.inTransaction());
    {
        Transaction transaction(db, Transaction::Kind::deferred);
        db.exec("INSERT INTO t VALUES (2)");
        transaction.commit();
        EXPECT_FALSE(transaction.active());
        EXPECT_EQ(failureOf<sqlite::Error>([&] { transaction.commit(); }), sqlite::Error::misuse);
    }
    {
        Transaction transaction(db);
        db.exec("INSERT INTO t VALUES (3)");
        transaction.rollback();
        transaction.rollback();
    }
    auto select = db.prepare("SELECT group_concat(v) FROM t");
    ASSERT_TRUE(select.next());
    EXPECT_EQ(select.columnText(0), "2");
}

TEST(Sqlite, RefusesBadSqlMissingFilesAndSymbolicLinks) {
    TempFolder dir;
    Database db(":memory:");
    EXPECT_EQ(failureOf<sqlite::Error>([&] { db.prepare("SELEC 1"); }), sqlite::Error::prepare);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { db.prepare("SELECT 1; SELECT 2"); }), sqlite::Error::prepare);
    db.prepare("SELECT 1; -- a comment is fine\n");
    EXPECT_EQ(failureOf<sqlite::Error>([&] { db.prepare("SELECT ?").bind(2, 1); }), sqlite::Error::misuse);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { Database(dir.path() / "missing.sqlite3", {.mode = OpenMode::readWrite}); }),
              sqlite::Error::open);

    {
        Database real(dir.path() / "real.sqlite3");
        real.exec("CREATE TABLE t(v)");
    }
    std::filesystem::create_symlink(dir.path() / "real.sqlite3", dir.path() / "link.sqlite3");
    EXPECT_EQ(failureOf<sqlite::Error>([&] { Database(dir.path() / "link.sqlite3"); }), sqlite::Error::open);
    Database followed(dir.path() / "link.sqlite3", {.noFollow = false});

    std::ofstream(dir.path() / "junk.sqlite3") << std::string(4096, 'j');
    EXPECT_EQ(failureOf<sqlite::Error>([&] { Database(dir.path() / "junk.sqlite3"); }), sqlite::Error::corrupt);
}

namespace {

// Opens the database named `name` in the folder `at` through a descriptor of it, which is closed before this
// returns: the connection holds one of its own.
Database openInFolder(const std::filesystem::path& at, const std::string& name, OpenOptions options = {}) {
    const int folder = ::open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    EXPECT_GE(folder, 0);
    options.mode = OpenMode::readWrite;
    options.folder = folder;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{folder};
    return Database(name, options);
}

// The name SQLite knows the connection's main database file by, and derives its log's and shared index's from.
std::string mainFileName(Database& db) {
    auto list = db.prepare("SELECT file FROM pragma_database_list WHERE name = 'main'");
    EXPECT_TRUE(list.next());
    return list.columnText(0);
}

FileIdentity identityOf(const std::filesystem::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0);
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// SQLite keeps one shared index per database file and process, named by the first connection to open it, and
// unlinks it by that name when the last connection closes. Connections to one file opened in its folder therefore
// name it through one descriptor of that folder, which stays open until the last of them is really closed: later
// than close() while a statement borrowed from it is still alive.
TEST(Sqlite, ConnectionsToOneFileInAFolderShareOneDescriptorOfItUntilTheLastIsReallyClosed) {
    TempFolder dir;
    const std::filesystem::path folder = dir.path() / "Library";
    std::filesystem::create_directory(folder);
    {
        Database made(folder / "db.sqlite3");
        made.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(v); INSERT INTO t VALUES (1)");
    }
    ASSERT_EQ(heldFoldersForTesting(), 0u);
    Database first = openInFolder(folder, "db.sqlite3");
    Database second = openInFolder(folder, "db.sqlite3");
    EXPECT_EQ(heldFoldersForTesting(), 1u);
    const std::string name = mainFileName(first);
    EXPECT_EQ(mainFileName(second), name);
    EXPECT_TRUE(name.starts_with("/proc/self/fd/")) << name;
    EXPECT_TRUE(name.ends_with("/db.sqlite3")) << name;

    first.close();
    EXPECT_EQ(heldFoldersForTesting(), 1u) << "another connection to the file is open";
    {
        auto borrowed = second.cached("SELECT v FROM t");
        ASSERT_TRUE(borrowed->next());
        second.close();
        EXPECT_EQ(heldFoldersForTesting(), 1u) << "the connection is closed only once its statement is";
        // A connection opened meanwhile names the file as the others did.
        Database third = openInFolder(folder, "db.sqlite3");
        EXPECT_EQ(mainFileName(third), name);
    }
    EXPECT_EQ(heldFoldersForTesting(), 0u);

    // Another file in the folder: a descriptor of the folder of its own, let go of with its connection.
    {
        Database made(folder / "other.sqlite3");
        made.exec("CREATE TABLE t(v)");
    }
    {
        Database other = openInFolder(folder, "other.sqlite3");
        Database again = openInFolder(folder, "db.sqlite3");
        EXPECT_EQ(heldFoldersForTesting(), 2u);
    }
    EXPECT_EQ(heldFoldersForTesting(), 0u);
}

// The file expected at the name is the one opened there, or the open fails before anything was read from it.
TEST(Sqlite, AnOpenOfAnotherFileThanTheOneExpectedIsRefusedAsReplaced) {
    TempFolder dir;
    for (const char* name : {"a.sqlite3", "b.sqlite3"}) {
        Database made(dir.path() / name);
        made.exec("CREATE TABLE t(v)");
    }
    const FileIdentity a = identityOf(dir.path() / "a.sqlite3");
    const FileIdentity b = identityOf(dir.path() / "b.sqlite3");
    Database byPath(dir.path() / "a.sqlite3", {.expectedFile = a});
    EXPECT_EQ(failureOf<sqlite::Error>([&] { Database(dir.path() / "a.sqlite3", {.expectedFile = b}); }),
              sqlite::Error::replaced);
    Database inFolder = openInFolder(dir.path(), "a.sqlite3", {.expectedFile = a});
    EXPECT_EQ(failureOf<sqlite::Error>([&] { openInFolder(dir.path(), "a.sqlite3", {.expectedFile = b}); }),
              sqlite::Error::replaced);
}

// Without a folder of descriptors (a system without /proc) a database cannot be named through one.
TEST(Sqlite, AFolderDescriptorIsNamedOnlyWhereTheSystemNamesDescriptors) {
    TempFolder dir;
    const int folder = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    EXPECT_TRUE(folderNamed(folder));
    setDescriptorFolderForTesting((dir.path() / "no-proc").string());
    EXPECT_FALSE(folderNamed(folder));
    setDescriptorFolderForTesting("");
    EXPECT_TRUE(folderNamed(folder));
    ::close(folder);
}

TEST(Sqlite, ReadOnlyConnectionRefusesWrites) {
    TempFolder dir;
    {
        Database db(dir.path() / "r.sqlite3");
        db.exec("CREATE TABLE t(v)");
    }
    Database db(dir.path() / "r.sqlite3", {.mode = OpenMode::readOnly});
    EXPECT_EQ(failureOf<sqlite::Error>([&] { db.exec("INSERT INTO t VALUES (1)"); }), sqlite::Error::readOnly);
}

TEST(Sqlite, BusyWhenAnotherConnectionHoldsTheWriteLock) {
    TempFolder dir;
    Database first(dir.path() / "b.sqlite3");
    first.exec("CREATE TABLE t(v)");
    Database second(dir.path() / "b.sqlite3", {.busyTimeout = std::chrono::milliseconds(0)});
    Transaction holding(first);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { Transaction blocked(second); }), sqlite::Error::busy);
}

TEST(Sqlite, NamedParametersAndClosedDatabase) {
    Database db(":memory:");
    auto select = db.prepare("SELECT :a + :b");
    select.bind(select.parameterIndex(":a"), 2).bind(select.parameterIndex(":b"), 3);
    ASSERT_TRUE(select.next());
    EXPECT_EQ(select.columnInt64(0), 5);
    EXPECT_EQ(failureOf<sqlite::Error>([&] { select.parameterIndex(":c"); }), sqlite::Error::misuse);
    Database other(":memory:");
    other.close();
    other.close();
    EXPECT_EQ(failureOf<sqlite::Error>([&] { other.exec("SELECT 1"); }), sqlite::Error::misuse);
}

TEST(Sqlite, AKeptStatementComesBackResetWithItsValuesClearedAfterEveryBorrow) {
    TempFolder dir;
    Database reader(dir.path() / "c.sqlite3");
    reader.exec("PRAGMA journal_mode=WAL; CREATE TABLE t(k TEXT PRIMARY KEY, v INTEGER)");
    reader.exec("INSERT INTO t VALUES ('a', 1), ('b', 2), ('c', 3)");
    Database writer(dir.path() / "c.sqlite3");
    constexpr std::string_view kOne = "SELECT v FROM t WHERE k = ?1";
    constexpr std::string_view kAll = "SELECT k FROM t ORDER BY k";

    sqlite3_stmt* kept = nullptr;
    {
        auto one = reader.cached(kOne);
        one->bind(1, "a");
        ASSERT_TRUE(one->next());  // left on its row: the borrow's end must let go of this read
        EXPECT_EQ(one->columnInt64(0), 1);
        kept = one->handle();
    }
    writer.exec("UPDATE t SET v = 10 WHERE k = 'a'");
    {
        auto one = reader.cached(kOne);
        EXPECT_EQ(one->handle(), kept);
        one->bind(1, "a");
        ASSERT_TRUE(one->next());
        EXPECT_EQ(one->columnInt64(0), 10);  // another connection's change is seen
    }
    {
        auto one = reader.cached(kOne);
        EXPECT_FALSE(one->next());  // no value carried over: ?1 is NULL, which matches nothing
    }

    // The same text borrowed twice at once: two statements that do not disturb each other.
    {
        auto outer = reader.cached(kAll);
        ASSERT_TRUE(outer->next());
        EXPECT_EQ(outer->columnText(0), "a");
        {
            auto inner = reader.cached(kAll);
            EXPECT_NE(inner->handle(), outer->handle());
            std::string seen;
            while (inner->next()) seen += inner->columnText(0);
            EXPECT_EQ(seen, "abc");
        }
        ASSERT_TRUE(outer->next());
        EXPECT_EQ(outer->columnText(0), "b");
    }

    // A step that failed leaves the kept statement usable.
    constexpr std::string_view kInsert = "INSERT INTO t VALUES (?1, ?2)";
    EXPECT_EQ(failureOf<sqlite::Error>([&] { reader.cached(kInsert)->bind(1, "a").bind(2, 5).run(); }),
              sqlite::Error::constraint);
    reader.cached(kInsert)->bind(1, "d").bind(2, 4).run();
    {
        auto one = reader.cached(kOne);
        one->bind(1, "d");
        ASSERT_TRUE(one->next());
        EXPECT_EQ(one->columnInt64(0), 4);
    }

    // A borrow that outlives the connection's close ends without harm; the closed connection lends nothing.
    auto late = reader.cached(kAll);
    ASSERT_TRUE(late->next());
    reader.close();
    EXPECT_EQ(failureOf<sqlite::Error>([&] { reader.cached(kAll); }), sqlite::Error::misuse);
}
