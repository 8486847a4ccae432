#pragma once
// Internal to the photo library layer, its control tool and the scripting helper: the database schema
// of a library folder, its state keys and the row mapping shared by readers and writers.
//
// Several processes use one library at once (the application reads, the control tool writes), so the
// database runs in WAL mode with a busy time-out; each connection belongs to one thread at a time.
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/UniqueFd.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/sqlite/Sqlite.h"

namespace lumasift::photos::db {

inline constexpr std::string_view kDatabaseName = "library.sqlite3";
inline constexpr std::string_view kOriginalsFolder = "originals";
inline constexpr int kSchemaVersion = 1;

// State keys of the "state" table.
inline constexpr std::string_view kKeyLibraryUuid = "library_uuid";
inline constexpr std::string_view kKeySchemaVersion = "schema_version";
inline constexpr std::string_view kKeyAuthorization = "authorization";
inline constexpr std::string_view kKeyDialogAnswer = "dialog_answer";
inline constexpr std::string_view kKeyUnavailableDomain = "unavailable_domain";
inline constexpr std::string_view kKeyUnavailableCode = "unavailable_code";
inline constexpr std::string_view kKeyKeywordsAvailable = "keywords_available";
inline constexpr std::string_view kKeyFaults = "faults";

std::filesystem::path databasePath(const std::filesystem::path& folder);

// The one rule by which every reader of a library (the window's library layer, the editor, the control tool
// and the scripting helper) finds its database: symbolic links in the folder's path are followed, once, to the
// folder they lead to (a Pictures folder on another disk), and the database file in that folder is never a
// link, which could lead the readers, and the log and shared index SQLite keeps beside the file it opens, to
// another library's files.
//
// The folder at `folder`, held open (O_PATH), with its database file as it stands in it.
struct LibraryFolder {
    UniqueFd descriptor;
    struct stat folder {};
    struct stat database {};
};
struct LibraryFolderLookup {
    std::optional<LibraryFolder> found;  // none when no folder with a database file stands at the path
    bool databaseIsLink = false;         // the folder stands, and its database file is a symbolic link
    bool linkLoop = false;               // the path leads through symbolic links that loop, to no folder
};
LibraryFolderLookup findLibraryFolder(const std::filesystem::path& folder);
// For readers that open a library by path: the folder with the links in its path resolved (the path as given
// when it does not stand). Throws Failure<sqlite::Error>(open) with databaseLinkRefusal() when the database
// file is a symbolic link.
std::filesystem::path resolvedLibraryFolder(const std::filesystem::path& folder);
// "the library's database <path> is a symbolic link …": what every reader says of that refusal.
std::string databaseLinkRefusal(const std::filesystem::path& folder);
// What a reader says of a path whose symbolic links loop, after "cannot reach PATH: ".
inline constexpr std::string_view kLinkLoopReason = "the symbolic links on its way loop, so nothing stands there";

// Opens an existing library database (read-write unless readOnly); throws Failure<sqlite::Error>. Without a
// descriptor the folder standing at the path is found by findLibraryFolder() and held, and the database file seen
// in it opened as with a descriptor and that file expected (a file replaced meanwhile is looked at again, twice).
// With `folderDescriptor` (an open descriptor of `folder` as it was checked), the database is the one in that folder,
// and its log and shared index are the ones beside it there, wherever the folder is moved meanwhile or whatever
// folder comes to stand at its path (the connection holds a descriptor of that folder of its own). A system
// without /proc cannot name files through a descriptor: there the database is opened by its path, its log and
// shared index looked up by that path when they are first opened. With `expectedFile`, another database file
// found in its place once it is opened fails with sqlite::Error::replaced, before anything is read from it.
sqlite::Database openDatabase(const std::filesystem::path& folder, bool readOnly = false, int folderDescriptor = -1,
                              std::optional<sqlite::FileIdentity> expectedFile = std::nullopt);
// What this process is refused writing of a library: its folder, its database file, the database's log
// ("-wal") and its shared index ("-shm"), in that order, those that exist and refuse; `error` is the first
// refusal's errno (EACCES, EPERM or EROFS).
struct WriteRefusal {
    int error = 0;
    std::vector<std::filesystem::path> paths;
};
// None when all of them may be written.
std::optional<WriteRefusal> writeRefusal(const std::filesystem::path& folder);
// Whether the folder's database file can be read and is a database: what a folder that cannot be written
// still allows to be seen.
bool readableWithoutWriting(const std::filesystem::path& folder);
// Tests: what a test running as root cannot make, until none lifts it. For the library's folder: the folder
// as on a read-only mount, every read-write open of its database refused. For one of its database's files:
// that file read-only, with which SQLite opens the database for reading alone. writeRefusal reports the path
// with errorNumber.
void setWriteRefusalForTesting(const std::filesystem::path& path, std::optional<int> errorNumber);
// Creates the database file, its schema and initial state in a folder that has none; throws Failure<sqlite::Error>.
// The file is made and opened in the folder `folderDescriptor` holds (else the one at the path when it is
// looked at), named through it; by path where the system cannot name a file through a descriptor.
sqlite::Database createDatabase(const std::filesystem::path& folder, const std::string& libraryUuid,
                                int folderDescriptor = -1);

std::optional<std::string> readState(sqlite::Database& db, std::string_view key);
void writeState(sqlite::Database& db, std::string_view key, const std::optional<std::string>& value);

AuthorizationStatus readAuthorization(sqlite::Database& db);
std::optional<PhotosError> readUnavailability(sqlite::Database& db);

// The state a reader checks at every call, read in one statement: the same values as readState of the
// identity key, readAuthorization, readUnavailability and the keywords switch.
struct CheckedState {
    std::optional<std::string> libraryUuid;
    AuthorizationStatus authorization = AuthorizationStatus::notDetermined;
    std::optional<PhotosError> unavailability;
    bool keywordsAvailable = false;
};
CheckedState readCheckedState(sqlite::Database& db);
FaultKnobs readFaultKnobs(sqlite::Database& db);
std::string faultKnobsToJson(const FaultKnobs& knobs);
// Throws std::invalid_argument naming the field for text it cannot read.
FaultKnobs faultKnobsFromJson(std::string_view text);

// The asset columns in the order assetFromRow reads them; `alias` prefixes each column ("a." etc.).
// Without keywords their column is NULL, so a row never carries a list nobody reads.
std::string assetColumns(std::string_view alias, bool withKeywords = true);
// Reads an asset from columns [first, first + 14) of a row selected with assetColumns().
Asset assetFromRow(const sqlite::Statement& row, int first, bool withKeywords);

std::string encodeKeywords(const std::vector<std::string>& keywords);
std::vector<std::string> decodeKeywords(std::string_view json);
// The number of keywords in text that is a JSON array of strings and nothing else (as encodeKeywords
// writes it), which can then be passed on as it stands; none for any other text.
std::optional<std::size_t> plainKeywordCount(std::string_view json);

// "<UUID>/L0/001" for assets, "<UUID>/L0/040" for albums, "<UUID>/L0/020" for folders.
std::string newAssetIdentifier();
std::string newCollectionIdentifier();
std::string newFolderIdentifier();

}  // namespace lumasift::photos::db
