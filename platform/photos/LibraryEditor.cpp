/*
 * Creates, opens and edits a photo library: a folder holding an SQLite database and a subfolder of
 * original files. Rows and files are kept in step by writing new files before the rows that name
 * them commit, and unlinking old ones after the commit that drops them. Imports run from
 * importFolder through importPhoto and addAssets to Impl::insertAsset, while the setters mostly go
 * through Impl::updateAsset. The methods share one Impl, which keeps the connection and a
 * descriptor of the library folder for the editor's lifetime. SQLite failures leave as
 * PhotoLibraryError, so callers have one error type to handle.
 */
#include "platform/photos/LibraryEditor.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/photos/LibraryDatabase.h"

namespace lumasift::photos {

namespace fs = std::filesystem;

namespace {

// Seconds since the system clock's epoch, with the fraction kept by converting to a double-based
// duration. It is a wall-clock value, so it can jump when the system time is set.
double nowSeconds() {
    using namespace std::chrono;
    return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// Gives the extension without its dot, so callers add it: "public.jpeg" yields "jpg". An unlisted
// type, the empty one included, yields "bin", so the result is not empty.
std::string extensionForType(const std::string& uti) {
    if (uti == "public.jpeg") return "jpg";
    if (uti == "public.png") return "png";
    if (uti == "public.heic") return "heic";
    if (uti == "public.heif") return "heif";
    if (uti == "org.webmproject.webp") return "webp";
    if (uti == "public.tiff") return "tiff";
    if (uti == "com.apple.quicktime-movie") return "mov";
    if (uti == "public.mpeg-4") return "mp4";
    return "bin";
}

// The stored file's extension: the original's when it is short and plain, else one for the type.
std::string storedExtension(const NewResource& resource) {
    // Extension() includes the dot, which is dropped before the test. "photo.JPG" gives "JPG",
    // case kept; a name without an extension, one over 8 characters, or one holding something
    // other than letters and digits falls back to the type, so "scan.a~b" of type public.png is
    // stored as "png".
    std::string ext = fs::path(resource.originalFilename).extension().string();
    if (!ext.empty()) ext.erase(0, 1);
    bool plain = !ext.empty() && ext.size() <= 8 &&
                 std::all_of(ext.begin(), ext.end(), [](unsigned char c) { return std::isalnum(c) != 0; });
    return plain ? ext : extensionForType(resource.uniformTypeIdentifier);
}

// `sync` false leaves flushing to one syncfs() of the whole batch (see addAssets).
void writeNewFile(const fs::path& path, ByteView bytes, bool sync = true) {
    // O_EXCL makes the call fail when the name is already taken, so an existing file is not
    // overwritten, and O_NOFOLLOW refuses a link as the last part of the path. Mode 0600 leaves
    // the file to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) fail(PhotoLibraryError::ioFailure, "cannot create " + path.string() + ": " + std::strerror(errno));
    std::size_t written = 0;
    // One write() may take fewer bytes than asked, so the loop goes on from where it stopped: with
    // 10 bytes and a first return of 6, the second call offers 4 from offset 6. An interrupted
    // call has written nothing and is repeated. Empty input skips the loop and leaves an empty
    // file.
    while (written < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Saved before close() and unlink(), either of which may overwrite errno.
            int code = errno;
            ::close(fd);
            ::unlink(path.c_str());
            fail(PhotoLibraryError::ioFailure, "cannot write " + path.string() + ": " + std::strerror(code));
        }
        written += static_cast<std::size_t>(n);
    }
    if ((sync && ::fsync(fd) != 0) || ::close(fd) != 0) {
        ::unlink(path.c_str());
        fail(PhotoLibraryError::ioFailure, "cannot finish " + path.string());
    }
}

// Streams a source file into a newly created one, a buffer at a time, so memory use does not grow
// with the file. A source that cannot be opened or is not a regular file is reported as unreadable
// before the target exists; a failure during the copy is an ioFailure and removes the partial
// target. importFolder depends on this split: it skips unreadable files and stops on other errors.
void copyIntoNewFile(const fs::path& from, const fs::path& to, bool sync = true) {
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) fail(PhotoLibraryError::unreadable, "cannot read " + from.string() + ": " + std::strerror(errno));
    struct stat st {};
    // The check is made on the open descriptor, so it describes the very file that will be read
    // even if the path is given to another one meanwhile.
    if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(in);
        fail(PhotoLibraryError::unreadable, from.string() + " is not a regular file");
    }
    int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        int code = errno;
        ::close(in);
        fail(PhotoLibraryError::ioFailure, "cannot create " + to.string() + ": " + std::strerror(code));
    }
    // 1 << 20 is 1048576 bytes, or 1 MiB, per read.
    Bytes buffer(1 << 20);
    bool ok = true;
    std::string problem;
    // Ends in one of two ways: read() returns 0 at the end of the file, or ok turns false. The
    // break in the inner write loop leaves only that loop, and the ok condition here then stops
    // the outer one.
    while (ok) {
        ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = false;
            problem = "cannot read " + from.string() + ": " + std::strerror(errno);
            break;
        }
        if (n == 0) break;
        std::size_t done = 0;
        // Drains the whole block before the next read reuses the buffer, since a short write would
        // otherwise lose the tail of the block.
        while (done < static_cast<std::size_t>(n)) {
            ssize_t w = ::write(out, buffer.data() + done, static_cast<std::size_t>(n) - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                ok = false;
                problem = "cannot write " + to.string() + ": " + std::strerror(errno);
                break;
            }
            done += static_cast<std::size_t>(w);
        }
    }
    ::close(in);
    // Flushing comes before the close because fsync() needs the open descriptor. A failure here
    // counts as a failed copy, so the target is removed below.
    if (ok && sync && ::fsync(out) != 0) {
        ok = false;
        problem = "cannot finish " + to.string();
    }
    // The close runs whatever happened before, but its error is recorded only while ok still
    // holds, so the first problem is the one reported.
    if (::close(out) != 0 && ok) {
        ok = false;
        problem = "cannot finish " + to.string();
    }
    if (!ok) {
        ::unlink(to.c_str());
        fail(PhotoLibraryError::ioFailure, problem);
    }
}

// Runs f and turns an SQLite failure into a PhotoLibraryError::ioFailure with the same text. Other
// exceptions pass through unchanged, so a notFound raised inside f reaches the caller as notFound.
// The result type is that of f, which lets the lambdas below return values or nothing.
template <typename F>
auto guarded(F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (const Failure<sqlite::Error>& error) {
        fail(PhotoLibraryError::ioFailure, error.what());
    }
}

}  // namespace

// The state behind the editor, plus the helpers that work on rows. Apart from updateAsset, these
// helpers let SQLite failures out as they are, so they have to be called under guarded() or a
// handler that translates them, as in addAssets and setEdited.
struct LibraryEditor::Impl {
    fs::path folder;  // as its path's links lead to it, when it was opened
    sqlite::Database db;
    // The folder the database was opened in, held, and the path its files are written and removed under: the
    // originals go where the database is, even when another folder is put at the library's path meanwhile (the
    // folder itself where the system cannot name a descriptor's folder).
    UniqueFd held;
    // Declared after folder and held because members are initialised in declaration order and this
    // one is computed from both.
    fs::path root;

    Impl(fs::path folderAtPath, sqlite::Database database, UniqueFd heldFolder)
        : folder(std::move(folderAtPath)), db(std::move(database)), held(std::move(heldFolder)),
          root(held && sqlite::folderNamed(held.get()) ? sqlite::namedFolder(held.get()) : folder) {}

    // Inserts one asset and its resources inside the caller's transaction; files it writes are listed
    // in `written` so the caller can remove them when the transaction fails.
    std::string insertAsset(const NewAsset& asset, std::vector<fs::path>& written, bool sync) {
        // Made up front because it is the value handed back to the caller; the numeric row id read
        // after the insert serves only to tie the resources to the asset.
        std::string localIdentifier = db::newAssetIdentifier();
        auto s = db.prepare(
            "INSERT INTO assets(local_id, media_type, media_subtypes, pixel_width, pixel_height, creation_date, "
            "modification_date, favorite, hidden, adjusted, latitude, longitude, altitude, keywords, title, "
            "in_limited_selection) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16)");
        s.bind(1, localIdentifier).bind(2, static_cast<int>(asset.mediaType)).bind(3, asset.mediaSubtypes);
        s.bind(4, asset.pixelWidth).bind(5, asset.pixelHeight);
        // An absent optional is stored as NULL rather than as 0, which would be a real date. The
        // title and the location below follow the same rule, and the three location columns are
        // set or left NULL together.
        if (asset.creationDate) s.bind(6, *asset.creationDate);
        else s.bindNull(6);
        if (asset.modificationDate) s.bind(7, *asset.modificationDate);
        else s.bindNull(7);
        s.bind(8, asset.isFavorite).bind(9, asset.isHidden).bind(10, asset.hasAdjustments);
        if (asset.location)
            s.bind(11, asset.location->latitude).bind(12, asset.location->longitude).bind(13, asset.location->altitude);
        else s.bindNull(11).bindNull(12).bindNull(13);
        s.bind(14, db::encodeKeywords(asset.keywords));
        if (asset.title) s.bind(15, *asset.title);
        else s.bindNull(15);
        s.bind(16, asset.inLimitedSelection);
        s.run();
        // Has to be read before the resource inserts below, since each successful insert replaces
        // the last row id.
        std::int64_t row = db.lastInsertRowId();

        // Counts the resources from 0 in the order given. The order matters later:
        // originalFilename() takes the first by position, and resourceFile() uses its index as an
        // offset in the same order.
        int position = 0;
        for (const auto& resource : asset.resources) {
            NewResource r = resource;
            // A nameless resource takes the name of its source file or, when it comes as bytes,
            // one built from its type: "public.png" gives "IMG.png". This happens before
            // storedExtension(), which reads the name.
            if (r.originalFilename.empty()) {
                r.originalFilename = r.file ? r.file->filename().string()
                                            : "IMG." + extensionForType(r.uniformTypeIdentifier);
            }
            std::string storedPath;
            bool copied = true;
            // Bytes win when a resource has both bytes and a file. The stored name is a new UUID,
            // so two photos with the same original name do not collide, and the path is kept
            // relative to the library, so it still holds after the folder moves.
            if (r.bytes) {
                storedPath = std::string(db::kOriginalsFolder) + "/" + newUuid() + "." + storedExtension(r);
                writeNewFile(root / storedPath, *r.bytes, sync);
                // Listed only once the file is complete: writeNewFile() removes its own partial
                // file when it fails, so the caller has just finished files to clean up.
                written.push_back(root / storedPath);
            } else if (r.file && r.copyFile) {
                storedPath = std::string(db::kOriginalsFolder) + "/" + newUuid() + "." + storedExtension(r);
                copyIntoNewFile(*r.file, root / storedPath, sync);
                written.push_back(root / storedPath);
            } else if (r.file) {
                // A file referenced in place is stored by absolute path, so that it does not
                // depend on the working directory of a later process. The copied flag of 0 is what
                // tells later readers to use the path as it is and deletions to leave the file
                // alone.
                auto absolute = fs::absolute(*r.file).lexically_normal();
                if (!fs::is_regular_file(absolute))
                    fail(PhotoLibraryError::unreadable, absolute.string() + " is not a regular file");
                storedPath = absolute.string();
                copied = false;
            } else {
                fail(PhotoLibraryError::invalid, "a resource needs bytes or a file");
            }
            auto rs = db.prepare(
                "INSERT INTO resources(asset_id, position, type, uti, original_filename, path, copied, locally_available) "
                "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
            rs.bind(1, row).bind(2, position++).bind(3, static_cast<int>(r.type)).bind(4, r.uniformTypeIdentifier);
            rs.bind(5, r.originalFilename).bind(6, storedPath).bind(7, copied).bind(8, r.locallyAvailable);
            rs.run();
        }
        return localIdentifier;
    }

    // Looks up the numeric id that the resource and membership tables refer to, and doubles as the
    // existence check for callers: an unknown identifier ends in notFound.
    std::int64_t assetRow(const std::string& localIdentifier) {
        auto s = db.prepare("SELECT id FROM assets WHERE local_id = ?1");
        s.bind(1, localIdentifier);
        if (!s.next()) fail(PhotoLibraryError::notFound, "no asset " + localIdentifier);
        return s.columnInt64(0);
    }

    // The is_folder = 0 condition makes a folder's identifier count as unknown here, so assets
    // cannot be added to a folder made by createFolder().
    std::int64_t collectionRow(const std::string& localIdentifier) {
        auto s = db.prepare("SELECT id FROM collections WHERE local_id = ?1 AND is_folder = 0");
        s.bind(1, localIdentifier);
        if (!s.next()) fail(PhotoLibraryError::notFound, "no album " + localIdentifier);
        return s.columnInt64(0);
    }

    // Runs one UPDATE of an asset column; notFound for an unknown asset.
    template <typename Bind>
    void updateAsset(const std::string& localIdentifier, const std::string& assignment, Bind&& bind) {
        guarded([&] {
            auto s = db.prepare("UPDATE assets SET " + assignment + " WHERE local_id = ?1");
            s.bind(1, localIdentifier);
            bind(s);
            s.run();
            // SQLite counts the rows an UPDATE matched, including those whose value stays the
            // same. Setting a flag to what it already was therefore succeeds, and 0 means that no
            // asset has this identifier.
            if (db.changes() == 0) fail(PhotoLibraryError::notFound, "no asset " + localIdentifier);
        });
    }
};

// The special members are defined here, where Impl is a complete type, as std::unique_ptr needs in
// order to destroy it. A moved-from editor has no Impl, so its methods must not be called.
LibraryEditor::LibraryEditor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
LibraryEditor::LibraryEditor(LibraryEditor&&) noexcept = default;
LibraryEditor& LibraryEditor::operator=(LibraryEditor&&) noexcept = default;
LibraryEditor::~LibraryEditor() = default;

// Makes a new library and returns an editor on it. The folder itself must not exist yet, not even
// empty; missing parent folders are created. Each folder made here gets mode 0700.
LibraryEditor LibraryEditor::create(const fs::path& folder) {
    struct stat st {};
    // Uses lstat() so that a link counts as something in the way even when its target is missing.
    // The database is looked for first only to give the more exact message; any other thing at the
    // path is refused next.
    if (::lstat(db::databasePath(folder).c_str(), &st) == 0) {
        fail(PhotoLibraryError::alreadyExists, "a photo library already exists at " + folder.string());
    }
    if (::lstat(folder.c_str(), &st) == 0) {
        fail(PhotoLibraryError::alreadyExists,
             "something that is not a photo library already exists at " + folder.string());
    }
    if (folder.has_parent_path() && !paths::makeDirectories(folder.parent_path(), 0700)) {
        fail(PhotoLibraryError::ioFailure, "cannot create the folder " + folder.parent_path().string());
    }
    if (!paths::makeDirectory(folder, 0700)) {
        // Reached when something appears at the path after the checks above. The mkdir result
        // settles the matter, and the case is still reported as alreadyExists.
        if (errno == EEXIST) fail(PhotoLibraryError::alreadyExists, "something already exists at " + folder.string());
        fail(PhotoLibraryError::ioFailure,
             "cannot create the library folder " + folder.string() + ": " + std::strerror(errno));
    }
    // Everything below is made in the folder just made, held: another put at its path meanwhile gets nothing.
    UniqueFd held(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!held) {
        fail(PhotoLibraryError::ioFailure,
             "cannot open the library folder " + folder.string() + ": " + std::strerror(errno));
    }
    // The same choice as Impl makes for root: a path through the descriptor when the system can
    // name one, otherwise the folder's ordinary path.
    const fs::path root = sqlite::folderNamed(held.get()) ? sqlite::namedFolder(held.get()) : folder;
    if (!paths::makeDirectory(root / std::string(db::kOriginalsFolder), 0700)) {
        fail(PhotoLibraryError::ioFailure, "cannot create the originals folder in " + folder.string());
    }
    try {
        sqlite::Database database = db::createDatabase(folder, newUuid(), held.get());
        return LibraryEditor(std::make_unique<Impl>(folder, std::move(database), std::move(held)));
    } catch (const Failure<sqlite::Error>& error) {
        fail(PhotoLibraryError::ioFailure, std::string("cannot create the library database: ") + error.what());
    }
}

// Opens an existing library for editing. A missing library or a loop of links is notFound; a
// database that is itself a link, or one that cannot be opened, is invalid.
LibraryEditor LibraryEditor::open(const fs::path& folder) {
    // The folder standing at the path is held, and the database file seen in it opened there (looked at again when
    // it was replaced in between): the database, its log, its shared index and the originals written are all that
    // one folder's, wherever it is moved meanwhile.
    for (int attempt = 0;; ++attempt) {
        auto lookup = db::findLibraryFolder(folder);
        if (lookup.databaseIsLink) fail(PhotoLibraryError::invalid, db::databaseLinkRefusal(folder));
        if (lookup.linkLoop) {
            fail(PhotoLibraryError::notFound,
                 "cannot reach " + db::databasePath(folder).string() + ": " + std::string(db::kLinkLoopReason));
        }
        if (!lookup.found) fail(PhotoLibraryError::notFound, "no photo library at " + folder.string());
        try {
            // The folder as its path's links lead to it, once: what the editor says it is.
            fs::path resolved = db::resolvedLibraryFolder(folder);
            // Device and inode numbers together identify the file seen by the lookup. They are
            // passed on so that opening a different file under the same name is noticed instead of
            // accepted.
            const struct stat& file = lookup.found->database;
            sqlite::Database database =
                db::openDatabase(resolved, false, lookup.found->descriptor.get(),
                                 sqlite::FileIdentity{static_cast<std::uint64_t>(file.st_dev),
                                                      static_cast<std::uint64_t>(file.st_ino)});
            // The descriptor is moved into Impl only now because openDatabase() above still
            // borrows it through get().
            return LibraryEditor(
                std::make_unique<Impl>(std::move(resolved), std::move(database), std::move(lookup.found->descriptor)));
        } catch (const Failure<sqlite::Error>& error) {
            if (error.code() == sqlite::Error::replaced && attempt < 2) continue;
            fail(PhotoLibraryError::invalid, "not a readable photo library at " + folder.string() + ": " + error.what());
        }
    }
}

const fs::path& LibraryEditor::folder() const { return impl_->folder; }

// Tells whether a path leads to the folder this editor works on, by comparing device and inode
// rather than text. Different spellings and links to the same folder therefore match. If either
// side cannot be examined the answer is false.
bool LibraryEditor::isFolderAt(const fs::path& path) const {
    struct stat held {};
    struct stat at {};
    if (::stat(impl_->root.c_str(), &held) != 0 || ::stat(path.c_str(), &at) != 0) return false;
    return held.st_dev == at.st_dev && held.st_ino == at.st_ino;
}

std::string LibraryEditor::libraryUuid() const {
    // A library without a stored UUID gives an empty string instead of an error.
    return guarded([&] { return db::readState(impl_->db, db::kKeyLibraryUuid).value_or(""); });
}

// addAssets() returns one identifier per asset in order, so front() exists for this one-element
// list.
std::string LibraryEditor::addAsset(const NewAsset& asset) { return addAssets({asset}).front(); }

// Adds all the assets or none: they share one transaction, and on failure the files already
// written are removed. The identifiers come back in the order of the input, and an empty input
// gives an empty list.
std::vector<std::string> LibraryEditor::addAssets(const std::vector<NewAsset>& assets) {
    std::vector<fs::path> written;
    try {
        sqlite::Transaction transaction(impl_->db);
        std::vector<std::string> identifiers;
        identifiers.reserve(assets.size());
        // A single asset has its files flushed one by one with fsync(). With two or more, that is
        // left out and made up for below by one syncfs(), which covers the whole file system.
        const bool batch = assets.size() > 1;
        for (const auto& asset : assets) identifiers.push_back(impl_->insertAsset(asset, written, !batch));
        // A batch that only references files in place has written nothing, so there is nothing to
        // flush.
        if (batch && !written.empty()) {
            // One flush for the whole batch instead of one per file, before the rows that name them commit.
            int fd =
                ::open((impl_->root / std::string(db::kOriginalsFolder)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            bool synced = fd >= 0 && ::syncfs(fd) == 0;
            if (fd >= 0) ::close(fd);
            if (!synced) fail(PhotoLibraryError::ioFailure, "cannot flush the new originals");
        }
        // Comes after the flush so that a committed row does not name a file whose contents could
        // still be lost in a crash.
        transaction.commit();
        return identifiers;
    } catch (...) {
        // The transaction was declared inside the try block, so it has already been destroyed
        // here. Files go whether an insert, the flush or the commit failed.
        for (const auto& path : written) ::unlink(path.c_str());
        try {
            // Rethrows the current exception so that an SQLite failure can be picked out and
            // translated; one of another type leaves this inner try unchanged.
            throw;
        } catch (const Failure<sqlite::Error>& error) {
            fail(PhotoLibraryError::ioFailure, error.what());
        }
    }
}

// Imports one photo: checks the file, reads its metadata, and hands a one-resource asset to
// addAsset(). A file that is refused before that point fails as unreadable, which importFolder()
// takes as a reason to skip it. The returned record repeats what was stored and says where the
// date came from.
ImportedPhoto LibraryEditor::importPhoto(const fs::path& file, const ImportOptions& options) {
    {
        // Refuse what cannot be opened before Exiv2 gives a vaguer answer.
        int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) fail(PhotoLibraryError::unreadable, std::string("cannot open: ") + std::strerror(errno));
        struct stat st {};
        bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
        ::close(fd);
        if (!regular) fail(PhotoLibraryError::unreadable, "not a regular file");
        if (st.st_size == 0) fail(PhotoLibraryError::unreadable, "empty file");
    }
    auto metadata = readPhotoMetadata(file);
    if (!metadata) fail(PhotoLibraryError::unreadable, "not a photo this library can read");
    // Metadata may be returned without usable dimensions. Refusing here keeps zero or negative
    // sizes out of the assets table.
    if (metadata->pixelWidth <= 0 || metadata->pixelHeight <= 0)
        fail(PhotoLibraryError::unreadable, "damaged photo: no pixel size");

    ImportedPhoto imported;
    imported.file = file;
    imported.uniformTypeIdentifier = metadata->uniformTypeIdentifier;
    imported.pixelWidth = metadata->pixelWidth;
    imported.pixelHeight = metadata->pixelHeight;
    imported.orientation = metadata->orientation;
    imported.location = metadata->location;
    imported.captureDateFromMetadata = metadata->captureDate.has_value();
    if (metadata->captureDate) {
        imported.captureDate = metadata->captureDate;
        imported.captureUtcOffset = metadata->captureUtcOffset;
        imported.captureOffsetFromPhoto = metadata->captureOffsetFromPhoto;
    } else {
        struct stat st {};
        if (::stat(file.c_str(), &st) == 0) {
            // Joins whole seconds and nanoseconds: 1700000000 s and 500000000 ns become
            // 1700000000.5. If this stat() fails the date stays empty, and the asset is stored
            // with a NULL creation date.
            imported.captureDate = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
        }
    }

    NewAsset asset;
    asset.mediaType = MediaType::image;
    asset.pixelWidth = imported.pixelWidth;
    asset.pixelHeight = imported.pixelHeight;
    asset.creationDate = imported.captureDate;
    asset.modificationDate = nowSeconds();
    asset.location = imported.location;
    NewResource resource;
    resource.type = ResourceType::photo;
    resource.uniformTypeIdentifier = imported.uniformTypeIdentifier;
    resource.originalFilename = file.filename().string();
    resource.file = file;
    // With copy off, insertAsset() stores the absolute path instead of a copy, so the library then
    // depends on the source file staying where it is.
    resource.copyFile = options.copy;
    asset.resources.push_back(std::move(resource));
    imported.localIdentifier = addAsset(asset);
    return imported;
}

// Imports the regular files found below a folder, at any depth. Each photo is committed by its own
// importPhoto() call, so the ones done before an error that ends the import remain in the library.
// Unreadable files are listed as skipped with the reason.
ImportReport LibraryEditor::importFolder(const fs::path& source, const ImportOptions& options) {
    std::error_code ec;
    if (!fs::is_directory(source, ec)) fail(PhotoLibraryError::notFound, "no folder at " + source.string());
    auto libraryRoot = paths::resolved(impl_->folder);
    ImportReport report;
    // The paths are gathered before the first import, so files that importing creates cannot turn
    // up in the walk.
    std::vector<fs::path> files;
    fs::recursive_directory_iterator it(source, fs::directory_options::skip_permission_denied, ec);
    if (ec) fail(PhotoLibraryError::unreadable, "cannot list " + source.string() + ": " + ec.message());
    for (fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
        if (ec) {
            report.skipped.push_back({it->path(), "cannot list: " + ec.message()});
            ec.clear();
            continue;
        }
        // Never import the library into itself.
        if (libraryRoot && it->is_directory(ec) && paths::resolved(it->path()) == libraryRoot) {
            // Keeps the walk from entering this one folder; its siblings are still visited. The
            // comparison uses resolved paths, so a different spelling of the library's path is
            // recognised too.
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    // Directory order is arbitrary, so sorting makes the order of import, and with it the order of
    // assetIdentifiers(), repeatable for the same files.
    std::sort(files.begin(), files.end());
    for (const auto& file : files) {
        try {
            report.imported.push_back(importPhoto(file, options));
        } catch (const Failure<PhotoLibraryError>& error) {
            // Only an unreadable file is a matter of that file alone. Other failures, such as a
            // write error, would likely hit the next file as well and so end the import.
            if (error.code() != PhotoLibraryError::unreadable) throw;
            report.skipped.push_back({file, error.detail()});
        }
    }
    return report;
}

// Sorted by row id, which follows the order of insertion as long as ids keep growing.
std::vector<std::string> LibraryEditor::assetIdentifiers() const {
    return guarded([&] {
        std::vector<std::string> out;
        auto s = impl_->db.prepare("SELECT local_id FROM assets ORDER BY id");
        while (s.next()) out.push_back(s.columnText(0));
        return out;
    });
}

// The column list and assetFromRow() come as a pair, with the reader starting at column 0. Putting
// a column in front of the list would shift what it reads.
Asset LibraryEditor::asset(const std::string& localIdentifier) const {
    return guarded([&] {
        auto s = impl_->db.prepare("SELECT " + db::assetColumns("") + " FROM assets WHERE local_id = ?1");
        s.bind(1, localIdentifier);
        if (!s.next()) fail(PhotoLibraryError::notFound, "no asset " + localIdentifier);
        return db::assetFromRow(s, 0, true);
    });
}

std::optional<std::string> LibraryEditor::title(const std::string& localIdentifier) const {
    return guarded([&] {
        auto s = impl_->db.prepare("SELECT title FROM assets WHERE local_id = ?1");
        s.bind(1, localIdentifier);
        if (!s.next()) fail(PhotoLibraryError::notFound, "no asset " + localIdentifier);
        return s.optionalText(0);
    });
}

// The name of the asset's first resource by position. An asset without resources gives an empty
// optional, while an unknown asset is notFound through assetRow().
std::optional<std::string> LibraryEditor::originalFilename(const std::string& localIdentifier) const {
    return guarded([&] {
        auto row = impl_->assetRow(localIdentifier);
        auto s =
            impl_->db.prepare("SELECT original_filename FROM resources WHERE asset_id = ?1 ORDER BY position, id LIMIT 1");
        s.bind(1, row);
        if (!s.next()) return std::optional<std::string>();
        return s.optionalText(0);
    });
}

// The UPDATE names just this column, so the modification date does not move along with it. The
// same holds for the other one-column setters.
void LibraryEditor::setHidden(const std::string& id, bool value) {
    impl_->updateAsset(id, "hidden = ?2", [&](auto& s) { s.bind(2, value); });
}
void LibraryEditor::setFavorite(const std::string& id, bool value) {
    impl_->updateAsset(id, "favorite = ?2", [&](auto& s) { s.bind(2, value); });
}
// Marks an asset as edited or undoes that, keeping its resources in step. Files follow the
// transaction: new ones are listed in written and removed if it fails, old ones are listed in
// removed and unlinked only after the commit. Turning on an edit that already exists adds no
// second set, and turning one off that does not exist removes nothing; both still set the date.
void LibraryEditor::setEdited(const std::string& id, bool value, std::optional<double> when) {
    const double at = when.value_or(nowSeconds());
    std::vector<fs::path> written;
    std::vector<fs::path> removed;
    try {
        sqlite::Transaction transaction(impl_->db);
        auto row = impl_->assetRow(id);
        impl_->updateAsset(id, "adjusted = ?2, modification_date = ?3", [&](auto& s) { s.bind(2, value).bind(3, at); });
        // An edit keeps the original and adds what an editor leaves behind: its adjustment data and
        // the rendered full-size photo. Undoing it removes both.
        auto existing =
            impl_->db.prepare("SELECT id, path, copied FROM resources WHERE asset_id = ?1 AND type IN (?2, ?3)");
        existing.bind(1, row)
            .bind(2, static_cast<int>(ResourceType::adjustmentData))
            .bind(3, static_cast<int>(ResourceType::fullSizePhoto));
        std::vector<std::int64_t> editRows;
        while (existing.next()) {
            editRows.push_back(existing.columnInt64(0));
            // Only files copied into the library are candidates for removal, and their stored
            // paths are relative, so root is put in front.
            if (existing.columnInt64(2) != 0) removed.push_back(impl_->root / existing.columnText(1));
        }
        if (value && editRows.empty()) {
            auto original = impl_->db.prepare(
                "SELECT path, copied, uti, original_filename FROM resources WHERE asset_id = ?1 AND type = ?2 ORDER BY position, id LIMIT 1");
            original.bind(1, row).bind(2, static_cast<int>(ResourceType::photo));
            std::optional<NewResource> rendered;
            std::string renderedPath;  // as stored, below the library's folder
            // An asset without a photo resource, such as one holding only other resource types,
            // gets the adjustment data alone, and rendered stays empty.
            if (original.next()) {
                // A copied original is found below the library, a referenced one at its own
                // absolute path.
                fs::path source = original.columnInt64(1) != 0 ? impl_->root / original.columnText(0)
                                                               : fs::path(original.columnText(0));
                NewResource r;
                r.type = ResourceType::fullSizePhoto;
                r.uniformTypeIdentifier = original.columnText(2);
                std::string ext = fs::path(original.columnText(3)).extension().string();
                // Keeps the original's extension: "IMG_1.HEIC" becomes "Rendered.HEIC". The file
                // itself is a plain copy of the original, so its type is taken over unchanged.
                r.originalFilename = "Rendered" + ext;
                rendered = r;
                auto target = std::string(db::kOriginalsFolder) + "/" + newUuid() + "." + storedExtension(r);
                renderedPath = target;
                copyIntoNewFile(source, impl_->root / target);
                written.push_back(impl_->root / target);
            }
            // New resources go after the present ones. With a single resource at position 0, MAX +
            // 1 gives 1 for the rendered photo and 2 for the adjustment data; with none, COALESCE
            // gives -1 + 1, so numbering starts at 0.
            auto position = impl_->db.prepare("SELECT COALESCE(MAX(position), -1) + 1 FROM resources WHERE asset_id = ?1");
            position.bind(1, row);
            position.next();
            std::int64_t next = position.columnInt64(0);
            std::string adjustments = "{\"edited\":true}";
            auto adjustmentPath = std::string(db::kOriginalsFolder) + "/" + newUuid() + ".json";
            writeNewFile(impl_->root / adjustmentPath, asBytes(adjustments));
            written.push_back(impl_->root / adjustmentPath);
            // Both rows are inserted with copied and locally_available set to 1, as their files
            // have just been written into the library. Each call advances next, so the order of
            // the calls below sets the order of the resources.
            auto insert = [&](ResourceType type, const std::string& uti, const std::string& name,
                              const std::string& path) {
                auto rs = impl_->db.prepare(
                    "INSERT INTO resources(asset_id, position, type, uti, original_filename, path, copied, locally_available) "
                    "VALUES(?1, ?2, ?3, ?4, ?5, ?6, 1, 1)");
                rs.bind(1, row).bind(2, next++).bind(3, static_cast<int>(type)).bind(4, uti).bind(5, name).bind(6, path);
                rs.run();
            };
            if (rendered) {
                insert(ResourceType::fullSizePhoto, rendered->uniformTypeIdentifier, rendered->originalFilename,
                       renderedPath);
            }
            insert(ResourceType::adjustmentData, "public.json", "Adjustments.json", adjustmentPath);
            removed.clear();
        } else if (!value) {
            // Uses the same two types as the query above, so the rows deleted are those whose
            // files were collected in removed.
            auto d = impl_->db.prepare("DELETE FROM resources WHERE asset_id = ?1 AND type IN (?2, ?3)");
            d.bind(1, row)
                .bind(2, static_cast<int>(ResourceType::adjustmentData))
                .bind(3, static_cast<int>(ResourceType::fullSizePhoto));
            d.run();
        } else {
            removed.clear();  // already edited: only the date moves
        }
        transaction.commit();
    } catch (...) {
        for (const auto& path : written) ::unlink(path.c_str());
        try {
            throw;
        } catch (const Failure<sqlite::Error>& error) {
            fail(PhotoLibraryError::ioFailure, error.what());
        }
    }
    // Waits for the commit: if the transaction had failed, the rows would still name these files.
    // A failed unlink() is ignored and leaves a file that no row refers to.
    for (const auto& path : removed) ::unlink(path.c_str());
}
void LibraryEditor::setInLimitedSelection(const std::string& id, bool value) {
    impl_->updateAsset(id, "in_limited_selection = ?2", [&](auto& s) { s.bind(2, value); });
}
// An empty optional clears the title to NULL, which title() then returns as an empty optional; an
// empty string is stored as a title of its own.
void LibraryEditor::setTitle(const std::string& id, std::optional<std::string> title) {
    impl_->updateAsset(id, "title = ?2", [&](auto& s) {
        if (title) s.bind(2, *title);
        else s.bindNull(2);
    });
}
void LibraryEditor::setKeywords(const std::string& id, const std::vector<std::string>& keywords) {
    impl_->updateAsset(id, "keywords = ?2", [&](auto& s) { s.bind(2, db::encodeKeywords(keywords)); });
}
void LibraryEditor::setCreationDate(const std::string& id, std::optional<double> date) {
    impl_->updateAsset(id, "creation_date = ?2", [&](auto& s) {
        if (date) s.bind(2, *date);
        else s.bindNull(2);
    });
}
void LibraryEditor::setModificationDate(const std::string& id, std::optional<double> date) {
    impl_->updateAsset(id, "modification_date = ?2", [&](auto& s) {
        if (date) s.bind(2, *date);
        else s.bindNull(2);
    });
}
// The three columns change in one statement, so a location is set or cleared as a whole.
void LibraryEditor::setLocation(const std::string& id, std::optional<Location> location) {
    impl_->updateAsset(id, "latitude = ?2, longitude = ?3, altitude = ?4", [&](auto& s) {
        if (location) s.bind(2, location->latitude).bind(3, location->longitude).bind(4, location->altitude);
        else s.bindNull(2).bindNull(3).bindNull(4);
    });
}

// Turns the flag around, as the column records local availability: true stores 0. It applies to
// all resources of the asset and changes only the flag, leaving the files on disk. assetRow() is
// needed for the notFound, since an UPDATE that matches no resources is not an error here.
void LibraryEditor::setCloudOnly(const std::string& id, bool value) {
    guarded([&] {
        auto row = impl_->assetRow(id);
        auto s = impl_->db.prepare("UPDATE resources SET locally_available = ?2 WHERE asset_id = ?1");
        s.bind(1, row).bind(2, !value);
        s.run();
    });
}

void LibraryEditor::deleteAsset(const std::string& id) {
    std::vector<fs::path> copiedFiles;
    guarded([&] {
        sqlite::Transaction transaction(impl_->db);
        auto row = impl_->assetRow(id);
        // The paths are read before the asset is deleted, while its resource rows can still be
        // found. They are kept outside the lambda because the files are unlinked only after the
        // commit; a failed transaction throws past that step and leaves them in place.
        auto s = impl_->db.prepare("SELECT path FROM resources WHERE asset_id = ?1 AND copied = 1");
        s.bind(1, row);
        while (s.next()) copiedFiles.push_back(impl_->root / s.columnText(0));
        auto d = impl_->db.prepare("DELETE FROM assets WHERE id = ?1");
        d.bind(1, row);
        d.run();
        transaction.commit();
    });
    // Only files the library made are removed; originals referenced in place are never touched.
    for (const auto& path : copiedFiles) ::unlink(path.c_str());
}

// The index counts from 0 in position order: 0 is the first resource, and one past the last is
// notFound. A copied resource is joined to the library's folder path, and a referenced one is
// returned as stored. Whether the file exists is not checked.
fs::path LibraryEditor::resourceFile(const std::string& id, std::size_t resourceIndex) const {
    return guarded([&] {
        auto row = impl_->assetRow(id);
        auto s = impl_->db.prepare(
            "SELECT path, copied FROM resources WHERE asset_id = ?1 ORDER BY position, id LIMIT 1 OFFSET ?2");
        s.bind(1, row).bind(2, static_cast<std::int64_t>(resourceIndex));
        if (!s.next()) fail(PhotoLibraryError::notFound, "no resource " + std::to_string(resourceIndex) + " of " + id);
        fs::path path = s.columnText(0);
        return s.columnInt64(1) != 0 ? impl_->folder / path : path;
    });
}

// The identifier is generated here and returned, so two albums may have the same title. Without a
// title the column is NULL.
std::string LibraryEditor::createAlbum(const std::optional<std::string>& title, AssetCollectionType type,
                                       AssetCollectionSubtype subtype, bool editable) {
    return guarded([&] {
        std::string id = db::newCollectionIdentifier();
        auto s = impl_->db.prepare(
            "INSERT INTO collections(local_id, is_folder, type, subtype, title, editable) VALUES(?1, 0, ?2, ?3, ?4, ?5)");
        s.bind(1, id).bind(2, static_cast<int>(type)).bind(3, static_cast<int>(subtype));
        if (title) s.bind(4, *title);
        else s.bindNull(4);
        s.bind(5, editable);
        s.run();
        return id;
    });
}

// Folders share the collections table with albums and differ by is_folder = 1. That flag keeps
// them out of albums() and makes collectionRow() refuse them.
std::string LibraryEditor::createFolder(const std::string& title) {
    return guarded([&] {
        std::string id = db::newFolderIdentifier();
        auto s = impl_->db.prepare(
            "INSERT INTO collections(local_id, is_folder, type, subtype, title, editable) VALUES(?1, 1, 0, 0, ?2, 1)");
        s.bind(1, id).bind(2, title);
        s.run();
        return id;
    });
}

// Adds the assets in the given order, all or none: one unknown identifier throws before the commit
// and no membership is kept.
void LibraryEditor::addToAlbum(const std::string& collection, const std::vector<std::string>& assets) {
    guarded([&] {
        sqlite::Transaction transaction(impl_->db);
        auto row = impl_->collectionRow(collection);
        for (const auto& asset : assets) {
            auto assetRow = impl_->assetRow(asset);
            // The position is worked out again for each row, so members follow one another: an
            // empty album starts at 1, and one whose highest position is 4 continues with 5. OR
            // IGNORE passes over a row that would break a uniqueness constraint instead of failing
            // the whole call.
            auto s = impl_->db.prepare(
                "INSERT OR IGNORE INTO memberships(collection_id, asset_id, position) VALUES(?1, ?2, "
                "(SELECT COALESCE(MAX(position), 0) + 1 FROM memberships WHERE collection_id = ?1))");
            s.bind(1, row).bind(2, assetRow);
            s.run();
        }
        transaction.commit();
    });
}

// The match is on local_id alone, without the is_folder condition of collectionRow(), so an
// identifier from createFolder() is accepted as well.
void LibraryEditor::deleteAlbum(const std::string& collection) {
    guarded([&] {
        auto s = impl_->db.prepare("DELETE FROM collections WHERE local_id = ?1");
        s.bind(1, collection);
        s.run();
        if (impl_->db.changes() == 0) fail(PhotoLibraryError::notFound, "no album " + collection);
    });
}

// Follows position, which is the order in which addToAlbum() added the assets. An empty album
// gives an empty list and an unknown one is notFound.
std::vector<std::string> LibraryEditor::albumMembers(const std::string& collection) const {
    return guarded([&] {
        auto row = impl_->collectionRow(collection);
        std::vector<std::string> out;
        auto s = impl_->db.prepare(
            "SELECT a.local_id FROM memberships m JOIN assets a ON a.id = m.asset_id WHERE m.collection_id = ?1 ORDER BY m.position");
        s.bind(1, row);
        while (s.next()) out.push_back(s.columnText(0));
        return out;
    });
}

// Lists albums by row id and leaves folders out. The type and subtype are cast back from the
// numbers createAlbum() stored, so renumbering those enums would change the meaning of existing
// rows.
std::vector<AssetCollection> LibraryEditor::albums() const {
    return guarded([&] {
        std::vector<AssetCollection> out;
        auto s = impl_->db.prepare(
            "SELECT local_id, type, subtype, title, editable FROM collections WHERE is_folder = 0 ORDER BY id");
        while (s.next()) {
            AssetCollection c;
            c.localIdentifier = s.columnText(0);
            c.assetCollectionType = static_cast<AssetCollectionType>(s.columnInt64(1));
            c.assetCollectionSubtype = static_cast<AssetCollectionSubtype>(s.columnInt64(2));
            c.localizedTitle = s.optionalText(3);
            c.editable = s.columnInt64(4) != 0;
            out.push_back(std::move(c));
        }
        return out;
    });
}

// The status is stored as its number in decimal text. As with the enums kept in other tables, the
// numeric values are part of the stored format.
void LibraryEditor::setAuthorization(AuthorizationStatus status) {
    guarded([&] { db::writeState(impl_->db, db::kKeyAuthorization, std::to_string(static_cast<int>(status))); });
}

AuthorizationStatus LibraryEditor::authorization() const {
    return guarded([&] { return db::readAuthorization(impl_->db); });
}

// Accepts just the three answers a person can give in the dialog. Another status is refused as
// invalid before anything is written, so the earlier answer stays.
void LibraryEditor::setDialogAnswer(AuthorizationStatus answer) {
    if (answer != AuthorizationStatus::authorized && answer != AuthorizationStatus::limited &&
        answer != AuthorizationStatus::denied) {
        fail(PhotoLibraryError::invalid, "the dialog answers authorized, limited or denied");
    }
    guarded([&] { db::writeState(impl_->db, db::kKeyDialogAnswer, std::to_string(static_cast<int>(answer))); });
}

// Domain and code are written in one transaction, so a reader on another connection does not see a
// new domain with an old code. An empty reason ends with both keys deleted from the state table.
void LibraryEditor::setUnavailable(const std::optional<PhotosError>& reason) {
    guarded([&] {
        sqlite::Transaction transaction(impl_->db);
        db::writeState(impl_->db, db::kKeyUnavailableDomain,
                       reason ? std::optional<std::string>(reason->domain) : std::nullopt);
        db::writeState(impl_->db, db::kKeyUnavailableCode,
                       reason ? std::optional<std::string>(std::to_string(reason->code)) : std::nullopt);
        if (!reason) {
            auto s = impl_->db.prepare("DELETE FROM state WHERE key IN (?1, ?2)");
            s.bind(1, db::kKeyUnavailableDomain).bind(2, db::kKeyUnavailableCode);
            s.run();
        }
        transaction.commit();
    });
}

std::optional<PhotosError> LibraryEditor::unavailabilityReason() const {
    return guarded([&] { return db::readUnavailability(impl_->db); });
}

// Overwrites the UUID that libraryUuid() reads and returns the new one. Assets, albums and their
// own identifiers are not changed.
std::string LibraryEditor::replaceIdentity() {
    return guarded([&] {
        std::string uuid = newUuid();
        db::writeState(impl_->db, db::kKeyLibraryUuid, uuid);
        return uuid;
    });
}

void LibraryEditor::setKeywordsAvailable(bool value) {
    guarded([&] { db::writeState(impl_->db, db::kKeyKeywordsAvailable, value ? "1" : "0"); });
}

// The whole set of knobs is stored as one JSON value under a single key, so each call replaces the
// previous set instead of merging with it.
void LibraryEditor::setFaultKnobs(const FaultKnobs& knobs) {
    guarded([&] { db::writeState(impl_->db, db::kKeyFaults, db::faultKnobsToJson(knobs)); });
}

FaultKnobs LibraryEditor::faultKnobs() const {
    return guarded([&] { return db::readFaultKnobs(impl_->db); });
}

}  // namespace lumasift::photos
