/*
 * Builds synthetic photo files and asset records for tests, and runs external programs while
 * capturing their output. The JPEG, PNG and HEIC writers all start from the same seeded pixel
 * pattern, so equal sizes and seeds feed equal pixels to the encoders. JPEG and HEIC output can
 * also carry Exif data, filled in by one shared helper from whichever optional fields are set. The
 * time zone guard changes process-wide state and puts it back on destruction, so nested guards
 * must end in reverse order of creation.
 */
#include "PhotoFixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <exiv2/exiv2.hpp>
#include <libheif/heif.h>
#include <png.h>
#include <turbojpeg.h>

// POSIX leaves it to the program to declare this variable; runCommand copies the inherited
// environment from it.
extern char** environ;

namespace lumasift::photos::fixtures {

// Pixels are packed as RGB with no row padding, which the encoders below rely on when they pass a
// row stride of 0. The values depend only on position and seed: pixel (0,0) with seed 1 is 31, 17,
// 11. The mask wraps larger sums, so at x = 40 with seed 0 red is 280 & 255 = 24.
Bytes makeRgb(int width, int height, int seed) {
    Bytes rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            auto* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
            p[0] = static_cast<std::uint8_t>((x * 7 + seed * 31) & 0xff);
            p[1] = static_cast<std::uint8_t>((y * 5 + seed * 17) & 0xff);
            p[2] = static_cast<std::uint8_t>(((x + y) * 3 + seed * 11) & 0xff);
        }
    }
    return rgb;
}

Bytes encodeJpeg(const Bytes& rgb, int width, int height) {
    tjhandle handle = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    int rc = tjCompress2(handle, rgb.data(), width, 0, height, TJPF_RGB, &out, &size, TJSAMP_420, 90, 0);
    Bytes bytes;
    // The output buffer belongs to TurboJPEG, so it is copied out before tjFree. The error is
    // thrown only after both releases, so a failed encode leaks nothing.
    if (rc == 0) bytes.assign(out, out + size);
    tjFree(out);
    tjDestroy(handle);
    if (rc != 0) throw std::runtime_error("jpeg encode failed");
    return bytes;
}

Bytes encodePng(const Bytes& rgb, int width, int height) {
    png_image image;
    // libpng's simplified API needs the struct cleared, with a null opaque pointer, before the
    // version and dimensions are set.
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    image.width = static_cast<png_uint_32>(width);
    image.height = static_cast<png_uint_32>(height);
    image.format = PNG_FORMAT_RGB;
    png_alloc_size_t size = 0;
    // With a null buffer this call only stores the needed byte count in size. The second call does
    // the writing and updates size to what it wrote, hence the final resize.
    if (!png_image_write_to_memory(&image, nullptr, &size, 0, rgb.data(), 0, nullptr))
        throw std::runtime_error("png size");
    Bytes bytes(size);
    if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, rgb.data(), 0, nullptr))
        throw std::runtime_error("png encode");
    bytes.resize(size);
    return bytes;
}

void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // A failed open also ends up here, because writing to a failed stream leaves it failed.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration. A file that
    // cannot be opened gives an empty result, not an exception.
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

namespace {

// Formats an angle as the three Exif rationals for degrees, minutes and hundredths of a second.
// For 48.8584 the remainder is 51.504 minutes, then 30.24 seconds, giving "48/1 51/1 3024/100".
// The sign is dropped here, so the caller must record it in the matching Ref tag.
std::string rationalDegrees(double value) {
    value = std::abs(value);
    int degrees = static_cast<int>(value);
    double minutesFull = (value - degrees) * 60;
    int minutes = static_cast<int>(minutesFull);
    long seconds100 = std::lround((minutesFull - minutes) * 60 * 100);
    return std::to_string(degrees) + "/1 " + std::to_string(minutes) + "/1 " + std::to_string(seconds100) + "/100";
}

// Unset fields add no tag, so an ExifFields with nothing set leaves data empty; both callers test
// for that to skip writing Exif.
void fillExif(Exiv2::ExifData& data, const ExifFields& exif) {
    if (exif.dateTimeOriginal) data["Exif.Photo.DateTimeOriginal"] = *exif.dateTimeOriginal;
    if (exif.offsetTimeOriginal) data["Exif.Photo.OffsetTimeOriginal"] = *exif.offsetTimeOriginal;
    if (exif.offsetTime) data["Exif.Photo.OffsetTime"] = *exif.offsetTime;
    if (exif.orientation) data["Exif.Image.Orientation"] = static_cast<std::uint16_t>(*exif.orientation);
    if (exif.gps) {
        Exiv2::Value::AutoPtr lat = Exiv2::Value::create(Exiv2::unsignedRational);
        lat->read(rationalDegrees(exif.gps->first));
        data.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude"), lat.get());
        data["Exif.GPSInfo.GPSLatitudeRef"] = exif.gps->first < 0 ? "S" : "N";
        Exiv2::Value::AutoPtr lon = Exiv2::Value::create(Exiv2::unsignedRational);
        lon->read(rationalDegrees(exif.gps->second));
        data.add(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude"), lon.get());
        data["Exif.GPSInfo.GPSLongitudeRef"] = exif.gps->second < 0 ? "W" : "E";
    }
    if (exif.altitude) {
        Exiv2::Value::AutoPtr alt = Exiv2::Value::create(Exiv2::unsignedRational);
        // Altitude is kept to a tenth: -12.34 becomes "123/10", and the Ref value 1 marks it as
        // below sea level.
        alt->read(std::to_string(std::lround(std::abs(*exif.altitude) * 10)) + "/10");
        data.add(Exiv2::ExifKey("Exif.GPSInfo.GPSAltitude"), alt.get());
        data["Exif.GPSInfo.GPSAltitudeRef"] = static_cast<std::uint8_t>(*exif.altitude < 0 ? 1 : 0);
    }
}

}  // namespace

void writeJpeg(const fs::path& path, int width, int height, const ExifFields& exif, int seed) {
    writeFile(path, encodeJpeg(makeRgb(width, height, seed), width, height));
    // Exif is added to the finished JPEG in place, so the file must already be on disk. With no
    // fields set, the function returns early and the file stays as encoded.
    auto image = Exiv2::ImageFactory::open(path.string());
    image->readMetadata();
    Exiv2::ExifData data;
    fillExif(data, exif);
    if (data.empty()) return;
    image->setExifData(data);
    image->writeMetadata();
}

void writePng(const fs::path& path, int width, int height, int seed) {
    writeFile(path, encodePng(makeRgb(width, height, seed), width, height));
}

// Returns false when no HEVC encoder is available or when an encoding, metadata or file-writing
// step fails. Each later step runs only while ok holds, and control still reaches the releases at
// the end.
bool writeHeic(const fs::path& path, int width, int height, const ExifFields& exif, int seed, int thumbnailSide) {
    heif_context* context = heif_context_alloc();
    heif_encoder* encoder = nullptr;
    if (heif_context_get_encoder_for_format(context, heif_compression_HEVC, &encoder).code != heif_error_Ok) {
        heif_context_free(context);
        return false;
    }
    heif_encoder_set_lossy_quality(encoder, 80);
    heif_image* image = nullptr;
    heif_image_create(width, height, heif_colorspace_RGB, heif_chroma_interleaved_RGB, &image);
    heif_image_add_plane(image, heif_channel_interleaved, width, height, 8);
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(image, heif_channel_interleaved, &stride);
    Bytes rgb = makeRgb(width, height, seed);
    // Rows are copied one at a time because libheif chooses the stride, which may be wider than
    // width * 3.
    for (int y = 0; y < height; ++y)
        std::memcpy(plane + y * stride, &rgb[static_cast<std::size_t>(y) * width * 3], width * 3);
    heif_image_handle* handle = nullptr;
    bool ok = heif_context_encode_image(context, image, encoder, nullptr, &handle).code == heif_error_Ok;
    // The thumbnail is attached to the main image through handle, so that image has to be encoded
    // first. A thumbnailSide of zero or less adds none.
    if (ok && thumbnailSide > 0) {
        heif_image_handle* thumbnail = nullptr;
        ok = heif_context_encode_thumbnail(context, image, handle, encoder, nullptr, thumbnailSide, &thumbnail).code ==
             heif_error_Ok;
        if (thumbnail) heif_image_handle_release(thumbnail);
    }
    if (ok) {
        Exiv2::ExifData data;
        fillExif(data, exif);
        if (!data.empty()) {
            Exiv2::Blob blob;
            Exiv2::ExifParser::encode(blob, Exiv2::littleEndian, data);
            ok = heif_context_add_exif_metadata(context, handle, blob.data(), static_cast<int>(blob.size())).code ==
                 heif_error_Ok;
        }
    }
    if (ok) ok = heif_context_write_to_file(context, path.c_str()).code == heif_error_Ok;
    if (handle) heif_image_handle_release(handle);
    heif_image_release(image);
    heif_encoder_release(encoder);
    heif_context_free(context);
    return ok;
}

// Runs program to its end and returns its output, error text and status. The program is used as a
// path, with no PATH search, and also becomes argv[0]. Failure to create the pipes or to spawn
// throws; a non-zero exit is reported in the status.
CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment) {
    int outPipe[2];
    int errPipe[2];
    // Close-on-exec keeps the original pipe descriptors out of the child. The copies that dup2
    // makes as 1 and 2 do not inherit the flag, so those stay open there.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
    std::vector<std::string> argStrings{program};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // These pointers refer into argStrings, which must not change until the spawn is done. The
    // same holds for envp and envStrings.
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    // An entry given here replaces the inherited one of its name (the first of a name is the one read).
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (std::none_of(environment.begin(), environment.end(),
                         [&](const std::string& given) { return nameOf(given) == nameOf(entry); })) {
            envStrings.push_back(entry);
        }
    }
    envStrings.insert(envStrings.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    // The parent's write ends must be closed too, or the reads below would never see end of file.
    posix_spawn_file_actions_destroy(&actions);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    CommandResult result;
    if (rc != 0) {
        ::close(outPipe[0]);
        ::close(errPipe[0]);
        throw std::runtime_error("spawn failed");
    }
    // Both pipes are watched together because a child blocked on a full error pipe would never
    // finish its standard output, and the reverse.
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        // A minute without activity, or a poll error, ends the reading and keeps what was
        // collected so far.
        if (::poll(fds, 2, 60000) <= 0) break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll ignores negative descriptors, so a finished pipe drops out while the other
                // is still read. The cleanup loop below skips it for the same reason.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    for (auto& f : fds) {
        if (f.fd >= 0) ::close(f.fd);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Death by signal is reported the way shells do it: signal 9 gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

ScopedTimeZone::ScopedTimeZone(const char* tz) {
    // The old value is saved before setenv, which may invalidate the pointer from getenv. If TZ
    // was not set, previous_ stays empty and the destructor unsets the variable instead of leaving
    // it blank.
    if (const char* current = std::getenv("TZ")) previous_ = current;
    ::setenv("TZ", tz, 1);
    ::tzset();
}

ScopedTimeZone::~ScopedTimeZone() {
    if (previous_) ::setenv("TZ", previous_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
}

// Makes an asset with one resource holding the given bytes; the 40 by 30 size is fixed and not
// read from them. The modification date is one past the creation date, so 500 gives 501. Without a
// creation date that field stays empty and the modification date is 1001.
NewAsset photoAsset(std::optional<double> created, std::string bytes) {
    NewAsset asset;
    asset.pixelWidth = 40;
    asset.pixelHeight = 30;
    asset.creationDate = created;
    asset.modificationDate = created.value_or(1000.0) + 1;
    NewResource resource;
    resource.bytes = Bytes(bytes.begin(), bytes.end());
    resource.originalFilename = "IMG.JPG";
    asset.resources.push_back(std::move(resource));
    return asset;
}

}  // namespace lumasift::photos::fixtures

// The HEVC encoder that makes HEIC fixtures keeps one allocation for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:libx265.so\n"; }
