#pragma once
// Making and changing a photo library from outside: what the control tool `lumasift-library` does, and
// what tests use to build fixture libraries. A running application sees every change made here at its
// next read (the state lives in the library's database).
//
// Ownership: a LibraryEditor owns one database connection to one library folder; it is used by one
// thread at a time. Errors: every operation throws Failure<PhotoLibraryError> (notFound for an unknown
// asset or library, alreadyExists, invalid, unreadable, ioFailure).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "platform/photos/PhotoLibrary.h"

namespace lumasift::photos {

// One resource of a new asset. Exactly one of `bytes` (written into "originals/") or `file` is used.
struct NewResource {
    ResourceType type = ResourceType::photo;
    std::string uniformTypeIdentifier = "public.jpeg";
    std::string originalFilename;  // defaults to the file's name, or "IMG.<ext>"
    std::optional<Bytes> bytes;    // stored as a new file under "originals/"
    std::optional<std::filesystem::path> file;
    bool copyFile = true;          // with `file`: copy into "originals/" (true) or reference in place
    bool locallyAvailable = true;  // false: cloud-only
};

// Every field of a new asset; the defaults make an ordinary photo.
struct NewAsset {
    MediaType mediaType = MediaType::image;
    std::uint32_t mediaSubtypes = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::optional<double> creationDate;
    std::optional<double> modificationDate;
    bool isFavorite = false;
    bool isHidden = false;
    bool hasAdjustments = false;
    std::optional<Location> location;
    std::vector<std::string> keywords;
    std::optional<std::string> title;  // only the scripting helper reports it
    bool inLimitedSelection = true;
    std::vector<NewResource> resources;
};

// What importing one photo file found.
struct ImportedPhoto {
    std::filesystem::path file;
    std::string localIdentifier;
    std::string uniformTypeIdentifier;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    std::optional<double> captureDate;  // from the metadata, else the file's modification time
    bool captureDateFromMetadata = false;
    // With a date from the metadata: the offset from UTC of the wall-clock time the photo states, in
    // seconds, and whether the photo gave it (else it is the importing process's local time zone's).
    int captureUtcOffset = 0;
    bool captureOffsetFromPhoto = false;
    std::optional<Location> location;
    int orientation = 1;  // EXIF orientation 1..8
};

struct SkippedPhoto {
    std::filesystem::path file;
    std::string reason;
};

struct ImportReport {
    std::vector<ImportedPhoto> imported;
    std::vector<SkippedPhoto> skipped;  // unreadable or unsupported photos: reported, never fatal
};

struct ImportOptions {
    bool copy = true;  // copy originals into the library (true) or reference them in place
};

// Photo metadata read with Exiv2 (and the image header): never throws for a damaged photo, answers
// nothing instead.
struct PhotoMetadata {
    std::string uniformTypeIdentifier;
    // The size as shown (orientation applied: a quarter turn swaps the two), as the library states it.
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    // The size stored in the image header, before orientation (what an image reader reports).
    std::int64_t headerPixelWidth = 0;
    std::int64_t headerPixelHeight = 0;
    // Seconds since 1970. EXIF states the wall-clock time where the photo was taken: with its offset
    // (OffsetTimeOriginal, or OffsetTime) when it gives one, else read in this process's local time zone
    // (TZ): a camera clock is most likely set to the zone of whoever imports its photos.
    std::optional<double> captureDate;
    int captureUtcOffset = 0;             // the offset used, in seconds east of UTC
    bool captureOffsetFromPhoto = false;  // the photo gave the offset (else the local time zone did)
    std::optional<Location> location;
    int orientation = 1;  // EXIF orientation still to apply; 1 for HEIF, whose container rotation is applied
};
std::optional<PhotoMetadata> readPhotoMetadata(const std::filesystem::path& file);

// A collection list ("folder"); only the album adapter's edge cases need one.
struct NewFolder {
    std::string title;
};

class LibraryEditor {
public:
    // Creates a new library folder (mode 0700, parents created as needed) with an empty database:
    // authorization notDetermined, dialog answer authorized, available, keywords capability off.
    // alreadyExists when anything is at the path already.
    static LibraryEditor create(const std::filesystem::path& folder);
    // Opens an existing library; notFound when the folder holds none.
    static LibraryEditor open(const std::filesystem::path& folder);

    LibraryEditor(LibraryEditor&&) noexcept;
    LibraryEditor& operator=(LibraryEditor&&) noexcept;
    ~LibraryEditor();

    const std::filesystem::path& folder() const;
    // Whether the folder standing at `path` is the one this editor opened (or made), wherever that was.
    bool isFolderAt(const std::filesystem::path& path) const;
    std::string libraryUuid() const;

    // ---- Assets ----
    // Adds an asset with its resources in one transaction; returns its local identifier.
    std::string addAsset(const NewAsset& asset);
    // Adds many assets in one transaction (all or none), flushing their files once; returns their
    // local identifiers in order.
    std::vector<std::string> addAssets(const std::vector<NewAsset>& assets);
    // Imports every regular file of `source` (recursively, in name order) that Exiv2 or the image
    // header recognises as a JPEG, PNG, HEIC, WebP, TIFF or camera RAW photo; anything else is skipped
    // with a reason. notFound when `source` is not a folder.
    ImportReport importFolder(const std::filesystem::path& source, const ImportOptions& options = {});
    // Imports one photo; unreadable when it is not a photo this library understands.
    ImportedPhoto importPhoto(const std::filesystem::path& file, const ImportOptions& options = {});

    // Local identifiers of every asset, in the order they were added.
    std::vector<std::string> assetIdentifiers() const;
    // The asset as stored, ignoring authorization and hidden flags; notFound when unknown.
    Asset asset(const std::string& localIdentifier) const;
    std::optional<std::string> title(const std::string& localIdentifier) const;
    // The original file name of the asset's first resource (its original photo); none for an asset
    // without resources.
    std::optional<std::string> originalFilename(const std::string& localIdentifier) const;

    void setHidden(const std::string& localIdentifier, bool value);
    void setFavorite(const std::string& localIdentifier, bool value);
    // Marks the asset edited (adjustments) and moves its modification date to now (or `when`). An edit
    // adds two resources after the original: the rendered full-size photo (a copy of the original's
    // bytes) and the adjustment data; undoing it removes them.
    void setEdited(const std::string& localIdentifier, bool value, std::optional<double> when = std::nullopt);
    // Makes every resource of the asset cloud-only (true) or local again.
    void setCloudOnly(const std::string& localIdentifier, bool value);
    void setInLimitedSelection(const std::string& localIdentifier, bool value);
    void setTitle(const std::string& localIdentifier, std::optional<std::string> title);
    void setKeywords(const std::string& localIdentifier, const std::vector<std::string>& keywords);
    void setCreationDate(const std::string& localIdentifier, std::optional<double> date);
    void setModificationDate(const std::string& localIdentifier, std::optional<double> date);
    void setLocation(const std::string& localIdentifier, std::optional<Location> location);
    // Removes the asset and its membership; copied originals are removed, referenced ones never.
    void deleteAsset(const std::string& localIdentifier);
    // The file that holds a resource's bytes (for tests that change or remove it).
    std::filesystem::path resourceFile(const std::string& localIdentifier, std::size_t resourceIndex) const;

    // ---- Collections ----
    // Returns the new collection's local identifier.
    std::string createAlbum(const std::optional<std::string>& title, AssetCollectionType type = AssetCollectionType::album,
                            AssetCollectionSubtype subtype = AssetCollectionSubtype::albumRegular, bool editable = true);
    std::string createFolder(const std::string& title);
    void addToAlbum(const std::string& collectionLocalIdentifier, const std::vector<std::string>& assetLocalIdentifiers);
    void deleteAlbum(const std::string& collectionLocalIdentifier);
    // Asset identifiers in the collection's order.
    std::vector<std::string> albumMembers(const std::string& collectionLocalIdentifier) const;
    std::vector<AssetCollection> albums() const;

    // ---- State ----
    void setAuthorization(AuthorizationStatus status);
    AuthorizationStatus authorization() const;
    // What the stand-in dialog answers a request made while notDetermined.
    void setDialogAnswer(AuthorizationStatus answer);
    // None makes the library available again.
    void setUnavailable(const std::optional<PhotosError>& reason);
    std::optional<PhotosError> unavailabilityReason() const;
    // Gives the library a new identity (as if another library replaced it in the same folder).
    std::string replaceIdentity();
    void setKeywordsAvailable(bool value);
    void setFaultKnobs(const FaultKnobs& knobs);
    FaultKnobs faultKnobs() const;

    struct Impl;

private:
    explicit LibraryEditor(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// What `sample` made: every asset with its role, so tests and benchmarks know the answers.
struct SampleAsset {
    std::string localIdentifier;
    std::string fileName;
    std::string role;     // "unique", "exact-copy", "near-duplicate", "near-outside-window", "hidden", ...
    std::string groupOf;  // the file name of the photo this one duplicates, empty for none
};

struct SampleOptions {
    std::size_t count = 0;  // 0: the small fixed sample; N: about N photos made of the same patterns
    std::uint64_t seed = 1;
};

// Creates a library at `folder` with generated JPEG and PNG photos: unique photos, exact copies (same
// bytes), near duplicates (slightly changed pixels) taken within 180 seconds and others outside it.
std::vector<SampleAsset> makeSampleLibrary(const std::filesystem::path& folder, const SampleOptions& options = {});

}  // namespace lumasift::photos
