#include "platform/photos/LibraryDatabase.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/Identifiers.h"
#include "platform/core/PlainJsonText.h"

namespace lumasift::photos::db {

namespace {

constexpr std::string_view kSchema = R"SQL(
CREATE TABLE state(key TEXT PRIMARY KEY NOT NULL, value TEXT);
CREATE TABLE assets(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_id TEXT NOT NULL UNIQUE,
  media_type INTEGER NOT NULL,
  media_subtypes INTEGER NOT NULL DEFAULT 0,
  pixel_width INTEGER NOT NULL DEFAULT 0,
  pixel_height INTEGER NOT NULL DEFAULT 0,
  creation_date REAL,
  modification_date REAL,
  favorite INTEGER NOT NULL DEFAULT 0,
  hidden INTEGER NOT NULL DEFAULT 0,
  adjusted INTEGER NOT NULL DEFAULT 0,
  latitude REAL,
  longitude REAL,
  altitude REAL,
  keywords TEXT NOT NULL DEFAULT '[]',
  title TEXT,
  in_limited_selection INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE resources(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  type INTEGER NOT NULL,
  uti TEXT NOT NULL,
  original_filename TEXT NOT NULL,
  path TEXT NOT NULL,
  copied INTEGER NOT NULL,
  locally_available INTEGER NOT NULL DEFAULT 1
);
CREATE INDEX resources_by_asset ON resources(asset_id, position);
CREATE TABLE collections(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_id TEXT NOT NULL UNIQUE,
  is_folder INTEGER NOT NULL DEFAULT 0,
  type INTEGER NOT NULL,
  subtype INTEGER NOT NULL,
  title TEXT,
  editable INTEGER NOT NULL DEFAULT 1
);
CREATE TABLE memberships(
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  asset_id INTEGER NOT NULL REFERENCES assets(id) ON DELETE CASCADE,
  position INTEGER NOT NULL,
  PRIMARY KEY(collection_id, asset_id)
);
CREATE INDEX memberships_by_asset ON memberships(asset_id);
)SQL";

void configure(sqlite::Database& db, bool readOnly) {
    // WAL lets the application read while the control tool writes; NORMAL syncing is safe in WAL mode
    // (a power cut may lose the last commit, never corrupt the file).
    if (!readOnly) db.exec("PRAGMA journal_mode=WAL");
    db.exec("PRAGMA synchronous=NORMAL");
    db.exec("PRAGMA foreign_keys=ON");
}

std::string identifierWithSuffix(std::string_view suffix) { return newUuid() + std::string(suffix); }

int parseInt(std::string_view text, int fallback) {
    int value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return fallback;
    return value;
}

}  // namespace

std::filesystem::path databasePath(const std::filesystem::path& folder) { return folder / std::string(kDatabaseName); }

namespace {

// The database file's own entry in a folder, a link as a link.
std::optional<struct stat> databaseEntryIn(int folderDescriptor) {
    struct stat st {};
    if (::fstatat(folderDescriptor, std::string(kDatabaseName).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return st;
}

}  // namespace

LibraryFolderLookup findLibraryFolder(const std::filesystem::path& folder) {
    LibraryFolderLookup lookup;
    // Without O_NOFOLLOW: a link anywhere in the folder's path, the folder's own name too, leads to its folder.
    UniqueFd descriptor(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!descriptor) {
        lookup.linkLoop = errno == ELOOP;
        return lookup;
    }
    struct stat folderStat {};
    if (::fstat(descriptor.get(), &folderStat) != 0) return lookup;
    const auto entry = databaseEntryIn(descriptor.get());
    if (!entry) return lookup;
    if (S_ISLNK(entry->st_mode)) {
        lookup.databaseIsLink = true;
        return lookup;
    }
    lookup.found = LibraryFolder{std::move(descriptor), folderStat, *entry};
    return lookup;
}

std::string databaseLinkRefusal(const std::filesystem::path& folder) {
    return "the library's database " + databasePath(folder).string() +
           " is a symbolic link, and a library's database is read only from its own file: put the file it leads "
           "to in its place";
}

std::filesystem::path resolvedLibraryFolder(const std::filesystem::path& folder) {
    char resolved[PATH_MAX];
    if (::realpath(folder.c_str(), resolved) == nullptr) return folder;
    const std::filesystem::path result(resolved);
    if (findLibraryFolder(result).databaseIsLink) fail(sqlite::Error::open, databaseLinkRefusal(folder));
    return result;
}

namespace {

std::mutex gRefusalMutex;
std::optional<std::pair<std::filesystem::path, int>> gRefusal;  // under gRefusalMutex

// The refusal injected for the folder or one of its database's files.
std::optional<std::pair<std::filesystem::path, int>> injectedRefusal(const std::filesystem::path& folder) {
    std::lock_guard lock(gRefusalMutex);
    if (!gRefusal) return std::nullopt;
    const std::filesystem::path path = gRefusal->first.lexically_normal();
    const std::filesystem::path normal = folder.lexically_normal();
    if (path != normal && path.parent_path() != normal) return std::nullopt;
    return gRefusal;
}

// The files that SQLite writes for a library's database.
std::vector<std::filesystem::path> databaseFiles(const std::filesystem::path& folder) {
    const std::filesystem::path database = databasePath(folder);
    return {database, database.string() + "-wal", database.string() + "-shm"};
}

}  // namespace

void setWriteRefusalForTesting(const std::filesystem::path& path, std::optional<int> errorNumber) {
    std::lock_guard lock(gRefusalMutex);
    gRefusal.reset();
    if (errorNumber) gRefusal.emplace(path, *errorNumber);
}

std::optional<WriteRefusal> writeRefusal(const std::filesystem::path& folder) {
    if (const auto injected = injectedRefusal(folder)) return WriteRefusal{injected->second, {injected->first}};
    std::vector<std::filesystem::path> paths = databaseFiles(folder);
    paths.insert(paths.begin(), folder);
    std::optional<WriteRefusal> refusal;
    for (const std::filesystem::path& path : paths) {
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0) continue;
        const int error = errno;
        if (error != EACCES && error != EPERM && error != EROFS) continue;
        if (!refusal) refusal = WriteRefusal{error, {}};
        refusal->paths.push_back(path);
    }
    return refusal;
}

bool readableWithoutWriting(const std::filesystem::path& folder) {
    // The header is all that can be read without writing: SQLite reads a database in write-ahead mode, its
    // schema too, only through the shared index it makes beside it.
    static constexpr char kHeader[] = "SQLite format 3";  // and its terminating zero
    const int fd = ::open(databasePath(folder).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return false;
    char header[sizeof kHeader] = {};
    const ssize_t n = ::read(fd, header, sizeof header);
    ::close(fd);
    return n == static_cast<ssize_t>(sizeof header) && std::memcmp(header, kHeader, sizeof header) == 0;
}

namespace {

sqlite::Database openIn(const std::filesystem::path& folder, bool readOnly, int folderDescriptor,
                        std::optional<sqlite::FileIdentity> expectedFile) {
    sqlite::OpenOptions options;
    options.mode = readOnly ? sqlite::OpenMode::readOnly : sqlite::OpenMode::readWrite;
    // Opened by path, the database is read all the same; what is lost is that a folder swapped with another while
    // it is read may give it another library's log and shared index.
    if (folderDescriptor >= 0 && !sqlite::folderNamed(folderDescriptor)) folderDescriptor = -1;
    options.folder = folderDescriptor;
    options.expectedFile = expectedFile;
    // By path, SQLite refuses a link anywhere in it: the folder's path is resolved first, and the database's
    // own name, the one left that may be a link, is refused here with its cause, or by SQLite when it became one.
    sqlite::Database db(
        folderDescriptor >= 0 ? std::filesystem::path(kDatabaseName) : databasePath(resolvedLibraryFolder(folder)),
        options);
    configure(db, readOnly);
    // A file that is a database but not a library is refused here, not at the first query.
    auto check = db.prepare("SELECT value FROM state WHERE key = ?1");
    check.bind(1, kKeyLibraryUuid);
    if (!check.next() || check.isNull(0)) fail(sqlite::Error::corrupt, "not a photo library");
    return db;
}

sqlite::FileIdentity identityOf(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

sqlite::Database openDatabase(const std::filesystem::path& folder, bool readOnly, int folderDescriptor,
                              std::optional<sqlite::FileIdentity> expectedFile) {
    if (!readOnly) {
        if (const auto refused = injectedRefusal(folder)) {
            if (refused->first.lexically_normal() == folder.lexically_normal()) {
                fail(sqlite::Error::open, "unable to open database file: " + std::string(std::strerror(refused->second)));
            }
            readOnly = true;
        }
    }
    if (folderDescriptor >= 0) return openIn(folder, readOnly, folderDescriptor, expectedFile);
    // Given a path alone, the folder standing there is held as the window's library layer holds it, and the file
    // seen in it is the one opened: a folder swapped with another library's meanwhile never pairs one library's
    // database with the other's log and shared index. A file replaced between the look and the open is looked
    // at again.
    for (int attempt = 0;; ++attempt) {
        auto lookup = findLibraryFolder(folder);
        if (lookup.databaseIsLink) fail(sqlite::Error::open, databaseLinkRefusal(folder));
        if (!lookup.found || !sqlite::folderNamed(lookup.found->descriptor.get())) {
            return openIn(folder, readOnly, -1, std::nullopt);
        }
        try {
            return openIn(folder, readOnly, lookup.found->descriptor.get(), identityOf(lookup.found->database));
        } catch (const Failure<sqlite::Error>& failure) {
            if (failure.code() != sqlite::Error::replaced || attempt == 2) throw;
        }
    }
}

sqlite::Database createDatabase(const std::filesystem::path& folder, const std::string& libraryUuid, int folderDescriptor) {
    UniqueFd held;
    if (folderDescriptor < 0) {
        held = UniqueFd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        folderDescriptor = held.get();
    }
    std::optional<sqlite::Database> made;
    if (folderDescriptor >= 0 && sqlite::folderNamed(folderDescriptor)) {
        // The file is made in the folder held, and the database opened in that same folder: a folder put at the
        // path meanwhile gets neither.
        const std::string name(kDatabaseName);
        UniqueFd file(::openat(folderDescriptor, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
        if (!file) fail(sqlite::Error::open, "unable to create the database file: " + std::string(std::strerror(errno)));
        struct stat st {};
        if (::fstat(file.get(), &st) != 0) fail(sqlite::Error::open, "the new database file cannot be read");
        file.reset();  // closed before SQLite locks it: a close drops every lock of the process on the file
        made.emplace(std::filesystem::path(kDatabaseName),
                     sqlite::OpenOptions{.mode = sqlite::OpenMode::readWrite, .folder = folderDescriptor,
                                         .expectedFile = identityOf(st)});
    } else {
        made.emplace(databasePath(resolvedLibraryFolder(folder)), sqlite::OpenOptions{.mode = sqlite::OpenMode::create});
    }
    sqlite::Database db = std::move(*made);
    configure(db, false);
    sqlite::Transaction transaction(db);
    db.exec(kSchema);
    writeState(db, kKeySchemaVersion, std::to_string(kSchemaVersion));
    writeState(db, kKeyAuthorization, std::to_string(static_cast<int>(AuthorizationStatus::notDetermined)));
    writeState(db, kKeyDialogAnswer, std::to_string(static_cast<int>(AuthorizationStatus::authorized)));
    writeState(db, kKeyKeywordsAvailable, "0");
    writeState(db, kKeyLibraryUuid, libraryUuid);
    transaction.commit();
    return db;
}

std::optional<std::string> readState(sqlite::Database& db, std::string_view key) {
    auto statement = db.cached("SELECT value FROM state WHERE key = ?1");
    statement->bind(1, key);
    if (!statement->next()) return std::nullopt;
    return statement->optionalText(0);
}

void writeState(sqlite::Database& db, std::string_view key, const std::optional<std::string>& value) {
    auto statement =
        db.prepare("INSERT INTO state(key, value) VALUES(?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    statement.bind(1, key);
    if (value) statement.bind(2, *value);
    else statement.bindNull(2);
    statement.run();
}

namespace {

AuthorizationStatus authorizationFrom(const std::optional<std::string>& text) {
    if (!text) return AuthorizationStatus::notDetermined;
    // Any whole number is kept as is: unknown raw values must reach callers as unknown.
    return static_cast<AuthorizationStatus>(parseInt(*text, static_cast<int>(AuthorizationStatus::notDetermined)));
}

std::optional<PhotosError> unavailabilityFrom(const std::optional<std::string>& domain,
                                              const std::optional<std::string>& code) {
    if (!domain && !code) return std::nullopt;
    PhotosError error;
    error.domain = domain.value_or("");
    error.code = code ? parseInt(*code, 0) : 0;
    error.message = "the library is unavailable";
    return error;
}

}  // namespace

AuthorizationStatus readAuthorization(sqlite::Database& db) { return authorizationFrom(readState(db, kKeyAuthorization)); }

std::optional<PhotosError> readUnavailability(sqlite::Database& db) {
    return unavailabilityFrom(readState(db, kKeyUnavailableDomain), readState(db, kKeyUnavailableCode));
}

CheckedState readCheckedState(sqlite::Database& db) {
    constexpr std::string_view kKeys[] = {kKeyLibraryUuid, kKeyAuthorization, kKeyUnavailableDomain, kKeyUnavailableCode,
                                          kKeyKeywordsAvailable};
    std::optional<std::string> values[std::size(kKeys)];
    // The state is a handful of rows: reading them all costs less than the temporary table an IN list
    // of bound keys makes at every run, and every read of the library runs this first.
    auto statement = db.cached("SELECT key, value FROM state");
    while (statement->next()) {
        const std::string key = statement->columnText(0);
        for (std::size_t i = 0; i < std::size(kKeys); ++i) {
            if (key == kKeys[i]) values[i] = statement->optionalText(1);
        }
    }
    CheckedState state;
    state.libraryUuid = std::move(values[0]);
    state.authorization = authorizationFrom(values[1]);
    state.unavailability = unavailabilityFrom(values[2], values[3]);
    state.keywordsAvailable = values[4].value_or("0") == "1";
    return state;
}

std::string faultKnobsToJson(const FaultKnobs& k) {
    nlohmann::json j = nlohmann::json::object();
    j["chunkSize"] = k.chunkSize;
    j["chunkDelayMs"] = k.chunkDelay.count();
    j["completionDelayMs"] = k.completionDelay.count();
    j["synchronousCallbacks"] = k.synchronousCallbacks;
    if (k.failAfterChunks) j["failAfterChunks"] = *k.failAfterChunks;
    j["zeroByteResources"] = k.zeroByteResources;
    j["changeCompletionDelayMs"] = k.changeCompletionDelay.count();
    j["dropChangeCompletion"] = k.dropChangeCompletion;
    j["failChangeWithoutError"] = k.failChangeWithoutError;
    j["changeCommitDelayMs"] = k.changeCommitDelay.count();
    j["failChangeAfterCommit"] = k.failChangeAfterCommit;
    if (k.changeFailsWithSqliteCode) j["changeFailsWithSqliteCode"] = *k.changeFailsWithSqliteCode;
    j["changeFailsAtCommit"] = k.changeFailsAtCommit;
    j["scriptExitCode"] = k.scriptExitCode;
    j["scriptDelayMs"] = k.scriptDelay.count();
    j["scriptStderrNoise"] = k.scriptStderrNoise;
    j["scriptMalformedJson"] = k.scriptMalformedJson;
    j["scriptMismatchedLengths"] = k.scriptMismatchedLengths;
    j["scriptDuplicateIds"] = k.scriptDuplicateIds;
    return j.dump();
}

FaultKnobs faultKnobsFromJson(std::string_view text) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception&) {
        throw std::invalid_argument("faults: not JSON");
    }
    if (!j.is_object()) throw std::invalid_argument("faults: not an object");
    FaultKnobs k;
    auto integer = [&](const char* key, auto& out, long long minimum, long long maximum) {
        if (!j.contains(key)) return;
        const auto& v = j[key];
        if (!v.is_number_integer()) throw std::invalid_argument(std::string("faults.") + key + ": not an integer");
        long long n = v.get<long long>();
        if (n < minimum || n > maximum) throw std::invalid_argument(std::string("faults.") + key + ": out of range");
        using T = std::decay_t<decltype(out)>;
        if constexpr (std::is_same_v<T, std::chrono::milliseconds>) out = std::chrono::milliseconds(n);
        else out = static_cast<T>(n);
    };
    auto boolean = [&](const char* key, bool& out) {
        if (!j.contains(key)) return;
        if (!j[key].is_boolean()) throw std::invalid_argument(std::string("faults.") + key + ": not a Boolean");
        out = j[key].get<bool>();
    };
    constexpr long long kDay = 24LL * 3600 * 1000;
    integer("chunkSize", k.chunkSize, 1, 1LL << 30);
    integer("chunkDelayMs", k.chunkDelay, 0, kDay);
    integer("completionDelayMs", k.completionDelay, 0, kDay);
    boolean("synchronousCallbacks", k.synchronousCallbacks);
    if (j.contains("failAfterChunks")) {
        int n = 0;
        integer("failAfterChunks", n, 0, 1 << 30);
        k.failAfterChunks = n;
    }
    boolean("zeroByteResources", k.zeroByteResources);
    integer("changeCompletionDelayMs", k.changeCompletionDelay, 0, kDay);
    boolean("dropChangeCompletion", k.dropChangeCompletion);
    boolean("failChangeWithoutError", k.failChangeWithoutError);
    integer("changeCommitDelayMs", k.changeCommitDelay, 0, kDay);
    boolean("failChangeAfterCommit", k.failChangeAfterCommit);
    if (j.contains("changeFailsWithSqliteCode")) {
        int code = 0;
        integer("changeFailsWithSqliteCode", code, 1, 1 << 30);
        k.changeFailsWithSqliteCode = code;
    }
    boolean("changeFailsAtCommit", k.changeFailsAtCommit);
    integer("scriptExitCode", k.scriptExitCode, 0, 255);
    integer("scriptDelayMs", k.scriptDelay, 0, kDay);
    boolean("scriptStderrNoise", k.scriptStderrNoise);
    boolean("scriptMalformedJson", k.scriptMalformedJson);
    boolean("scriptMismatchedLengths", k.scriptMismatchedLengths);
    boolean("scriptDuplicateIds", k.scriptDuplicateIds);
    return k;
}

FaultKnobs readFaultKnobs(sqlite::Database& db) {
    auto text = readState(db, kKeyFaults);
    if (!text) return {};
    try {
        return faultKnobsFromJson(*text);
    } catch (const std::invalid_argument&) {
        // Knobs are written only by our own writer; damaged text switches every fault off.
        return {};
    }
}

std::string assetColumns(std::string_view alias, bool withKeywords) {
    static constexpr std::string_view kColumns[] = {
        "local_id", "media_type", "media_subtypes", "pixel_width", "pixel_height", "creation_date", "modification_date",
        "favorite", "hidden",     "adjusted",       "latitude",    "longitude",    "altitude",      "keywords"};
    std::string out;
    for (auto column : kColumns) {
        if (!out.empty()) out += ", ";
        if (column == "keywords" && !withKeywords) {
            out += "NULL";
            continue;
        }
        out += alias;
        out += column;
    }
    return out;
}

Asset assetFromRow(const sqlite::Statement& row, int first, bool withKeywords) {
    Asset asset;
    asset.localIdentifier = row.columnText(first + 0);
    asset.mediaType = static_cast<MediaType>(row.columnInt64(first + 1));
    asset.mediaSubtypes = static_cast<std::uint32_t>(row.columnInt64(first + 2));
    asset.pixelWidth = row.columnInt64(first + 3);
    asset.pixelHeight = row.columnInt64(first + 4);
    asset.creationDate = row.optionalDouble(first + 5);
    asset.modificationDate = row.optionalDouble(first + 6);
    asset.isFavorite = row.columnInt64(first + 7) != 0;
    asset.isHidden = row.columnInt64(first + 8) != 0;
    asset.hasAdjustments = row.columnInt64(first + 9) != 0;
    auto latitude = row.optionalDouble(first + 10);
    auto longitude = row.optionalDouble(first + 11);
    if (latitude && longitude) {
        asset.location = Location{*latitude, *longitude, row.optionalDouble(first + 12).value_or(0)};
    }
    if (withKeywords) asset.keywords = decodeKeywords(row.columnText(first + 13));
    return asset;
}

std::string encodeKeywords(const std::vector<std::string>& keywords) { return nlohmann::json(keywords).dump(); }

namespace {

// The strings of a top-level array, taken as they are parsed: a list of many keywords never becomes a
// document of JSON values first. Anything else in the text is skipped; text that is not JSON gives nothing.
class KeywordCollector final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::vector<std::string> out;
    bool array = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t& value) override {
        if (array && depth_ == 1) out.push_back(std::move(value));
        return true;
    }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return enter(false); }
    bool key(string_t&) override { return true; }
    bool end_object() override { return leave(); }
    bool start_array(std::size_t) override { return enter(true); }
    bool end_array() override { return leave(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool enter(bool isArray) {
        if (depth_++ == 0) array = isArray;
        return true;
    }
    bool leave() {
        --depth_;
        return true;
    }
    int depth_ = 0;
};

// Accepts a top-level array of strings alone, counting them; stops at anything else.
class PlainKeywordCounter final : public nlohmann::json_sax<nlohmann::json> {
public:
    std::size_t count = 0;

    bool null() override { return false; }
    bool boolean(bool) override { return false; }
    bool number_integer(number_integer_t) override { return false; }
    bool number_unsigned(number_unsigned_t) override { return false; }
    bool number_float(number_float_t, const string_t&) override { return false; }
    bool string(string_t&) override {
        ++count;
        return inArray_;
    }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return false; }
    bool key(string_t&) override { return false; }
    bool end_object() override { return false; }
    bool start_array(std::size_t) override {
        if (inArray_) return false;
        inArray_ = true;
        return true;
    }
    bool end_array() override { return true; }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    bool inArray_ = false;
};

}  // namespace

std::optional<std::size_t> plainKeywordCount(std::string_view json) {
    // The parser skips a byte-order mark at the start, which inside other JSON text would break it.
    if (json.starts_with("\xEF\xBB\xBF")) return std::nullopt;
    // The plainest form is counted without the general parser, which reads a list of megabytes several
    // times slower; whatever that reading refuses is left to the general parser.
    lumasift::json::PlainJsonText plain(json);
    std::size_t plainCount = 0;
    std::string_view keyword;
    plain.space();
    if (plain.list([&] { return plain.string(keyword) && (++plainCount, true); })) {
        plain.space();
        if (plain.atEnd()) return plainCount;
    }
    PlainKeywordCounter counter;
    try {
        if (!nlohmann::json::sax_parse(json, &counter)) return std::nullopt;
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    return counter.count;
}

std::vector<std::string> decodeKeywords(std::string_view json) {
    KeywordCollector collector;
    try {
        if (!nlohmann::json::sax_parse(json, &collector)) return {};
    } catch (const nlohmann::json::exception&) {
        return {};
    }
    return std::move(collector.out);
}

std::string newAssetIdentifier() { return identifierWithSuffix("/L0/001"); }
std::string newCollectionIdentifier() { return identifierWithSuffix("/L0/040"); }
std::string newFolderIdentifier() { return identifierWithSuffix("/L0/020"); }

}  // namespace lumasift::photos::db
