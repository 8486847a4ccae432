#pragma once
// Value types of the photo library layer: errors, authorization, assets, resources, collections and the
// fixed fetch result. Every type here is a plain value: copying one never touches the library, and a
// value read from a fetch keeps the properties it had at fetch time.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumasift::photos {

// ---- Errors ---------------------------------------------------------------------------------------

// The domain of every error the library reports about itself (unavailability, data requests, changes).
inline constexpr std::string_view kPhotosErrorDomain = "LumasiftPhotosErrorDomain";
// The domain of a system error passed on from the file system (code = errno).
inline constexpr std::string_view kPosixErrorDomain = "LumasiftPosixErrorDomain";

// Codes of kPhotosErrorDomain.
inline constexpr int kErrorLibraryHandedOff = 3142;       // the library folder was handed to another writer
inline constexpr int kErrorLibrarySwitched = 3143;        // the system library is being switched
inline constexpr int kErrorNetworkAccessRequired = 3164;  // the original is not on this device
inline constexpr int kErrorAccessDenied = 3311;           // the authorization does not allow the operation
inline constexpr int kErrorLibraryMissing = 3201;         // no library at the configured location
inline constexpr int kErrorAssetMissing = 3202;           // the asset or resource no longer exists
inline constexpr int kErrorResourceUnreadable = 3203;     // the resource's file is missing or unreadable
inline constexpr int kErrorInjectedFault = 3204;          // a fault knob failed the operation
inline constexpr int kErrorLibraryReadOnly = 3205;        // the database may be read but not written: nothing committed
inline constexpr int kErrorLibraryFull = 3210;            // the disk holding the database is full: nothing committed
inline constexpr int kErrorChangeNotCommitted = 3211;     // the database refused the change before its commit
inline constexpr int kErrorChangeOutcomeUnknown = 3212;   // the commit failed: it may stand all the same
inline constexpr int kErrorOperationCancelled = 3072;     // a request was cancelled
inline constexpr int kErrorInvalidRequest = 3300;         // bad arguments to a change or request

// An error as the library reports it: a domain and a code, with a message for people.
struct PhotosError {
    std::string domain;
    int code = 0;
    std::string message;

    bool is(std::string_view otherDomain, int otherCode) const { return domain == otherDomain && code == otherCode; }
    friend bool operator==(const PhotosError& a, const PhotosError& b) { return a.domain == b.domain && a.code == b.code; }
};

inline PhotosError photosError(int code, std::string message = {}) {
    return PhotosError{std::string(kPhotosErrorDomain), code, std::move(message)};
}

// ---- Authorization --------------------------------------------------------------------------------

enum class AccessLevel : int { addOnly = 1, readWrite = 2 };

// Raw values as the platform numbers them; any other raw value may be stored and must be read as
// "unknown" by callers (the enum is open: static_cast<AuthorizationStatus>(99) is a valid value).
enum class AuthorizationStatus : int {
    notDetermined = 0,
    restricted = 1,
    denied = 2,
    authorized = 3,
    limited = 4,
};

// "notDetermined", "restricted", "denied", "authorized", "limited"; "unknown(<raw>)" for other values.
std::string authorizationName(AuthorizationStatus status);
// Parses the five names; nothing for any other text.
std::optional<AuthorizationStatus> parseAuthorization(std::string_view name);

// ---- Assets ---------------------------------------------------------------------------------------

enum class MediaType : int { unknown = 0, image = 1, video = 2, audio = 3 };

// Bits of Asset::mediaSubtypes.
inline constexpr std::uint32_t kSubtypePhotoPanorama = 1u << 0;
inline constexpr std::uint32_t kSubtypePhotoHDR = 1u << 1;
inline constexpr std::uint32_t kSubtypePhotoScreenshot = 1u << 2;
inline constexpr std::uint32_t kSubtypePhotoLive = 1u << 3;  // value 8
inline constexpr std::uint32_t kSubtypePhotoDepthEffect = 1u << 4;

struct Location {
    double latitude = 0;
    double longitude = 0;
    double altitude = 0;
    friend bool operator==(const Location&, const Location&) = default;
};

// One asset as it was when it was fetched. Dates are seconds since 1970 (UTC).
struct Asset {
    std::string localIdentifier;  // "<UUID>/L0/001": contains "/"
    MediaType mediaType = MediaType::image;
    std::uint32_t mediaSubtypes = 0;
    std::int64_t pixelWidth = 0;  // may be 0
    std::int64_t pixelHeight = 0;
    std::optional<double> creationDate;
    std::optional<double> modificationDate;
    bool isFavorite = false;
    bool isHidden = false;
    bool hasAdjustments = false;
    std::optional<Location> location;
    // Keywords from the extended metadata: present only when the fetch asked for them
    // (FetchOptions::includeKeywords) and the library's "keywords available" capability is on (off by
    // default); then the asset's list, possibly empty.
    std::optional<std::vector<std::string>> keywords;

    friend bool operator==(const Asset&, const Asset&) = default;
};

// ---- Resources ------------------------------------------------------------------------------------

// Raw values as the platform numbers them; values of 12 and above are representable on purpose.
enum class ResourceType : int {
    photo = 1,
    video = 2,
    audio = 3,
    alternatePhoto = 4,
    fullSizePhoto = 5,
    fullSizeVideo = 6,
    adjustmentData = 7,
    adjustmentBasePhoto = 8,
    pairedVideo = 9,
    fullSizePairedVideo = 10,
    adjustmentBasePairedVideo = 11,
};

// One resource of an asset, as listed by PhotoLibrary::assetResources. Data is read through
// PhotoLibrary::requestData; the value itself holds no file.
struct AssetResource {
    std::string assetLocalIdentifier;
    std::int64_t resourceId = 0;  // stable key inside its library
    ResourceType type = ResourceType::photo;
    std::string uniformTypeIdentifier;  // may be one no type table knows
    std::string originalFilename;
    bool locallyAvailable = true;  // false: cloud-only, reading it needs the network

    friend bool operator==(const AssetResource&, const AssetResource&) = default;
};

// ---- Collections ----------------------------------------------------------------------------------

enum class AssetCollectionType : int { album = 1, smartAlbum = 2, moment = 3 };

// Raw values as the platform numbers them (an open enum: other raw values may be stored).
enum class AssetCollectionSubtype : int {
    albumRegular = 2,
    albumSyncedEvent = 3,
    albumSyncedFaces = 4,
    albumSyncedAlbum = 5,
    albumImported = 6,
    albumCloudShared = 101,
    smartAlbumGeneric = 200,
    smartAlbumFavorites = 203,
    smartAlbumRecentlyAdded = 206,
    smartAlbumUserLibrary = 209,
    any = 0x7fffffff,  // matches every subtype in fetchAssetCollections(type, subtype)
};

enum class CollectionEditOperation : int {
    deleteContent = 1,
    removeContent = 2,
    addContent = 3,
    createContent = 4,
    rearrangeContent = 5,
    deleteCollection = 6,
    rename = 7,
};

struct AssetCollection {
    std::string localIdentifier;
    AssetCollectionType assetCollectionType = AssetCollectionType::album;
    AssetCollectionSubtype assetCollectionSubtype = AssetCollectionSubtype::albumRegular;
    std::optional<std::string> localizedTitle;
    // Regular user albums allow adding, removing and renaming unless marked read-only.
    bool editable = true;

    bool canPerformEditOperation(CollectionEditOperation operation) const;
    friend bool operator==(const AssetCollection&, const AssetCollection&) = default;
};

// ---- Fetch options and results --------------------------------------------------------------------

struct SortDescriptor {
    std::string key;  // "creationDate" or "modificationDate"
    bool ascending = true;
};

// Without options (std::nullopt), fetches by identifier and in a collection include hidden assets and
// keep the library's order (by identifier: the order assets were added; in a collection: its order).
struct FetchOptions {
    bool includeHiddenAssets = false;
    // Keywords are read only when asked for: a list can be megabytes, and most reads compare the other
    // fields alone. Without options they are not read either.
    bool includeKeywords = false;
    // At most one descriptor is honoured. Ties, and assets without the sorted date (which come first
    // when ascending, last when descending), are ordered by local identifier, so the order is total.
    std::vector<SortDescriptor> sortDescriptors;
};

// A fixed list taken when the fetch ran: count and objects never change afterwards, assets added later
// are not seen, and assets deleted later are still listed (their later reads fail).
template <typename T>
class FetchResult {
public:
    FetchResult() = default;
    explicit FetchResult(std::vector<T> objects) : objects_(std::move(objects)) {}

    std::size_t count() const { return objects_.size(); }
    bool empty() const { return objects_.empty(); }
    // Throws std::out_of_range past the end.
    const T& object(std::size_t index) const { return objects_.at(index); }
    std::optional<T> firstObject() const& {
        if (objects_.empty()) return std::nullopt;
        return objects_.front();
    }
    // From a result about to go: the object is moved out, not copied (an asset's keywords can be megabytes).
    std::optional<T> firstObject() && {
        if (objects_.empty()) return std::nullopt;
        return std::move(objects_.front());
    }
    auto begin() const { return objects_.begin(); }
    auto end() const { return objects_.end(); }
    const std::vector<T>& objects() const { return objects_; }

private:
    std::vector<T> objects_;
};

using AssetFetchResult = FetchResult<Asset>;
using CollectionFetchResult = FetchResult<AssetCollection>;

}  // namespace lumasift::photos
