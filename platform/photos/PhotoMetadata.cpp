// Photo metadata with Exiv2: type, pixel size, capture date, GPS position and orientation.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <span>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>

#include "platform/photos/LibraryEditor.h"

namespace lumasift::photos {

namespace {

std::once_flag gExivSetup;

void setUpExiv2() {
    std::call_once(gExivSetup, [] {
        // Damaged photos are reported by our own messages; Exiv2's warnings on stderr would only confuse.
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
#ifdef EXV_ENABLE_BMFF
        Exiv2::enableBMFF(true);
#endif
    });
}

std::string lowerExtension(const std::filesystem::path& file) {
    std::string ext = file.extension().string();
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

// The type identifier of what Exiv2 recognised; empty for anything that is not a photo we accept.
std::string typeIdentifier(const std::string& mime, const std::filesystem::path& file) {
    const std::string ext = lowerExtension(file);
    if (mime == "image/jpeg") return "public.jpeg";
    if (mime == "image/png") return "public.png";
    if (mime == "image/heif" || mime == "image/heic") return ext == ".heif" ? "public.heif" : "public.heic";
    if (mime == "image/avif") return "public.avif";
    if (mime == "image/webp") return "org.webmproject.webp";
    if (mime == "image/gif") return "com.compuserve.gif";
    if (mime == "image/x-canon-cr2") return "com.canon.cr2-raw-image";
    if (mime == "image/x-canon-cr3") return "com.canon.cr3-raw-image";
    if (mime == "image/x-canon-crw") return "com.canon.crw-raw-image";
    if (mime == "image/x-olympus-orf") return "com.olympus.raw-image";
    if (mime == "image/x-fuji-raf") return "com.fuji.raw-image";
    if (mime == "image/x-panasonic-rw2") return "com.panasonic.rw2-raw-image";
    if (mime == "image/x-minolta-mrw") return "com.konicaminolta.raw-image";
    if (mime == "image/tiff") {
        // Many camera RAW formats are TIFF containers; the extension tells them apart.
        if (ext == ".dng") return "com.adobe.raw-image";
        if (ext == ".nef") return "com.nikon.raw-image";
        if (ext == ".nrw") return "com.nikon.nrw-raw-image";
        if (ext == ".arw" || ext == ".srf" || ext == ".sr2") return "com.sony.arw-raw-image";
        if (ext == ".pef") return "com.pentax.raw-image";
        return "public.tiff";
    }
    return {};
}

// "+HH:MM" / "-HH:MM": the local time's offset from UTC in seconds. None for anything else, such as the
// blanks cameras write for an unknown offset.
std::optional<int> parseExifOffset(const std::string& text) {
    if (text.size() < 6 || (text[0] != '+' && text[0] != '-') || text[3] != ':') return std::nullopt;
    auto digit = [&](std::size_t i) { return std::isdigit(static_cast<unsigned char>(text[i])) != 0; };
    if (!digit(1) || !digit(2) || !digit(4) || !digit(5)) return std::nullopt;
    const int hours = (text[1] - '0') * 10 + (text[2] - '0');
    const int minutes = (text[4] - '0') * 10 + (text[5] - '0');
    if (hours > 14 || minutes > 59) return std::nullopt;
    const int seconds = hours * 3600 + minutes * 60;
    return text[0] == '+' ? seconds : -seconds;
}

struct CaptureTime {
    double seconds = 0;
    int utcOffset = 0;
    bool offsetFromPhoto = false;
};

// "YYYY:MM:DD HH:MM:SS" is the wall-clock time where the photo was taken. With an offset it is exact;
// without one the only zone known is this process's own, so it is read as local time there (the
// zone's daylight saving time at that date decides the offset).
std::optional<CaptureTime> parseExifDate(const std::string& text, std::optional<int> offset) {
    // Cameras write zeros or spaces for an unknown date.
    int y, mo, d, h, mi, s;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%4d:%2d:%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) < 6) return std::nullopt;
    if (y < 1800 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    if (offset) {
        return CaptureTime{static_cast<double>(timegm(&tm)) - *offset, *offset, true};
    }
    tm.tm_isdst = -1;
    errno = 0;
    const std::time_t local = std::mktime(&tm);
    if (local == static_cast<std::time_t>(-1) && errno != 0) return std::nullopt;
    return CaptureTime{static_cast<double>(local), static_cast<int>(tm.tm_gmtoff), false};
}

std::optional<double> gpsCoordinate(const Exiv2::ExifData& exif, const char* key, const char* refKey, char negative) {
    auto value = exif.findKey(Exiv2::ExifKey(key));
    if (value == exif.end() || value->count() < 3) return std::nullopt;
    double degrees = 0;
    for (long i = 0; i < 3; ++i) {
        auto r = value->toRational(i);
        if (r.second == 0) return std::nullopt;
        degrees += static_cast<double>(r.first) / r.second / (i == 0 ? 1 : i == 1 ? 60 : 3600);
    }
    auto ref = exif.findKey(Exiv2::ExifKey(refKey));
    if (ref != exif.end() && !ref->toString().empty() && ref->toString()[0] == negative) degrees = -degrees;
    return degrees;
}

// Exiv2 opens files without close-on-exec, so the bytes are read here (every descriptor of this
// program is close-on-exec) and handed to Exiv2 in memory.
constexpr std::int64_t kMaximumPhotoBytes = 1LL << 30;
// A JPEG keeps its metadata and frame header before the image data, nearly always within its first
// 256 KiB; this much of it is read first (a scan reads it for every photo, so a larger start costs the
// scan about as much as copying the photo).
constexpr std::int64_t kJpegPrefixBytes = 256LL << 10;

// A whole photo read for its header is mapped apart from the heap and unmapped once read. Left in the
// heap, the allocator takes the first such block freed as its measure of what is large and keeps every
// later one of that size in the arena of the thread that read it, so a scan reading on several threads
// held tens of megabytes it no longer used.
constexpr std::size_t kMappedPhotoBytes = 1u << 20;

struct PhotoBytesRelease {
    std::size_t mapped = 0;  // the mapping's length, or 0 for an array from the heap
    void operator()(Exiv2::byte* bytes) const noexcept {
        if (mapped > 0) {
            ::munmap(bytes, mapped);
        } else {
            delete[] bytes;
        }
    }
};
using PhotoBytes = std::unique_ptr<Exiv2::byte[], PhotoBytesRelease>;

// The bytes are left unfilled until the read fills them: zeroing megabytes that are overwritten at once
// would cost a scan about as much as reading them (a fresh mapping's pages are zeroed by the kernel as
// they are first written, not ahead of the read).
PhotoBytes allocatePhotoBytes(std::size_t size) {
    if (size >= kMappedPhotoBytes) {
        void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::bad_alloc();
        return PhotoBytes(static_cast<Exiv2::byte*>(mapped), PhotoBytesRelease{size});
    }
    return PhotoBytes(new Exiv2::byte[size], PhotoBytesRelease{});
}

struct FileBytes {
    PhotoBytes data;
    std::size_t size = 0;
    std::int64_t fileSize = 0;
    std::span<const Exiv2::byte> bytes() const { return {data.get(), size}; }
};

// Up to `limit` bytes from the start of a regular, non-empty file of at most kMaximumPhotoBytes.
std::optional<FileBytes> readStart(const std::filesystem::path& file, std::int64_t limit) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0 || st.st_size > kMaximumPhotoBytes) {
        ::close(fd);
        return std::nullopt;
    }
    FileBytes out;
    out.fileSize = st.st_size;
    const auto wanted = static_cast<std::size_t>(std::min<std::int64_t>(st.st_size, limit));
    out.data = allocatePhotoBytes(wanted);
    std::size_t filled = 0;
    while (filled < wanted) {
        ssize_t n = ::read(fd, out.data.get() + filled, wanted - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.size = filled;
    if (out.size == 0) return std::nullopt;
    return out;
}

bool readAt(int fd, Exiv2::byte* into, std::size_t size, std::int64_t offset) {
    std::size_t filled = 0;
    while (filled < size) {
        ssize_t n = ::pread(fd, into + filled, size - filled, static_cast<off_t>(offset) + static_cast<off_t>(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        filled += static_cast<std::size_t>(n);
    }
    return true;
}

constexpr Exiv2::byte kPngSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
// The chunks kept of a PNG stay small: text, profiles and EXIF, never the image data.
constexpr std::size_t kMaximumPngMetadataBytes = 16u << 20;

// A PNG as its metadata reader sees it, without its image data: the signature and every chunk but the
// image data chunks, in order, up to the end chunk. The reader skips image data unread, so the result
// reads the same, while a photo of many megabytes is read as a few kilobytes. None when the chunks do
// not run cleanly from the signature to the end chunk inside the file (the caller then reads it whole).
std::optional<FileBytes> readPngWithoutImageData(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat st {};
    std::vector<Exiv2::byte> kept(sizeof kPngSignature);
    bool ended = false;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaximumPhotoBytes &&
        readAt(fd, kept.data(), kept.size(), 0) && std::equal(kept.begin(), kept.end(), std::begin(kPngSignature))) {
        std::int64_t at = sizeof kPngSignature;
        Exiv2::byte header[8];
        while (!ended && at + 12 <= st.st_size && readAt(fd, header, sizeof header, at)) {
            const std::int64_t length = (std::int64_t(header[0]) << 24) | (std::int64_t(header[1]) << 16) |
                                        (std::int64_t(header[2]) << 8) | std::int64_t(header[3]);
            const std::int64_t next = at + 12 + length;
            if (length > 0x7FFFFFFF || next > st.st_size) break;
            if (std::memcmp(header + 4, "IDAT", 4) != 0) {
                if (kept.size() + 12 + static_cast<std::size_t>(length) > kMaximumPngMetadataBytes) break;
                const std::size_t start = kept.size();
                kept.resize(start + 12 + static_cast<std::size_t>(length));
                std::memcpy(kept.data() + start, header, sizeof header);
                if (!readAt(fd, kept.data() + start + 8, static_cast<std::size_t>(length) + 4, at + 8)) break;
                ended = std::memcmp(header + 4, "IEND", 4) == 0;
            }
            at = next;
        }
    }
    ::close(fd);
    if (!ended) return std::nullopt;
    FileBytes out;
    out.size = kept.size();
    out.fileSize = st.st_size;
    out.data = allocatePhotoBytes(out.size);
    std::memcpy(out.data.get(), kept.data(), out.size);
    return out;
}

// What libheif reads of a HEIF image's primary item: its displayed size, with crop and rotation
// applied, and its EXIF block. Exiv2 alone reads the first "ispe" box it meets (possibly a tile's or
// the uncropped coded size) and misses the EXIF item of some layouts.
struct HeifInfo {
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::optional<Exiv2::ExifData> exif;
};

std::optional<HeifInfo> readHeif(std::span<const Exiv2::byte> bytes) {
    heif_context* context = heif_context_alloc();
    if (!context) return std::nullopt;
    std::optional<HeifInfo> info;
    heif_image_handle* handle = nullptr;
    if (heif_context_read_from_memory_without_copy(context, bytes.data(), bytes.size(), nullptr).code == heif_error_Ok &&
        heif_context_get_primary_image_handle(context, &handle).code == heif_error_Ok) {
        info.emplace();
        info->width = heif_image_handle_get_width(handle);
        info->height = heif_image_handle_get_height(handle);
        heif_item_id id = 0;
        if (heif_image_handle_get_list_of_metadata_block_IDs(handle, "Exif", &id, 1) == 1) {
            std::size_t size = heif_image_handle_get_metadata_size(handle, id);
            std::vector<Exiv2::byte> block(size);
            // The block starts with a 4-byte big-endian offset from its fifth byte to the TIFF header.
            if (size > 4 && heif_image_handle_get_metadata(handle, id, block.data()).code == heif_error_Ok) {
                std::size_t offset = (std::size_t(block[0]) << 24) | (std::size_t(block[1]) << 16) |
                                     (std::size_t(block[2]) << 8) | block[3];
                if (offset < size - 4) {
                    Exiv2::ExifData exif;
                    try {
                        Exiv2::ExifParser::decode(exif, block.data() + 4 + offset,
                                                  static_cast<std::uint32_t>(size - 4 - offset));
                        info->exif = std::move(exif);
                    } catch (const Exiv2::AnyError&) {
                    }
                }
            }
        }
        heif_image_handle_release(handle);
    }
    heif_context_free(context);
    return info;
}

std::optional<PhotoMetadata> parseMetadata(std::span<const Exiv2::byte> bytes, const std::filesystem::path& file) {
    try {
        auto image = Exiv2::ImageFactory::open(bytes.data(), static_cast<long>(bytes.size()));
        if (!image.get()) return std::nullopt;
        image->readMetadata();
        PhotoMetadata out;
        out.uniformTypeIdentifier = typeIdentifier(image->mimeType(), file);
        if (out.uniformTypeIdentifier.empty()) return std::nullopt;
        out.pixelWidth = image->pixelWidth();
        out.pixelHeight = image->pixelHeight();
        const bool heif = out.uniformTypeIdentifier == "public.heic" || out.uniformTypeIdentifier == "public.heif" ||
                          out.uniformTypeIdentifier == "public.avif";
        std::optional<HeifInfo> heifInfo;
        if (heif) {
            heifInfo = readHeif(bytes);
            if (!heifInfo) return std::nullopt;
        }
        const Exiv2::ExifData& exif = heifInfo && heifInfo->exif ? *heifInfo->exif : image->exifData();
        auto text = [&](const char* key) -> std::string {
            auto found = exif.findKey(Exiv2::ExifKey(key));
            return found == exif.end() ? std::string() : found->toString();
        };
        if (out.pixelWidth <= 0 || out.pixelHeight <= 0) {
            auto w = exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelXDimension"));
            auto h = exif.findKey(Exiv2::ExifKey("Exif.Photo.PixelYDimension"));
            if (w != exif.end() && h != exif.end()) {
                out.pixelWidth = w->toLong();
                out.pixelHeight = h->toLong();
            }
        }
        if (out.pixelWidth < 0 || out.pixelHeight < 0) out.pixelWidth = out.pixelHeight = 0;

        auto orientation = exif.findKey(Exiv2::ExifKey("Exif.Image.Orientation"));
        if (orientation != exif.end()) {
            long o = orientation->toLong();
            if (o >= 1 && o <= 8) out.orientation = static_cast<int>(o);
        }
        if (heifInfo) {
            // HEIF states its rotation in the container (already applied to this size); its EXIF
            // orientation is informational only.
            out.pixelWidth = out.headerPixelWidth = heifInfo->width;
            out.pixelHeight = out.headerPixelHeight = heifInfo->height;
            out.orientation = 1;
        } else {
            out.headerPixelWidth = out.pixelWidth;
            out.headerPixelHeight = out.pixelHeight;
            // The library states the size as shown: a quarter turn swaps width and height.
            if (out.orientation >= 5) std::swap(out.pixelWidth, out.pixelHeight);
        }

        for (auto [dateKey, offsetKey] : {std::pair{"Exif.Photo.DateTimeOriginal", "Exif.Photo.OffsetTimeOriginal"},
                                          std::pair{"Exif.Photo.DateTimeDigitized", "Exif.Photo.OffsetTimeDigitized"},
                                          std::pair{"Exif.Image.DateTime", "Exif.Photo.OffsetTime"}}) {
            // Some cameras write only OffsetTime (the offset of Exif.Image.DateTime); it is the camera's
            // zone all the same.
            auto offset = parseExifOffset(text(offsetKey));
            if (!offset) offset = parseExifOffset(text("Exif.Photo.OffsetTime"));
            if (auto date = parseExifDate(text(dateKey), offset)) {
                out.captureDate = date->seconds;
                out.captureUtcOffset = date->utcOffset;
                out.captureOffsetFromPhoto = date->offsetFromPhoto;
                break;
            }
        }

        auto latitude = gpsCoordinate(exif, "Exif.GPSInfo.GPSLatitude", "Exif.GPSInfo.GPSLatitudeRef", 'S');
        auto longitude = gpsCoordinate(exif, "Exif.GPSInfo.GPSLongitude", "Exif.GPSInfo.GPSLongitudeRef", 'W');
        if (latitude && longitude && *latitude >= -90 && *latitude <= 90 && *longitude >= -180 && *longitude <= 180) {
            Location location{*latitude, *longitude, 0};
            auto altitude = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitude"));
            if (altitude != exif.end()) {
                auto r = altitude->toRational(0);
                if (r.second != 0) location.altitude = static_cast<double>(r.first) / r.second;
                auto ref = exif.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitudeRef"));
                if (ref != exif.end() && ref->toLong() == 1) location.altitude = -location.altitude;
            }
            out.location = location;
        }
        return out;
    } catch (const Exiv2::AnyError&) {
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::optional<PhotoMetadata> readPhotoMetadata(const std::filesystem::path& file) {
    setUpExiv2();
    auto start = readStart(file, kJpegPrefixBytes);
    if (!start) return std::nullopt;
    const auto head = start->bytes();
    const bool whole = static_cast<std::int64_t>(head.size()) == start->fileSize;
    if (!whole && head.size() >= 3 && head[0] == 0xFF && head[1] == 0xD8 && head[2] == 0xFF) {
        // A large JPEG: its start is enough unless the frame header lies further in.
        if (auto metadata = parseMetadata(head, file); metadata && metadata->pixelWidth > 0 && metadata->pixelHeight > 0) {
            return metadata;
        }
    }
    if (whole) return parseMetadata(head, file);
    if (head.size() >= sizeof kPngSignature &&
        std::equal(std::begin(kPngSignature), std::end(kPngSignature), head.begin())) {
        if (auto chunks = readPngWithoutImageData(file)) {
            if (auto metadata = parseMetadata(chunks->bytes(), file)) return metadata;
        }
    }
    auto all = readStart(file, kMaximumPhotoBytes);
    if (!all) return std::nullopt;
    return parseMetadata(all->bytes(), file);
}

}  // namespace lumasift::photos
