// lumasift-library: makes and controls a photo library from the command line. It is also the privacy
// settings pane of this platform (the `authorize` command), and it reaches a running application
// through the library's database.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "platform/photos/ImageManager.h"
#include "platform/photos/LibraryDatabase.h"
#include "platform/photos/LibraryEditor.h"

namespace fs = std::filesystem;
using namespace lumasift;
using namespace lumasift::photos;

namespace {

// Printed to standard output by run() when help is asked for or no command is given. It is plain
// text with no tie to the dispatch: each command word here has to match a comparison in run() or a
// key of kAssetCommands, so a new command needs both.
constexpr const char* kUsage = R"(usage: lumasift-library [--library PATH] COMMAND [ARGUMENTS]

The library is PATH, else $LUMASIFT_PHOTO_LIBRARY, else "~/Pictures/Lumasift Photos Library".

Making a library:
  create FOLDER [--reference]     make a new library from the photos in FOLDER (copied, or referenced in place)
  add PATH... [--reference]       add photos (files or folders) to the library
  sample [--count N] [--seed S]   make a new library of generated photos with known duplicates
  A capture time is the photo's own wall-clock time; one the photo gives no time zone for is read in
  the local time zone (TZ).

Looking at it:
  list                            every asset: identifier, date, size, flags, file name, "title"
  status                          authorization, availability, capabilities and fault knobs

Changing assets (by local identifier):
  hide | unhide | favorite | unfavorite | edit | unedit | cloud-only | local | delete  ID...
  select | deselect ID...         add to or remove from the limited-access selection
  title ID [TEXT]                 set the title (none without TEXT)
  keywords ID [WORD...]           set the keywords
  album create TITLE | album add ALBUM ID... | album list

Access and availability (seen by a running application at once):
  authorize STATUS [--select ID...] [--dialog-answer ANSWER]
                                  STATUS: notDetermined, restricted, denied, authorized, limited, or a raw number
                                  ANSWER: what the request dialog answers (authorized, limited, denied)
  unavailable CODE [--domain DOMAIN]   make the library unavailable (3142 or 3143: the library changed)
  available                       make it available again
  replace-identity                give the library a new identity, as if another library replaced it
  keywords-capability on|off      whether assets carry keywords

Faults (for tests):
  fault KEY=VALUE...              e.g. chunkSize=16 chunkDelayMs=50 synchronousCallbacks=true failAfterChunks=2
                                  changeCommitDelayMs=30000 failChangeAfterCommit=true
                                  changeFailsWithSqliteCode=13 changeFailsAtCommit=true
  fault reset | fault show
)";

// What create and add import, as the user is told when a folder holds none of it.
constexpr const char* kImportedKinds =
    "it imports JPEG, PNG, HEIC, HEIF, AVIF, WebP, GIF, TIFF and camera RAW photos from the folder and its "
    "subfolders";

// A command line the tool cannot carry out as typed. main() answers it with a pointer to the help
// text and exit status 2, while failures of the library or the file system end with 1.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Two different fallbacks: "no date" when there is no value at all, "date out of range" when there
// is one that formatIsoDate gives no text for.
std::string dateText(const std::optional<double>& seconds) {
    if (!seconds) return "no date";
    return formatIsoDate(*seconds).value_or("date out of range");
}

// A capture time as the photo states it: its wall-clock time and offset, e.g. "2024-06-01T10:00:00+07:00".
std::string wallClockText(double seconds, int utcOffset) {
    // Adding the offset before formatting makes the UTC formatter show the clock on the
    // photographer's wall: 03:00:00 UTC with an offset of 25200 seconds comes out as 10:00:00. If
    // the shifted time has no text, the unshifted one is tried through dateText.
    auto text = formatIsoDate(seconds + utcOffset);
    if (!text) return dateText(seconds);
    // The sign is split off so that the divisions and remainders below work on a number that is
    // not negative. For -12600 the magnitude is 12600: 12600 / 3600 is 3, 12600 / 60 % 60 is 30,
    // and the text is "-03:30".
    const int magnitude = utcOffset < 0 ? -utcOffset : utcOffset;
    char offset[16];
    std::snprintf(offset, sizeof offset, "%c%02d:%02d", utcOffset < 0 ? '-' : '+', magnitude / 3600, magnitude / 60 % 60);
    // The last character of the formatted date is its UTC mark, which would contradict the offset
    // that takes its place.
    std::string out = text->substr(0, text->size() - 1) + offset;
    // Offsets of local mean time, long ago, have seconds.
    if (magnitude % 60 != 0) {
        // An offset of 1172 seconds, for example, has already given "+00:19"; the remainder of 32
        // makes it "+00:19:32".
        char rest[8];
        std::snprintf(rest, sizeof rest, ":%02d", magnitude % 60);
        out += rest;
    }
    return out;
}

// The local time zone capture times without one are read in: TZ when set, else the system's.
std::string localZoneName() {
    // POSIX lets a TZ value start with a colon, which is not part of the zone's name and is left
    // out.
    if (const char* tz = std::getenv("TZ"); tz && *tz) return tz[0] == ':' ? tz + 1 : tz;
    std::error_code ec;
    // With an error code this does not throw where the path is missing or is a plain file instead
    // of a link; the lookup then goes on to the C library's zone name.
    const fs::path link = fs::read_symlink("/etc/localtime", ec);
    if (!ec) {
        const std::string target = link.string();
        // The 9 is the length of "zoneinfo/", so "/usr/share/zoneinfo/Asia/Bangkok" gives
        // "Asia/Bangkok".
        if (auto at = target.find("zoneinfo/"); at != std::string::npos) return target.substr(at + 9);
    }
    ::tzset();
    // tzset() has to run first, since it fills tzname. Entry 0 is the abbreviation for standard
    // time, so this last resort gives a short form and not a region's name.
    return tzname[0];
}

// Reads a whole decimal number from 0 to 10,000,000, for --count and --seed alike. Text left over
// after the digits, as in "12x", is refused because strtol stops before its end. A number too
// large for long comes back as the largest long and fails the upper bound, which also keeps the
// cast to int exact.
int parseCount(const std::string& text, const char* what) {
    char* end = nullptr;
    long value = std::strtol(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || value < 0 || value > 10'000'000)
        throw UsageError(std::string("bad ") + what + ": " + text);
    return static_cast<int>(value);
}

// Reports an import in a fixed order: a line for each imported photo, a line for each skipped file
// with its reason, the two counts, then the notes on how dates were found. It only prints; create
// and add decide the exit status themselves.
void printImport(const ImportReport& report) {
    for (const auto& photo : report.imported) {
        std::cout << "imported " << photo.file.string() << " as " << photo.localIdentifier << " ("
                  << photo.uniformTypeIdentifier << ", " << photo.pixelWidth << "x" << photo.pixelHeight << ", "
                  << (photo.captureDateFromMetadata ? "taken " : "file time ");
        // Only a date from the photo's metadata has an offset worth showing, so it goes through
        // wallClockText. A file time, or a missing date, goes through dateText.
        if (photo.captureDateFromMetadata && photo.captureDate) {
            std::cout << wallClockText(*photo.captureDate, photo.captureUtcOffset);
            if (!photo.captureOffsetFromPhoto) std::cout << " local time";
        } else {
            std::cout << dateText(photo.captureDate);
        }
        if (photo.location) std::cout << ", at " << photo.location->latitude << "," << photo.location->longitude;
        // 1 is the EXIF value for an image stored upright, so only photos that need turning or
        // mirroring get this note.
        if (photo.orientation != 1) std::cout << ", orientation " << photo.orientation;
        std::cout << ")\n";
    }
    for (const auto& skipped : report.skipped) {
        std::cout << "skipped " << skipped.file.string() << ": " << skipped.reason << "\n";
    }
    std::cout << report.imported.size() << " photo(s) imported, " << report.skipped.size() << " skipped\n";
    // The same condition that puts "local time" on a photo's line. The zone is named once for the
    // whole import, and only when at least one photo depended on it.
    if (std::any_of(report.imported.begin(), report.imported.end(),
                    [](const ImportedPhoto& p) { return p.captureDateFromMetadata && !p.captureOffsetFromPhoto; })) {
        std::cout << "capture times without a time zone were read as local time in " << localZoneName() << "\n";
    }
    // Named again after the count: a photo without a capture date is placed in time by its file alone,
    // which similar-moment checks rely on.
    for (const auto& photo : report.imported) {
        if (photo.captureDateFromMetadata) continue;
        std::cout << "no capture date in " << photo.file.string()
                  << (photo.captureDate ? ": dated by its file time\n" : ": it has no date\n");
    }
}

// Lays the KEY=VALUE settings over the stored knobs and writes the result back as one whole. Knobs
// that are not named keep their values, and since the editor is called only after the last check,
// one bad setting among several leaves the stored knobs as they were.
void applyFaults(LibraryEditor& editor, const std::vector<std::string>& settings) {
    // The JSON of the current knobs also serves as the list of known names: a key that is not in
    // it is refused below, apart from the two that may be unset.
    auto current = nlohmann::json::parse(db::faultKnobsToJson(editor.faultKnobs()));
    for (const auto& setting : settings) {
        // The split is at the first '=', so a value may itself contain one. An '=' at the very
        // start would mean an empty key and is refused with the missing one.
        auto eq = setting.find('=');
        if (eq == std::string::npos || eq == 0) throw UsageError("a fault is KEY=VALUE: " + setting);
        std::string key = setting.substr(0, eq);
        std::string value = setting.substr(eq + 1);
        // The knobs that may be unset are written only when set.
        const bool optional = key == "failAfterChunks" || key == "changeFailsWithSqliteCode";
        if (!current.contains(key) && !optional) throw UsageError("unknown fault: " + key);
        // "none" or nothing after the '=' unsets such a knob by taking its key out:
        // `failAfterChunks=none` stops that fault. For the other knobs "none" gets no special
        // treatment and is parsed as a value like any other.
        if (optional && (value == "none" || value.empty())) {
            current.erase(key);
            continue;
        }
        // Values are JSON, which keeps 16 a number and true a boolean instead of turning both into
        // strings.
        try {
            // Bounded nesting: writing the knobs back recurses once per level.
            current[key] = json::parse(value);
        } catch (const nlohmann::json::exception&) {
            throw UsageError("bad value for " + key + ": " + value);
        }
    }
    FaultKnobs knobs;
    // Parsing showed only that each value is JSON; turning the object into FaultKnobs is what can
    // still reject it. That error is rethrown as a UsageError so the user gets exit status 2, as
    // for a mistyped key.
    try {
        knobs = db::faultKnobsFromJson(current.dump());
    } catch (const std::invalid_argument& error) {
        throw UsageError(error.what());
    }
    editor.setFaultKnobs(knobs);
}

// The review's thumbnails, made once at import so that the first look at a group reads no original. A
// photo that gets none is named with why: it is in the library, but cannot be shown or compared as a
// picture. `photos` pairs each asset with what the user knows it by.
void makeThumbnails(const fs::path& library, const std::vector<std::pair<std::string, std::string>>& photos) {
    // Returns before the library is opened or an image manager is made, as neither has anything to
    // do.
    if (photos.empty()) return;
    // hardware_concurrency() may return 0 when the number is not known, hence the floor of one
    // thread.
    auto images = ImageManager::make(PhotoLibrary::open(library),
                                     ImageManager::Options{.threads = std::max(1u, std::thread::hardware_concurrency())});
    std::vector<std::string> assetIDs;
    std::map<std::string, std::string> names;
    // The list keeps the order of the import for the image manager, while the map finds a photo's
    // name again from the identifier that a failure carries.
    for (const auto& [id, name] : photos) {
        assetIDs.push_back(id);
        names.emplace(id, name);
    }
    const ImageManager::PreparedDerivatives prepared = images->prepareDerivatives(assetIDs);
    // A failure here is only printed. The photos are already in the library, so create, add and
    // sample still return 0. An error without a message is shown by its domain and code instead.
    for (const auto& [id, error] : prepared.failed) {
        std::cout << "no thumbnail for " << names[id] << " (" << id
                  << "): " << (error.message.empty() ? error.domain + " " + std::to_string(error.code) : error.message)
                  << "\n";
    }
    std::cout << prepared.made << " thumbnail(s) of " << assetIDs.size() << " photo(s)\n";
}

// Carries out one command and returns the exit status; errors leave as exceptions for main() to
// report. Options are taken out of the arguments first, so what remains can be checked by count
// and position. create and sample come before LibraryEditor::open because they make the library
// that the other commands need to find.
int run(std::vector<std::string> args) {
    fs::path library = defaultLibraryPath();
    // Recognised only in front of the command. Erasing both words puts the command at args[0],
    // where everything below expects it.
    if (args.size() >= 2 && args[0] == "--library") {
        library = args[1];
        args.erase(args.begin(), args.begin() + 2);
    }
    // Asking for help is a success and returns 0; giving no command prints the same text but
    // returns 2, the status of a usage error.
    if (args.empty() || args[0] == "help" || args[0] == "--help" || args[0] == "-h") {
        std::cout << kUsage;
        return args.empty() ? 2 : 0;
    }
    const std::string command = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    // Finds the flag anywhere after the command and removes it, so callers must use it before they
    // count or index `rest`. One occurrence is removed per call; a second one stays behind as an
    // ordinary argument.
    auto takeFlag = [&](const std::string& flag) {
        auto it = std::find(rest.begin(), rest.end(), flag);
        if (it == rest.end()) return false;
        rest.erase(it);
        return true;
    };
    // Removes the option together with the word after it, whatever that word looks like. No value
    // means the option was not given; an option at the very end, with nothing after it, is a usage
    // error.
    auto takeOption = [&](const std::string& flag) -> std::optional<std::string> {
        auto it = std::find(rest.begin(), rest.end(), flag);
        if (it == rest.end()) return std::nullopt;
        if (it + 1 == rest.end()) throw UsageError(flag + " needs a value");
        std::string value = *(it + 1);
        rest.erase(it, it + 2);
        return value;
    };

    if (command == "create") {
        bool reference = takeFlag("--reference");
        if (rest.size() != 1) throw UsageError("create needs one folder of photos");
        fs::path source = rest[0];
        std::error_code ec;
        // Checked before anything is made, so a typo leaves no empty library behind.
        if (!fs::is_directory(source, ec)) {
            std::cerr << "lumasift-library: no folder of photos at " << source.string() << "\n";
            return 1;
        }
        ImportReport report;
        std::string uuid;
        // Held in an optional so that the editor can be closed at a chosen point: before an empty
        // library's folder is deleted, or before the thumbnails open the library again.
        auto editor = std::make_optional(LibraryEditor::create(library));
        // Copied out now because it is printed after the editor is gone, and because it makes the
        // name of the folder moved aside below specific to this library.
        uuid = editor->libraryUuid();
        report = editor->importFolder(source, ImportOptions{.copy = !reference});
        printImport(report);
        if (report.imported.empty()) {
            // An empty library would stand in the way of the next create once photos are there. What stands at the
            // path is moved aside first and removed only when it is the folder made here just now: another library
            // put at the path meanwhile is put back, whole.
            const fs::path aside = library.string() + ".removing-" + uuid;
            // Moving first and checking afterwards ties the check and the deletion to the same
            // folder. Checked at its original path, the folder could be exchanged for another one
            // between the check and the removal.
            fs::rename(library, aside, ec);
            // The editor still has to be open here, as it is what tells its own folder from
            // another. When a foreign folder has been put back, device_or_resource_busy is set by
            // hand as the mark that selects the message about it below.
            if (!ec && !editor->isFolderAt(aside)) {
                fs::rename(aside, library, ec);
                if (!ec) ec = std::make_error_code(std::errc::device_or_resource_busy);
            } else if (!ec) {
                // Closed only after the identity check has been made, and before the files it
                // works on are deleted.
                editor.reset();
                fs::remove_all(aside, ec);
            }
            std::cerr << "lumasift-library: no photos to import in " << source.string() << ": " << kImportedKinds << ".";
            if (ec == std::errc::device_or_resource_busy) {
                std::cerr << " The empty library made at " << library.string()
                          << " was moved away meanwhile, and another folder stands there now: the empty library was "
                             "not removed.\n";
            } else if (ec) {
                std::cerr << " The empty library made at " << library.string() << " could not be removed (" << ec.message()
                          << "): remove it before making a library there.\n";
            } else {
                std::cerr << " No library was made.\n";
            }
            return 1;
        }
        // The editor's work is done; makeThumbnails opens the library for itself.
        editor.reset();
        std::cout << "created library " << uuid << " at " << library.string() << "\n";
        std::vector<std::pair<std::string, std::string>> imported;
        for (const auto& photo : report.imported) imported.emplace_back(photo.localIdentifier, photo.file.string());
        makeThumbnails(library, imported);
        return 0;
    }
    if (command == "sample") {
        SampleOptions options;
        // A count of 0 selects the fixed sample, which aims at 12 photos but keeps its last group
        // whole. The first six groups give 2+2+2+2+2+1 = 11, so a seventh is added and the library
        // has 13. `--count 12` cuts that group and stops at exactly 12.
        if (auto count = takeOption("--count")) options.count = static_cast<std::size_t>(parseCount(*count, "count"));
        if (auto seed = takeOption("--seed")) options.seed = static_cast<std::uint64_t>(parseCount(*seed, "seed"));
        // Checked before makeSampleLibrary runs, so a mistyped option makes no library.
        if (!rest.empty()) throw UsageError("unexpected argument: " + rest[0]);
        auto made = makeSampleLibrary(library, options);
        std::cout << "created sample library at " << library.string() << " (authorized)\n";
        std::vector<std::pair<std::string, std::string>> imported;
        for (const auto& asset : made) imported.emplace_back(asset.localIdentifier, asset.fileName);
        makeThumbnails(library, imported);
        // Prints what each photo was planned to be, such as "exact-copy of IMG_1000.JPG", so that
        // the result of a duplicate review can be compared with it.
        for (const auto& asset : made) {
            std::cout << asset.localIdentifier << "  " << asset.fileName << "  " << asset.role;
            if (!asset.groupOf.empty()) std::cout << " of " << asset.groupOf;
            std::cout << "\n";
        }
        std::cout << made.size() << " photo(s)\n";
        return 0;
    }

    // Everything from here on works on a library that exists already. An unknown command is also
    // noticed only after this open has succeeded.
    auto editor = LibraryEditor::open(library);
    if (command == "add") {
        bool reference = takeFlag("--reference");
        if (rest.empty()) throw UsageError("add needs photos or folders");
        // One report gathers all the paths, so the counts and the time zone note are printed once
        // for the whole command.
        ImportReport total;
        for (const auto& path : rest) {
            std::error_code ec;
            // A path that does not exist is not a directory either, so it goes on to importPhoto
            // with the single files.
            if (fs::is_directory(path, ec)) {
                auto report = editor.importFolder(path, ImportOptions{.copy = !reference});
                total.imported.insert(total.imported.end(), report.imported.begin(), report.imported.end());
                total.skipped.insert(total.skipped.end(), report.skipped.begin(), report.skipped.end());
            } else {
                try {
                    total.imported.push_back(editor.importPhoto(path, ImportOptions{.copy = !reference}));
                } catch (const Failure<PhotoLibraryError>& error) {
                    // An unreadable photo becomes a skipped entry and the loop goes on with the
                    // next path. Other library errors are not about one photo, so they end the
                    // command through main(). Unlike create, add returns 0 even if every path was
                    // skipped.
                    if (error.code() != PhotoLibraryError::unreadable) throw;
                    total.skipped.push_back({path, error.detail()});
                }
            }
        }
        printImport(total);
        std::vector<std::pair<std::string, std::string>> imported;
        for (const auto& photo : total.imported) imported.emplace_back(photo.localIdentifier, photo.file.string());
        makeThumbnails(library, imported);
        return 0;
    }
    if (command == "list") {
        // Flags, file name and title are printed only where the asset has them, so the columns
        // after the size are not at fixed positions. The title comes last and in quotes, as it is
        // free text.
        for (const auto& id : editor.assetIdentifiers()) {
            auto asset = editor.asset(id);
            std::cout << id << "  " << dateText(asset.creationDate) << "  " << asset.pixelWidth << "x"
                      << asset.pixelHeight;
            if (asset.isHidden) std::cout << "  hidden";
            if (asset.isFavorite) std::cout << "  favorite";
            if (asset.hasAdjustments) std::cout << "  edited";
            if (auto name = editor.originalFilename(id)) std::cout << "  " << *name;
            if (auto title = editor.title(id)) std::cout << "  \"" << *title << "\"";
            std::cout << "\n";
        }
        return 0;
    }
    if (command == "status") {
        std::cout << "library: " << library.string() << " (" << editor.libraryUuid() << ")\n";
        std::cout << "authorization: " << authorizationName(editor.authorization()) << "\n";
        // The library is available exactly when no reason is stored.
        auto reason = editor.unavailabilityReason();
        std::cout << "available: " << (reason ? "no (" + reason->domain + " " + std::to_string(reason->code) + ")" : "yes")
                  << "\n";
        std::cout << "assets: " << editor.assetIdentifiers().size() << "\n";
        std::cout << "faults: " << db::faultKnobsToJson(editor.faultKnobs()) << "\n";
        return 0;
    }

    // The commands that do one thing to each identifier given. Most come in pairs that set and
    // clear the same property through one setter. Checking the arguments, looping and printing are
    // shared below, so a further command of this kind needs only a row here and a word in the
    // usage text.
    static const std::map<std::string, std::function<void(LibraryEditor&, const std::string&)>> kAssetCommands = {
        {"hide", [](auto& e, const auto& id) { e.setHidden(id, true); }},
        {"unhide", [](auto& e, const auto& id) { e.setHidden(id, false); }},
        {"favorite", [](auto& e, const auto& id) { e.setFavorite(id, true); }},
        {"unfavorite", [](auto& e, const auto& id) { e.setFavorite(id, false); }},
        {"edit", [](auto& e, const auto& id) { e.setEdited(id, true); }},
        {"unedit", [](auto& e, const auto& id) { e.setEdited(id, false); }},
        {"cloud-only", [](auto& e, const auto& id) { e.setCloudOnly(id, true); }},
        {"local", [](auto& e, const auto& id) { e.setCloudOnly(id, false); }},
        {"select", [](auto& e, const auto& id) { e.setInLimitedSelection(id, true); }},
        {"deselect", [](auto& e, const auto& id) { e.setInLimitedSelection(id, false); }},
        {"delete", [](auto& e, const auto& id) { e.deleteAsset(id); }},
    };
    if (auto found = kAssetCommands.find(command); found != kAssetCommands.end()) {
        if (rest.empty()) throw UsageError(command + " needs asset identifiers");
        // Each identifier is printed after its change has returned. If one throws, the remaining
        // ones are not tried, and the lines already printed show how far the command came.
        for (const auto& id : rest) {
            found->second(editor, id);
            std::cout << command << ": " << id << "\n";
        }
        return 0;
    }
    if (command == "title") {
        // A title with spaces has to arrive as one quoted argument; unquoted words would make too
        // many. With the asset alone the title is removed, whereas an empty quoted text is passed
        // on as a title.
        if (rest.empty() || rest.size() > 2) throw UsageError("title needs an asset and at most one text");
        editor.setTitle(rest[0], rest.size() == 2 ? std::optional<std::string>(rest[1]) : std::nullopt);
        std::cout << "title of " << rest[0] << ": " << (rest.size() == 2 ? rest[1] : "(none)") << "\n";
        return 0;
    }
    if (command == "keywords") {
        if (rest.empty()) throw UsageError("keywords needs an asset");
        // The library keeps keywords as JSON text, which holds nothing but UTF-8.
        for (std::size_t i = 1; i < rest.size(); ++i) {
            // All words are checked before setKeywords is called, so a bad one changes nothing.
            // The loop starts after the asset at index 0, which makes `i` the keyword's number as
            // the user counts them, from 1.
            if (!json::isWellFormedUtf8(rest[i])) {
                throw UsageError("keyword " + std::to_string(i) + " is not UTF-8 text; no keywords were changed");
            }
        }
        // The list given becomes the asset's keywords; with no words after the asset an empty list
        // is passed.
        editor.setKeywords(rest[0], std::vector<std::string>(rest.begin() + 1, rest.end()));
        std::cout << "keywords of " << rest[0] << ": " << rest.size() - 1 << "\n";
        return 0;
    }
    if (command == "keywords-capability") {
        if (rest.size() != 1 || (rest[0] != "on" && rest[0] != "off")) throw UsageError("keywords-capability on|off");
        editor.setKeywordsAvailable(rest[0] == "on");
        std::cout << "keywords capability " << rest[0] << "\n";
        return 0;
    }
    if (command == "authorize") {
        // Taken out before --select is handled; otherwise the option and its answer would be read
        // as asset identifiers.
        auto answer = takeOption("--dialog-answer");
        std::vector<std::string> selection;
        bool select = takeFlag("--select");
        if (select) {
            // Everything after --select other than the status is the selection.
            std::vector<std::string> keep;
            // takeFlag has removed the flag and with it its position, so the words are told apart
            // by what they are. The first one that parses as a status is kept and the others are
            // identifiers: `authorize limited --select A B` keeps "limited" and selects A and B.
            for (const auto& arg : rest) {
                if (parseAuthorization(arg) && keep.empty()) keep.push_back(arg);
                else selection.push_back(arg);
            }
            rest = keep;
        }
        if (rest.size() != 1) throw UsageError("authorize needs one status");
        auto status = parseAuthorization(rest[0]);
        // The limit of five digits keeps std::stoi far from overflow. The test for empty text is
        // needed because all_of is true for an empty range, and stoi would then throw.
        if (!status && !rest[0].empty() && std::all_of(rest[0].begin(), rest[0].end(), ::isdigit) && rest[0].size() < 6) {
            // A raw value no name stands for: what a newer system might report.
            status = static_cast<AuthorizationStatus>(std::stoi(rest[0]));
        }
        if (!status) throw UsageError("unknown status: " + rest[0]);
        if (select) {
            // Every asset is deselected first, so the identifiers given replace the earlier
            // selection instead of adding to it. `--select` without identifiers therefore clears
            // the selection.
            for (const auto& id : editor.assetIdentifiers()) editor.setInLimitedSelection(id, false);
            for (const auto& id : selection) editor.setInLimitedSelection(id, true);
        }
        if (answer) {
            auto parsed = parseAuthorization(*answer);
            if (!parsed) throw UsageError("unknown answer: " + *answer);
            editor.setDialogAnswer(*parsed);
            std::cout << "dialog answer: " << *answer << "\n";
        }
        // Set last, since a running application sees the change at once: by then the limited
        // selection and the dialog's answer are already in place.
        editor.setAuthorization(*status);
        std::cout << "authorization: " << authorizationName(*status);
        if (select) std::cout << " (" << selection.size() << " selected)";
        std::cout << "\n";
        return 0;
    }
    if (command == "unavailable") {
        std::string domain = takeOption("--domain").value_or(std::string(kPhotosErrorDomain));
        if (rest.size() != 1) throw UsageError("unavailable needs an error code");
        char* end = nullptr;
        long code = std::strtol(rest[0].c_str(), &end, 10);
        // Negative codes are allowed, unlike in parseCount. The bounds are those of a 32-bit int,
        // so the cast below keeps the value; text after the number is refused.
        if (rest[0].empty() || *end != '\0' || code < INT32_MIN || code > INT32_MAX)
            throw UsageError("bad code: " + rest[0]);
        editor.setUnavailable(PhotosError{domain, static_cast<int>(code), {}});
        std::cout << "unavailable: " << domain << " " << code << "\n";
        return 0;
    }
    if (command == "available") {
        editor.setUnavailable(std::nullopt);
        std::cout << "available\n";
        return 0;
    }
    if (command == "replace-identity") {
        std::cout << "new identity: " << editor.replaceIdentity() << "\n";
        return 0;
    }
    if (command == "album") {
        if (rest.empty()) throw UsageError("album create|add|list");
        // The number of words is part of each match. A known subcommand with too few or too many
        // words therefore falls through to the usage error at the end of this block.
        if (rest[0] == "create" && rest.size() == 2) {
            std::cout << "album " << editor.createAlbum(rest[1]) << " \"" << rest[1] << "\"\n";
            return 0;
        }
        if (rest[0] == "add" && rest.size() >= 3) {
            editor.addToAlbum(rest[1], std::vector<std::string>(rest.begin() + 2, rest.end()));
            // Leaves out the word "add" and the album: `album add X a b` has four words and
            // reports 2 assets.
            std::cout << "added " << rest.size() - 2 << " asset(s) to " << rest[1] << "\n";
            return 0;
        }
        if (rest[0] == "list" && rest.size() == 1) {
            for (const auto& album : editor.albums()) {
                std::cout << album.localIdentifier << "  \"" << album.localizedTitle.value_or("") << "\"  "
                          << editor.albumMembers(album.localIdentifier).size() << " asset(s)\n";
            }
            return 0;
        }
        throw UsageError("album create TITLE | album add ALBUM ID... | album list");
    }
    if (command == "fault") {
        if (rest.size() == 1 && rest[0] == "reset") {
            editor.setFaultKnobs(FaultKnobs{});
        } else if (!(rest.size() == 1 && rest[0] == "show")) {
            // `show` by itself skips both branches and only reaches the print below. Anything else
            // that is not `reset` is taken as settings.
            if (rest.empty()) throw UsageError("fault KEY=VALUE... | reset | show");
            applyFaults(editor, rest);
        }
        // Read back from the editor, so the line shows the knobs as stored and not the settings as
        // typed.
        std::cout << "faults: " << db::faultKnobsToJson(editor.faultKnobs()) << "\n";
        return 0;
    }
    throw UsageError("unknown command: " + command);
}

}  // namespace

// Runs the command and turns each kind of exception into a message on standard error and an exit
// status. The handler for std::exception has to stay last, because UsageError and filesystem_error
// derive from it and would otherwise lose their own wording, and UsageError its status of 2.
int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    // For tests of what stands at the library's path changing under the tool: it stops itself once, right after
    // it opened the library's database file and before it read any of it, until it is sent SIGCONT.
    if (std::getenv("LUMASIFT_TOOL_STOP_AFTER_DATABASE_OPEN") != nullptr) {
        // Installed before run(), which is where the library is opened.
        sqlite::setOpenedHookForTesting([] {
            // The hook can be called for more than one open, and thumbnails may use several
            // threads. The atomic exchange lets exactly one call stop the process, so a single
            // SIGCONT is enough to let it finish.
            static std::atomic<bool> stopped{false};
            if (!stopped.exchange(true)) ::raise(SIGSTOP);
        });
    }
    try {
        return run(std::move(args));
    } catch (const UsageError& error) {
        std::cerr << "lumasift-library: " << error.what() << "\n"
                  << "run `lumasift-library help` for the commands\n";
        return 2;
    } catch (const Failure<PhotoLibraryError>& error) {
        // The detail names the actual trouble where there is one; what() stands in when it is
        // empty.
        std::cerr << "lumasift-library: " << (error.detail().empty() ? error.what() : error.detail()) << "\n";
        return 1;
    } catch (const std::filesystem::filesystem_error& error) {
        // The path and what stands in its way, without the library's own wording of the call that failed.
        const std::string reason = error.code() == std::errc::too_many_symbolic_link_levels
                                       ? std::string(db::kLinkLoopReason)
                                       : error.code().message();
        std::cerr << "lumasift-library: cannot reach " << error.path1().string() << ": " << reason << "\n";
        return 1;
    } catch (const std::exception& error) {
        std::cerr << "lumasift-library: " << error.what() << "\n";
        return 1;
    }
}
