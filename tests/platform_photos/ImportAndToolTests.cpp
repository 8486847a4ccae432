// Making libraries: importing photos with their metadata, the sample library, the control tool and
// the scripting helper.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstring>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "PhotoFixtures.h"
#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"
#include "platform/photos/LibraryDatabase.h"
#include "tests/support/FailureOf.h"

namespace lumasift::photos {
namespace {

using namespace fixtures;
using lumasift::testing::failureOf;
using namespace ::testing;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Checks how photo libraries are made and read back. Fixtures write small pictures with chosen
// metadata into a temporary folder, a LibraryEditor or a separate program imports them, and the
// results are compared with values worked out by hand. The import tests work inside this process;
// the tool and script tests start programs with runCommand and judge their exit status and output.
// The two sides meet only in the library folder on disk, so what one writes is read back through
// the other. Import tests that compare capture times pin the local time zone with ScopedTimeZone,
// since a time without an offset depends on it.
constexpr const char* kScript =
    "function run() {\n"
    "  const items = Application(\"Photos\").mediaItems;\n"
    "  return JSON.stringify({ids: items.id(), names: items.name(), keywords: items.keywords()});\n"
    "}";

// The text goes into the EXIF field as given, in the form "YYYY:MM:DD HH:MM:SS" with colons in the
// date. No offset is set, so the instant read back depends on the local time zone unless the
// caller fills in an offset field afterwards.
ExifFields dated(const char* when) {
    ExifFields exif;
    exif.dateTimeOriginal = when;
    return exif;
}

// Hashes the whole content, so two files have equal digests when their bytes agree, whatever their
// names or times. The tests use it to tell a true copy from a picture that was encoded again.
std::string digestOf(const fs::path& file) { return sha256Hex(readFile(file)); }

// Keeps the nine permission bits and drops the file type bits, so a folder with mode 040700
// compares equal to 0700.
unsigned modeOf(const fs::path& path) {
    // Zeroed first, so a path that cannot be examined gives mode 0 and fails the comparison with
    // 0700 instead of yielding leftover memory.
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_mode & 0777;
}

// Compares the last path component only, so a photo in a subfolder is found too and the first of
// two equal names wins. The pointer leads into the report's own vector: the report must outlive it
// and stay unchanged. Null means no such photo was imported, which callers assert before they use
// the pointer.
const ImportedPhoto* importedByName(const ImportReport& report, const std::string& name) {
    for (const auto& photo : report.imported) {
        if (photo.file.filename() == name) return &photo;
    }
    return nullptr;
}

TEST(ImportTest, ReadsTypeSizeDateLocationAndOrientationAndSkipsWhatItCannotRead) {
    // Times without an offset are read in the local time zone: here UTC.
    ScopedTimeZone utc("UTC0");
    TempFolder temp;
    auto photos = temp / "Photos";
    fs::create_directories(photos / "nested");
    // Fills each field the import should carry over. Orientation 6 is a quarter turn, and the
    // negative longitude lies west of Greenwich, which EXIF expresses with a separate reference
    // letter because its coordinates are unsigned.
    ExifFields full;
    full.dateTimeOriginal = "2021:05:04 12:34:56";
    full.offsetTimeOriginal = "+02:00";
    full.orientation = 6;
    full.gps = std::pair{48.8584, -2.2945};
    full.altitude = 35.5;
    writeJpeg(photos / "a.jpg", 64, 48, full);
    // Covers two things at once: a photo in a subfolder, and an extension in capitals. If either
    // were passed over, the count of imported photos below would fall short by one.
    writeJpeg(photos / "nested" / "b.JPG", 32, 16, dated("2020:01:02 03:04:05"));
    writePng(photos / "c.png", 20, 10);
    // Half a second is exact in a double, so the imported date can be compared with EXPECT_EQ. It
    // also shows that the fraction of the file time survives the import.
    const double pngTime = 1500000000.5;
    // The first entry is the access time, the second the modification time. The latter is what the
    // import falls back on, as c.png carries no capture date.
    timespec times[2] = {{1500000000, 500000000}, {1500000000, 500000000}};
    ::utimensat(AT_FDCWD, (photos / "c.png").c_str(), times, 0);
    // Not a multiple of the codec's block size: the coded size differs from the shown one.
    bool heic = writeHeic(photos / "d.heic", 64, 40, dated("2019:07:08 09:10:11"));
    // Begins with the bytes of a real JPEG, so it lands among the skipped files only if the import
    // looks further than the signature.
    writeFile(photos / "broken.jpg", asBytes("\xff\xd8\xff\xe0 not really a jpeg"));
    writeFile(photos / "notes.txt", asBytes("hello"));
    writeFile(photos / "empty.jpg", ByteView());
    // Taken before the import, so that it can serve twice: to prove the library's copy has the
    // same bytes, and to prove the source was not rewritten.
    auto before = digestOf(photos / "a.jpg");

    auto editor = LibraryEditor::create(temp / "Library");
    auto report = editor.importFolder(photos);
    // a.jpg, nested/b.JPG and c.png make three; d.heic is the fourth when writeHeic reported that
    // it wrote one. The test therefore still holds where no HEIC picture can be made.
    EXPECT_EQ(report.imported.size(), heic ? 4u : 3u);
    std::vector<std::string> skipped;
    for (const auto& s : report.skipped) skipped.push_back(s.file.filename().string());
    EXPECT_THAT(skipped, UnorderedElementsAre("broken.jpg", "notes.txt", "empty.jpg"));

    auto* a = importedByName(report, "a.jpg");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->uniformTypeIdentifier, "public.jpeg");
    EXPECT_EQ(a->orientation, 6);
    EXPECT_EQ(a->pixelWidth, 48) << "a quarter turn swaps the stated size";
    EXPECT_EQ(a->pixelHeight, 64);
    // Reads the same file without a library. It shows the two sizes side by side: the header keeps
    // the stored 64x48, while the imported photo above states 48x64 after the turn.
    auto header = readPhotoMetadata(photos / "a.jpg");
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->headerPixelWidth, 64) << "the header size is the stored one";
    EXPECT_EQ(header->headerPixelHeight, 48);
    EXPECT_FALSE(readPhotoMetadata(photos / "notes.txt").has_value());
    EXPECT_TRUE(a->captureDateFromMetadata);
    // 1620131696 is 2021-05-04 12:34:56 in UTC. The photo's clock ran two hours ahead of UTC, so
    // the instant is 7200 seconds earlier, at 10:34:56 UTC.
    EXPECT_EQ(a->captureDate, 1620131696.0 - 7200) << "12:34:56 at +02:00";
    ASSERT_TRUE(a->location.has_value());
    // EXIF holds degrees, minutes and seconds as fractions, so coordinates come back rounded and
    // are compared within a tolerance of 0.0001 degrees.
    EXPECT_NEAR(a->location->latitude, 48.8584, 1e-4);
    EXPECT_NEAR(a->location->longitude, -2.2945, 1e-4);
    EXPECT_NEAR(a->location->altitude, 35.5, 1e-6);

    auto* c = importedByName(report, "c.png");
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->uniformTypeIdentifier, "public.png");
    EXPECT_EQ(c->pixelWidth, 20);
    EXPECT_FALSE(c->captureDateFromMetadata);
    EXPECT_EQ(c->captureDate, pngTime) << "without a capture date, the file's modification time";

    if (heic) {
        auto* d = importedByName(report, "d.heic");
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->uniformTypeIdentifier, "public.heic");
        EXPECT_EQ(d->pixelWidth, 64);
        EXPECT_EQ(d->pixelHeight, 40);
        // 1562577011 is 2019-07-08 09:10:11 in UTC, the zone pinned at the top of the test.
        EXPECT_EQ(d->captureDate, 1562577011.0);
    }

    // The asset carries the metadata; its original is a copy with the same bytes; the source is untouched.
    auto asset = editor.asset(a->localIdentifier);
    EXPECT_EQ(asset.creationDate, a->captureDate);
    EXPECT_TRUE(asset.modificationDate.has_value());
    EXPECT_EQ(digestOf(editor.resourceFile(a->localIdentifier, 0)), before);
    // Equal bytes alone would also hold if the library pointed back at the source, so the copy
    // must lie in another folder as well.
    EXPECT_NE(editor.resourceFile(a->localIdentifier, 0).parent_path(), photos);
    EXPECT_EQ(digestOf(photos / "a.jpg"), before);
    // Both folders hold private pictures, so they must be open to their owner only. The exact
    // comparison also fails if a group or other bit is set.
    EXPECT_EQ(modeOf(temp / "Library"), 0700u);
    EXPECT_EQ(modeOf(temp / "Library" / "originals"), 0700u);
}

TEST(ImportTest, ACaptureTimeWithoutAnOffsetIsLocalTimeAndAnOffsetThePhotoGivesIsKept) {
    // Two zones as POSIX rules, so no time zone database is needed: one seven hours east of UTC without
    // daylight saving time, and one five hours west with it (-4 from the second Sunday of March, 2 AM,
    // to the first Sunday of November).
    constexpr const char* kEast7 = "<+07>-7";
    // In a POSIX rule the number is what must be added to local time to get UTC, so its sign is
    // the reverse of the usual notation: EST5 is UTC-5, and the <+07>-7 above is UTC+7.
    constexpr const char* kNewYork = "EST5EDT,M3.2.0,M11.1.0";
    // Midnight UTC of the days used, counted by hand from 2024-01-01T00:00:00Z = 1704067200.
    constexpr double kJan15 = 1704067200.0 + 14 * 86400;  // 2024-01-15
    // January has 31 days and February 2024 has 29, which makes 60; nine more days lead from March
    // 1 to March 10, hence 69.
    constexpr double kMar10 = 1704067200.0 + 69 * 86400;  // 2024-03-10, the day daylight saving time starts
    // 31 + 29 + 31 + 30 + 31 = 152 days lie between January 1 and June 1 of the leap year 2024.
    constexpr double kJun1 = 1704067200.0 + 152 * 86400;  // 2024-06-01
    // One photo and the zone it is read in. The two optional offsets are the texts put into the
    // photo; expected is the instant in seconds since 1970 in UTC, and utcOffset counts seconds
    // east of UTC. fromPhoto tells whether that offset came out of the photo or out of the zone.
    struct Case {
        const char* zone;
        const char* date;
        std::optional<std::string> offsetTimeOriginal;
        std::optional<std::string> offsetTime;
        double expected;
        int utcOffset;
        bool fromPhoto;
    };
    // Each expected instant is midnight UTC of the day plus the clock time minus the offset. At
    // 10:00 in UTC+7 that gives 3 hours; at 10:00 in UTC-4 it gives 14. At 23:30 with -09:30 it
    // gives 33 hours, which is 09:00 UTC on the following day. Where a photo has both offsets, the
    // one that belongs to the original time wins.
    const std::vector<Case> cases = {
        {kEast7, "2024:06:01 10:00:00", {}, {}, kJun1 + 3 * 3600, 7 * 3600, false},
        {kEast7, "2024:01:15 10:00:00", {}, {}, kJan15 + 3 * 3600, 7 * 3600, false},
        {kNewYork, "2024:06:01 10:00:00", {}, {}, kJun1 + 14 * 3600, -4 * 3600, false},
        {kNewYork, "2024:01:15 10:00:00", {}, {}, kJan15 + 15 * 3600, -5 * 3600, false},
        // Either side of the change: two hours apart on the clock, one hour apart in time.
        {kNewYork, "2024:03:10 01:30:00", {}, {}, kMar10 + 6 * 3600 + 1800, -5 * 3600, false},
        {kNewYork, "2024:03:10 03:30:00", {}, {}, kMar10 + 7 * 3600 + 1800, -4 * 3600, false},
        // An offset the photo gives is kept whatever the local zone.
        {kEast7, "2024:06:01 10:00:00", "+02:00", {}, kJun1 + 8 * 3600, 2 * 3600, true},
        {kNewYork, "2024:06:01 10:00:00", "+02:00", {}, kJun1 + 8 * 3600, 2 * 3600, true},
        {kNewYork, "2024:01:15 23:30:00", "-09:30", {}, kJan15 + 33 * 3600, -(9 * 3600 + 1800), true},
        // Only OffsetTime, the offset of the photo's last change: the camera's zone all the same.
        {kEast7, "2024:06:01 10:00:00", {}, "-03:30", kJun1 + 13 * 3600 + 1800, -(3 * 3600 + 1800), true},
        {kEast7, "2024:06:01 10:00:00", "+01:00", "-03:30", kJun1 + 9 * 3600, 3600, true},
        // Blanks for an unknown offset: local time.
        {kNewYork, "2024:06:01 10:00:00", "   :  ", {}, kJun1 + 14 * 3600, -4 * 3600, false},
    };
    TempFolder temp;
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zone) + " " + c.date + " " + c.offsetTimeOriginal.value_or("-") + " " +
                     c.offsetTime.value_or("-"));
        ExifFields exif = dated(c.date);
        exif.offsetTimeOriginal = c.offsetTimeOriginal;
        exif.offsetTime = c.offsetTime;
        // The running number gives each case a file of its own, so a failed write cannot be hidden
        // by the photo of the case before.
        const fs::path file = temp / ("photo" + std::to_string(index++) + ".jpg");
        writeJpeg(file, 8, 8, exif);
        // Set after the file is written and in force for the read that follows, because it is the
        // reading that turns clock time into an instant.
        ScopedTimeZone zone(c.zone);
        auto read = readPhotoMetadata(file);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->captureDate, c.expected);
        EXPECT_EQ(read->captureUtcOffset, c.utcOffset);
        EXPECT_EQ(read->captureOffsetFromPhoto, c.fromPhoto);
    }

    // The asset stores the instant: the same photo imported under two zones lies seven hours apart.
    writeJpeg(temp / "local.jpg", 8, 8, dated("2024:06:01 10:00:00"));
    auto editor = LibraryEditor::create(temp / "Library");
    // Optional like the asset's own date: an asset without a date makes the comparisons below fail
    // instead of passing as zero.
    std::optional<double> east;
    std::optional<double> utc;
    {
        // The zone counts at the moment of import. The file is the same for both blocks, and
        // importing it a second time adds another asset, so each block reads back the asset it has
        // just made.
        ScopedTimeZone zone(kEast7);
        east = editor.asset(editor.importPhoto(temp / "local.jpg").localIdentifier).creationDate;
    }
    {
        ScopedTimeZone zone("UTC0");
        utc = editor.asset(editor.importPhoto(temp / "local.jpg").localIdentifier).creationDate;
    }
    EXPECT_EQ(east, kJun1 + 3 * 3600);
    // 10:00 in UTC is 10 hours after midnight, against 3 hours for the eastern zone: the seven
    // hours between the two zones.
    EXPECT_EQ(utc, kJun1 + 10 * 3600);
}

// RGB noise, which no encoder compresses: a photo of many megabytes from a small picture.
Bytes incompressibleRgb(int width, int height, std::uint32_t seed) {
    // Three bytes to a pixel. The cast comes first so that the whole product is computed in size_t
    // and cannot overflow int for a large picture.
    Bytes noise(static_cast<std::size_t>(width) * height * 3);
    for (auto& b : noise) {
        // Unsigned arithmetic wraps at 32 bits by definition, so a given seed yields the same
        // picture on every run and platform.
        seed = seed * 1664525u + 1013904223u;
        // The top byte is taken because the low bits of such a generator repeat after short
        // periods, and a compressor could find that pattern.
        b = static_cast<std::uint8_t>(seed >> 24);
    }
    return noise;
}

TEST(ImportTest, LargeJpegsAreReadFromTheirStartOrWholeWhenTheFrameHeaderLiesFurtherIn) {
    ScopedTimeZone utc("UTC0");
    TempFolder temp;
    // Noise does not compress: a JPEG well over the first megabyte.
    const int width = 1400, height = 1000;
    // 1400 x 1000 x 3 is 4.2 million bytes of noise, enough for the encoded file to pass 1 MiB.
    // The assertion on the file size below makes sure of it, so the test cannot quietly shrink to
    // a small file.
    const Bytes noise = incompressibleRgb(width, height, 12345);
    writeFile(temp / "big.jpg", encodeJpeg(noise, width, height));
    ASSERT_GT(fs::file_size(temp / "big.jpg"), 1u << 20);
    auto big = readPhotoMetadata(temp / "big.jpg");
    ASSERT_TRUE(big.has_value());
    EXPECT_EQ(big->pixelWidth, width);
    EXPECT_EQ(big->pixelHeight, height);

    // 18 application segments of 64 KiB after the EXIF segment push the frame header past 1 MiB.
    writeJpeg(temp / "small.jpg", 30, 20, dated("2020:01:02 03:04:05"));
    Bytes bytes = readFile(temp / "small.jpg");
    // Past the application segments (JFIF, EXIF), before the tables and the frame header.
    std::size_t afterExif = 2;
    // Markers 0xE0 to 0xEF are application segments, which the mask 0xF0 catches in one
    // comparison. The bound of four bytes covers the marker and the length read in the body.
    while (afterExif + 4 <= bytes.size() && bytes[afterExif] == 0xFF && (bytes[afterExif + 1] & 0xF0) == 0xE0) {
        // The length is big-endian and counts its own two bytes but not the marker's two. A
        // segment with length 16 thus takes up 18 bytes, and the sum lands on the next marker.
        afterExif += 2 + ((std::size_t(bytes[afterExif + 2]) << 8) | bytes[afterExif + 3]);
    }
    // The offset started at 2, after the start-of-image marker. If it has not moved, no segment
    // was found and the padding would go in ahead of the EXIF data.
    ASSERT_GT(afterExif, 2u);
    Bytes padding;
    // Each segment has length 0xFFFF, the largest there is. With its marker that makes 65537
    // bytes, and 18 of them make 1179666, beyond the 1048576 of 1 MiB.
    for (int i = 0; i < 18; ++i) {
        padding.insert(padding.end(), {0xFF, 0xEF, 0xFF, 0xFF});
        // Two fewer than the stated length, because that length includes the two length bytes
        // already written.
        padding.insert(padding.end(), 0xFFFF - 2, static_cast<std::uint8_t>('p'));
    }
    // Inserted after the EXIF segment, so the date stays near the start of the file while the size
    // lies past the first megabyte. A reader has to bring both together.
    bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(afterExif), padding.begin(), padding.end());
    writeFile(temp / "padded.jpg", bytes);
    auto padded = readPhotoMetadata(temp / "padded.jpg");
    ASSERT_TRUE(padded.has_value());
    EXPECT_EQ(padded->pixelWidth, 30);
    EXPECT_EQ(padded->pixelHeight, 20);
    // 1577934245 is 2020-01-02 03:04:05 in UTC.
    EXPECT_EQ(padded->captureDate, 1577934245.0);
}

// A PNG chunk of the type with its length and CRC (the standard's CRC-32, computed bit by bit).
Bytes pngChunk(const char* type, ByteView data) {
    // Laid out as PNG requires: four bytes of length, four of type, the data, four of checksum.
    // The length counts the data alone, so an empty chunk states 0 and takes up 12 bytes.
    Bytes chunk;
    const auto length = static_cast<std::uint32_t>(data.size());
    // Most significant byte first, which is the byte order PNG uses for its numbers. The cast
    // drops the higher bits left after the shift.
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(length >> shift));
    chunk.insert(chunk.end(), type, type + 4);
    chunk.insert(chunk.end(), data.begin(), data.end());
    std::uint32_t crc = 0xFFFFFFFFu;
    // Starts at 4 because the checksum covers the type and the data but not the length.
    for (std::size_t i = 4; i < chunk.size(); ++i) {
        crc ^= chunk[i];
        // Subtracting the low bit from zero gives a mask of all ones when the bit is set and of
        // zeros when it is not, so the polynomial is applied without a branch. It is the
        // bit-reversed form, which goes with shifting to the right.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    for (int shift = 24; shift >= 0; shift -= 8) chunk.push_back(static_cast<std::uint8_t>(crc >> shift));
    return chunk;
}

TEST(ImportTest, LargePngsAreReadWithoutTheirImageDataAndKeepTheMetadataThatFollowsIt) {
    ScopedTimeZone utc("UTC0");
    TempFolder temp;
    const int width = 700, height = 500;
    const Bytes noise = incompressibleRgb(width, height, 777);
    const Bytes plain = encodePng(noise, width, height);
    // 700 x 500 x 3 is 1050000 bytes of noise. The check makes sure the encoded picture stays
    // above 512 KiB, so that image data really lies between the header and the chunk placed after
    // it.
    ASSERT_GT(plain.size(), 512u << 10);
    // The EXIF block of a dated JPEG, as an eXIf chunk placed after the image data, before the end chunk.
    writeJpeg(temp / "dated.jpg", 8, 8, dated("2021:03:04 05:06:07"));
    const Bytes jpeg = readFile(temp / "dated.jpg");
    Bytes exif;
    // Walks the segments from the first one after the start-of-image marker. Ten bytes must
    // remain, since the body reads the marker, the length and the six bytes of the EXIF signature.
    for (std::size_t at = 2; at + 10 <= jpeg.size() && jpeg[at] == 0xFF;) {
        const std::size_t length = (std::size_t(jpeg[at + 2]) << 8) | jpeg[at + 3];
        if (jpeg[at + 1] == 0xE1 && std::memcmp(&jpeg[at + 4], "Exif\0\0", 6) == 0) {
            // The ten bytes left out are the marker, the length and the signature "Exif" with its
            // two zero bytes. A PNG eXIf chunk holds the block without that signature, starting at
            // its byte-order mark.
            exif.assign(jpeg.begin() + static_cast<std::ptrdiff_t>(at + 10),
                        jpeg.begin() + static_cast<std::ptrdiff_t>(at + 2 + length));
            break;
        }
        at += 2 + length;
    }
    ASSERT_FALSE(exif.empty());
    // The end chunk has no data, so it is 12 bytes long: length, type and checksum. It must remain
    // last, which is why the new chunk goes in front of it.
    Bytes tagged(plain.begin(), plain.end() - 12);  // all but the end chunk
    const Bytes exifChunk = pngChunk("eXIf", exif);
    tagged.insert(tagged.end(), exifChunk.begin(), exifChunk.end());
    tagged.insert(tagged.end(), plain.end() - 12, plain.end());
    writeFile(temp / "tagged.png", tagged);

    auto read = readPhotoMetadata(temp / "tagged.png");
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->uniformTypeIdentifier, "public.png");
    EXPECT_EQ(read->pixelWidth, width);
    EXPECT_EQ(read->pixelHeight, height);
    // 1614834367 is 2021-03-04 05:06:07 in UTC. It can only come from the chunk behind the image
    // data, as the plain PNG was made without a date.
    EXPECT_EQ(read->captureDate, 1614834367.0);

    // Damaged files read as a whole PNG reads: a file cut inside its image data, and a chunk that claims
    // more than the file holds, are not photos; a file whose end chunk lacks its CRC still is.
    struct Damage {
        const char* name;
        Bytes bytes;
        bool readable;
    };
    Bytes overlong = tagged;
    // The signature takes 8 bytes and the header chunk 25, so byte 33 is the top byte of the next
    // chunk's length. With 0x7F there the length exceeds two billion.
    overlong[33] = 0x7F;  // the first chunk after the header: its length now runs past the end
    const std::vector<Damage> damaged = {
        {"cut.png", Bytes(tagged.begin(), tagged.begin() + static_cast<std::ptrdiff_t>(tagged.size() / 2)), false},
        {"overlong.png", overlong, false},
        {"endless.png", Bytes(tagged.begin(), tagged.end() - 4), true},
    };
    // For the file that is still a photo the date is checked as well: losing the last four bytes
    // must not cost the metadata that stands before them.
    for (const auto& [name, bytes, readable] : damaged) {
        writeFile(temp / name, bytes);
        auto damagedRead = readPhotoMetadata(temp / name);
        EXPECT_EQ(damagedRead.has_value(), readable) << name;
        if (damagedRead) {
            EXPECT_EQ(damagedRead->captureDate, 1614834367.0) << name;
        }
    }
}

// With copy set to false the library records the absolute path of the source instead of making a
// copy. That file still belongs to the user, so deleting the asset must leave it where it is.
TEST(ImportTest, ReferencedOriginalsStayInPlaceAndAreNeverRemoved) {
    TempFolder temp;
    writeJpeg(temp / "a.jpg", 16, 16);
    auto editor = LibraryEditor::create(temp / "Library");
    auto photo = editor.importPhoto(temp / "a.jpg", ImportOptions{.copy = false});
    EXPECT_EQ(editor.resourceFile(photo.localIdentifier, 0), fs::absolute(temp / "a.jpg"));
    editor.deleteAsset(photo.localIdentifier);
    EXPECT_TRUE(fs::exists(temp / "a.jpg"));
}

// The source folder contains the library, so the walk comes across the library's own originals.
// The first import puts a copy there; the second must find a.jpg alone. It does take a.jpg again,
// as importing a file twice is allowed, and it does not list the library's files as skipped
// either.
TEST(ImportTest, ALibraryInsideTheSourceFolderIsNotImportedIntoItself) {
    TempFolder temp;
    writeJpeg(temp / "a.jpg", 16, 16);
    auto editor = LibraryEditor::create(temp / "Library");
    auto first = editor.importFolder(temp.path());
    ASSERT_EQ(first.imported.size(), 1u);
    auto second = editor.importFolder(temp.path());
    EXPECT_EQ(second.imported.size(), 1u) << "the copy in the library's originals is not imported again";
    EXPECT_TRUE(second.skipped.empty());
}

// The faulty asset comes last on purpose: the two before it are valid, so a batch added one by one
// would leave them behind. Neither rows nor files may remain, and the same editor must accept a
// good batch afterwards.
TEST(ImportTest, ABatchOfAssetsIsAddedWhollyOrNotAtAllAndLeavesNoFilesWhenRefused) {
    TempFolder temp;
    auto editor = LibraryEditor::create(temp / "Library");
    NewAsset broken = photoAsset(3);
    broken.resources[0].bytes.reset();  // neither bytes nor a file
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] {
                  editor.addAssets({photoAsset(1), photoAsset(2), broken});
              }),
              PhotoLibraryError::invalid);
    EXPECT_TRUE(editor.assetIdentifiers().empty());
    EXPECT_TRUE(fs::is_empty(temp / "Library" / "originals"));
    auto ids = editor.addAssets({photoAsset(1, "a"), photoAsset(2, "b")});
    // The identifiers come back in the order the assets were given, and the library lists them in
    // that order too. The next check relies on it when it takes ids[1] for the asset with content
    // "b".
    EXPECT_EQ(editor.assetIdentifiers(), ids);
    EXPECT_EQ(readFile(editor.resourceFile(ids[1], 0)), Bytes({'b'}));
}

TEST(ImportTest, ClearErrorsForAMissingFolderAndAnExistingLibrary) {
    TempFolder temp;
    auto editor = LibraryEditor::create(temp / "Library");
    // Written out as try and catch instead of failureOf where the caught error itself is examined.
    // FAIL ends the test, so a call that throws nothing cannot pass.
    try {
        editor.importFolder(temp / "missing");
        FAIL() << "expected notFound";
    } catch (const Failure<PhotoLibraryError>& error) {
        EXPECT_EQ(error.code(), PhotoLibraryError::notFound);
    }
    try {
        LibraryEditor::create(temp / "Library");
        FAIL() << "expected alreadyExists";
    } catch (const Failure<PhotoLibraryError>& error) {
        EXPECT_EQ(error.code(), PhotoLibraryError::alreadyExists);
        EXPECT_THAT(error.detail(), HasSubstr("already exists"));
    }
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] { LibraryEditor::open(temp / "missing"); }), PhotoLibraryError::notFound);
    // A plain file at the path counts as taken just as a library does, so create refuses it
    // instead of writing over it.
    writeFile(temp / "Other", asBytes("x"));
    EXPECT_EQ(failureOf<PhotoLibraryError>([&] { LibraryEditor::create(temp / "Other"); }),
              PhotoLibraryError::alreadyExists);
}

// Compares each derived picture with the one it was made from. Exact copies and hidden ones must
// have equal bytes. Near duplicates must differ in bytes and lie at most 180 seconds from their
// base, or more than 180 seconds in the role meant to fall outside the window.
TEST(SampleLibraryTest, HasExactCopiesWithEqualBytesAndNearDuplicatesInsideAndOutsideTheWindow) {
    TempFolder temp;
    auto made = makeSampleLibrary(temp / "Sample");
    auto editor = LibraryEditor::open(temp / "Sample");
    auto library = PhotoLibrary::open(temp / "Sample");
    ASSERT_EQ(library->authorizationStatus(), AuthorizationStatus::authorized);

    // Holds pointers into made, which must therefore stay unchanged while the map is in use.
    std::map<std::string, const SampleAsset*> byName;
    for (const auto& asset : made) byName[asset.fileName] = &asset;
    std::map<std::string, int> roles;
    for (const auto& asset : made) {
        // Counted before the jump below, so pictures that belong to no group are included in the
        // totals.
        ++roles[asset.role];
        if (asset.groupOf.empty()) continue;
        // Throws if a group names a file that is not in the sample, so a wrong name fails the test
        // instead of being passed over.
        const auto& base = *byName.at(asset.groupOf);
        auto mine = editor.asset(asset.localIdentifier);
        auto theirs = editor.asset(base.localIdentifier);
        double gap = std::abs(*mine.creationDate - *theirs.creationDate);
        bool same = digestOf(editor.resourceFile(asset.localIdentifier, 0)) ==
                    digestOf(editor.resourceFile(base.localIdentifier, 0));
        SCOPED_TRACE(asset.fileName);
        if (asset.role == "exact-copy" || asset.role == "hidden") {
            EXPECT_TRUE(same);
        }
        if (asset.role == "near-duplicate") {
            EXPECT_FALSE(same);
            EXPECT_LE(gap, 180);
        }
        if (asset.role == "near-outside-window") {
            EXPECT_FALSE(same);
            EXPECT_GT(gap, 180);
        }
    }
    EXPECT_GE(roles["exact-copy"], 2);
    EXPECT_GE(roles["near-duplicate"], 1);
    EXPECT_GE(roles["near-outside-window"], 1);
    // An authorized fetch with default options leaves hidden assets out, so the number expected is
    // that of all the pictures made less the hidden ones.
    EXPECT_EQ(library->fetchAssets(std::nullopt).count(), made.size() - roles["hidden"]);

    auto scaled = makeSampleLibrary(temp / "Scaled", SampleOptions{.count = 40});
    EXPECT_EQ(scaled.size(), 40u);
}

// ---- The control tool ----

class ToolTest : public ::testing::Test {
protected:
    CommandResult tool(std::vector<std::string> args, const std::vector<std::string>& environment = {}) {
        // The option goes in front of the subcommand. args was taken by value, so the caller's
        // list is not changed.
        args.insert(args.begin(), {"--library", (temp / "Library").string()});
        return runCommand(LUMASIFT_LIBRARY_TOOL, args, environment);
    }
    TempFolder temp;
};

TEST_F(ToolTest, CreateImportsAFolderAndReportsWhatItDidAndWhatItSkipped) {
    fs::create_directories(temp / "Photos");
    writeJpeg(temp / "Photos" / "a.jpg", 16, 16, dated("2021:05:04 12:34:56"));
    writePng(temp / "Photos" / "b.png", 8, 8);
    writeFile(temp / "Photos" / "c.jpg", asBytes("garbage"));
    ExifFields withOffset = dated("2021:05:04 12:34:56");
    withOffset.offsetTimeOriginal = "-03:00";
    writeJpeg(temp / "Photos" / "e.jpg", 16, 16, withOffset);
    // The zone is handed to the child process through its environment, so the time zone of the
    // test itself plays no part.
    auto result = tool({"create", (temp / "Photos").string()}, {"TZ=<+07>-7"});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_THAT(result.out, HasSubstr("3 photo(s) imported, 1 skipped"));
    // A time without an offset is the importer's local time; one with an offset keeps it.
    EXPECT_THAT(result.out, HasSubstr("taken 2021-05-04T12:34:56+07:00 local time)"));
    EXPECT_THAT(result.out, HasSubstr("taken 2021-05-04T12:34:56-03:00)"));
    EXPECT_THAT(result.out, HasSubstr("capture times without a time zone were read as local time in <+07>-7\n"));
    EXPECT_THAT(result.out, HasSubstr("skipped " + (temp / "Photos" / "c.jpg").string()));

    // The list names every photo by its file; the instants stored are 12:34:56 at +07:00 and at -03:00.
    const auto ids = LibraryEditor::open(temp / "Library").assetIdentifiers();
    ASSERT_EQ(ids.size(), 3u);
    auto listed = tool({"list"});
    EXPECT_EQ(listed.status, 0) << listed.err;
    // 12:34:56 at +07:00 is 05:34:56 UTC, and for e.jpg the same clock time at -03:00 is 15:34:56
    // UTC. The time of b.png is its file's time, which changes with each run, so its line is
    // checked in two parts around the date.
    EXPECT_THAT(listed.out, HasSubstr(ids[0] + "  2021-05-04T05:34:56Z  16x16  a.jpg\n"));
    EXPECT_THAT(listed.out, HasSubstr(ids[1] + "  "));
    EXPECT_THAT(listed.out, HasSubstr("  8x8  b.png\n"));
    EXPECT_THAT(listed.out, HasSubstr(ids[2] + "  2021-05-04T15:34:56Z  16x16  e.jpg\n"));

    writeJpeg(temp / "d.jpg", 8, 8);
    // Mixes a file, a folder and a path that does not exist. d.jpg and the three photos of the
    // folder make 4 imported; c.jpg and missing.jpg make 2 skipped. Skipped paths do not make the
    // command fail, and with the 3 from before the library holds 7.
    auto added = tool({"add", (temp / "d.jpg").string(), (temp / "Photos").string(), (temp / "missing.jpg").string()});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_THAT(added.out, HasSubstr("4 photo(s) imported, 2 skipped"));
    EXPECT_EQ(LibraryEditor::open(temp / "Library").assetIdentifiers().size(), 7u);

    auto again = tool({"create", (temp / "Photos").string()});
    EXPECT_EQ(again.status, 1);
    EXPECT_THAT(again.err, HasSubstr("a photo library already exists"));

    // Calls the program directly because tool() is tied to the first library's path. The source
    // folder has to be checked before the library is made, or an empty library would be left
    // behind.
    auto missing =
        runCommand(LUMASIFT_LIBRARY_TOOL, {"--library", (temp / "Second").string(), "create", (temp / "nope").string()});
    EXPECT_EQ(missing.status, 1);
    EXPECT_THAT(missing.err, HasSubstr("no folder of photos"));
    EXPECT_FALSE(fs::exists(temp / "Second")) << "nothing is made for a missing folder";
}

// A folder with nothing to import makes no library, so the same create succeeds once photos are put there.
TEST_F(ToolTest, CreateFromAFolderWithNoPhotosToImportSaysSoAndLeavesNoLibrary) {
    // One source folder and what goes into it: the text files by relative path, and whether a real
    // photo is there from the start.
    struct Case {
        const char* name;
        std::vector<std::string> textFiles;  // each holding a line of text
        bool jpeg;
    };
    // list.jpg holds text in spite of its name, so this case also shows that the content decides
    // what is a photo, not the extension.
    const Case cases[] = {
        {"an empty folder", {}, false},
        {"text files only", {"notes.txt", "nested/list.jpg"}, false},
        {"one JPEG", {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new folder for every case, so no library or photo of an earlier case can influence the
        // next one.
        TempFolder scratch;
        const fs::path photos = scratch / "Photos";
        const fs::path library = scratch / "Library";
        fs::create_directories(photos);
        for (const std::string& name : c.textFiles) {
            fs::create_directories((photos / name).parent_path());
            writeFile(photos / name, asBytes("not a photo\n"));
        }
        if (c.jpeg) writeJpeg(photos / "a.jpg", 16, 16);
        // Kept as one lambda so the second attempt runs exactly the same command as the first.
        const auto create = [&] {
            return runCommand(LUMASIFT_LIBRARY_TOOL, {"--library", library.string(), "create", photos.string()});
        };
        const CommandResult created = create();
        if (c.jpeg) {
            EXPECT_EQ(created.status, 0) << created.err;
            EXPECT_THAT(created.out, HasSubstr("created library "));
            EXPECT_EQ(LibraryEditor::open(library).assetIdentifiers().size(), 1u);
            continue;
        }
        EXPECT_EQ(created.status, 1);
        // The full text is compared, so a format added to or removed from the tool's message has
        // to be changed here too.
        EXPECT_EQ(created.err, "lumasift-library: no photos to import in " + photos.string() +
                                   ": it imports JPEG, PNG, HEIC, HEIF, AVIF, WebP, GIF, TIFF and camera RAW photos "
                                   "from the folder and its subfolders. No library was made.\n");
        for (const std::string& name : c.textFiles)
            EXPECT_THAT(created.out, HasSubstr("skipped " + (photos / name).string() + ": "));
        EXPECT_FALSE(fs::exists(library));
        EXPECT_THAT(created.out, Not(HasSubstr("created library")));

        // Had the refused attempt left anything at the library's path, this second create would
        // report an existing library instead of succeeding.
        writeJpeg(photos / "a.jpg", 16, 16);
        const CommandResult again = create();
        EXPECT_EQ(again.status, 0) << again.err;
        EXPECT_EQ(LibraryEditor::open(library).assetIdentifiers().size(), 1u);
    }
}

TEST_F(ToolTest, PhotosThatCannotBeShownOrHaveNoCaptureDateAreNamedWithWhy) {
    fs::create_directories(temp / "Photos");
    writeJpeg(temp / "Photos" / "a.jpg", 64, 48, dated("2021:05:04 12:34:56"));
    writePng(temp / "Photos" / "b.png", 8, 8);
    // A JPEG whose headers are whole but whose picture stops at the start of its scan: it is imported
    // (its size and bytes are known) and no picture can be made of it.
    writeJpeg(temp / "whole.jpg", 64, 48, dated("2021:05:04 12:40:00"));
    const Bytes whole = readFile(temp / "whole.jpg");
    std::size_t scan = 0;
    // Looks for the marker 0xFF 0xDA, which opens the scan. Four bytes are read at a time, hence
    // the bound.
    for (std::size_t i = 2; i + 3 < whole.size(); ++i) {
        if (whole[i] == 0xFF && whole[i + 1] == 0xDA) {
            // Marker and header are stepped over, so scan is the offset of the first byte of
            // compressed picture data. A value of 0 means that no scan was found, which the
            // assertion below catches.
            scan = i + 2 + ((std::size_t{whole[i + 2]} << 8) | whole[i + 3]);
            break;
        }
    }
    ASSERT_GT(scan, 0u);
    // Two bytes of picture data are kept behind the scan header, so the size can still be read but
    // the picture cannot be decoded.
    writeFile(temp / "Photos" / "c.jpg", ByteView(whole.data(), scan + 2));

    auto created = tool({"create", (temp / "Photos").string()});
    EXPECT_EQ(created.status, 0) << created.err;
    EXPECT_THAT(created.out, HasSubstr("3 photo(s) imported, 0 skipped"));
    EXPECT_THAT(created.out, HasSubstr("no thumbnail for " + (temp / "Photos" / "c.jpg").string() + " ("));
    EXPECT_THAT(created.out, HasSubstr("): the photo cannot be decoded\n"));
    EXPECT_THAT(created.out, Not(HasSubstr("no thumbnail for " + (temp / "Photos" / "a.jpg").string())));
    // a.jpg and b.png get a thumbnail and c.jpg does not. The missing thumbnail is reported
    // without making the command fail.
    EXPECT_THAT(created.out, HasSubstr("2 thumbnail(s) of 3 photo(s)"));
    EXPECT_THAT(created.out,
                HasSubstr("no capture date in " + (temp / "Photos" / "b.png").string() + ": dated by its file time\n"));
    EXPECT_THAT(created.out, Not(HasSubstr("no capture date in " + (temp / "Photos" / "a.jpg").string())));

    // Photos added later are named the same way.
    fs::create_directories(temp / "More");
    writeFile(temp / "More" / "d.jpg", ByteView(whole.data(), scan + 2));
    auto added = tool({"add", (temp / "More").string()});
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_THAT(added.out, HasSubstr("no thumbnail for " + (temp / "More" / "d.jpg").string() + " ("));
    // The totals cover what this command added, not the whole library: one photo came in, and it
    // cannot be decoded.
    EXPECT_THAT(added.out, HasSubstr("0 thumbnail(s) of 1 photo(s)"));
}

TEST_F(ToolTest, StateCommandsReachARunningLibrary) {
    ASSERT_EQ(tool({"sample"}).status, 0);
    // Stays open through the whole test while separate processes change the library. The checks on
    // this object therefore show that it picks up such changes without being opened again.
    auto library = PhotoLibrary::open(temp / "Library");
    auto ids = LibraryEditor::open(temp / "Library").assetIdentifiers();
    ASSERT_GE(ids.size(), 3u);

    auto limited = tool({"authorize", "limited", "--select", ids[0], ids[1]});
    EXPECT_EQ(limited.status, 0) << limited.err;
    EXPECT_EQ(library->authorizationStatus(), AuthorizationStatus::limited);
    // With limited access the fetch returns the two selected assets, although the sample holds at
    // least three.
    EXPECT_EQ(library->fetchAssets(std::nullopt).count(), 2u);

    // Sets the answer the dialog will give, but no dialog has been shown yet, so the status
    // remains notDetermined.
    EXPECT_EQ(tool({"authorize", "notDetermined", "--dialog-answer", "denied"}).status, 0);
    EXPECT_EQ(library->authorizationStatus(), AuthorizationStatus::notDetermined);
    // A plain number is taken as the raw status value, while an unknown word is refused as a usage
    // error with status 2.
    EXPECT_EQ(tool({"authorize", "17"}).status, 0);
    EXPECT_EQ(static_cast<int>(library->authorizationStatus()), 17);
    EXPECT_EQ(tool({"authorize", "sometimes"}).status, 2);

    EXPECT_EQ(tool({"unavailable", "3143"}).status, 0);
    EXPECT_TRUE(library->unavailabilityReason()->is(kPhotosErrorDomain, 3143));
    // Without --domain the code belongs to the Photos error domain, as in the command before; here
    // both domain and code replace the earlier ones.
    EXPECT_EQ(tool({"unavailable", "9", "--domain", "Elsewhere"}).status, 0);
    EXPECT_TRUE(library->unavailabilityReason()->is("Elsewhere", 9));
    EXPECT_EQ(tool({"available"}).status, 0);
    EXPECT_FALSE(library->unavailabilityReason().has_value());

    // Full access is restored first, because ids[2] was not among the two assets selected under
    // limited access.
    EXPECT_EQ(tool({"authorize", "authorized"}).status, 0);
    EXPECT_EQ(tool({"cloud-only", ids[2]}).status, 0);
    auto asset = library->fetchAssets(std::vector<std::string>{ids[2]}).object(0);
    EXPECT_FALSE(library->assetResources(asset).at(0).locallyAvailable);
    EXPECT_EQ(tool({"favorite", ids[2]}).status, 0);
    EXPECT_TRUE(library->fetchAssets(std::vector<std::string>{ids[2]}).object(0).isFavorite);

    // Several knobs can be set by one command, and each is read back through the library that is
    // already open.
    auto fault = tool({"fault", "chunkSize=16", "synchronousCallbacks=true", "failAfterChunks=2"});
    EXPECT_EQ(fault.status, 0) << fault.err;
    auto knobs = library->faultKnobs();
    EXPECT_EQ(knobs.chunkSize, 16u);
    EXPECT_TRUE(knobs.synchronousCallbacks);
    EXPECT_EQ(knobs.failAfterChunks, 2);
    EXPECT_EQ(tool({"fault", "chunkSize=0"}).status, 2) << "an invalid knob is refused";
    EXPECT_EQ(tool({"fault", "bogus=1"}).status, 2);
    // A value nested far deeper than any knob is refused as a bad value before anything walks it
    // (one argument holds at most 128 KiB).
    auto deep = tool({"fault", "chunkSize=" + std::string(60000, '[') + std::string(60000, ']')});
    EXPECT_EQ(deep.status, 2) << deep.err;
    EXPECT_THAT(deep.err, HasSubstr("bad value for chunkSize"));
    EXPECT_EQ(tool({"fault", "reset"}).status, 0);
    EXPECT_EQ(library->faultKnobs(), FaultKnobs{});

    // Status 1 stands for a well-formed command that cannot be carried out, status 2 for a command
    // line the tool does not understand.
    EXPECT_EQ(tool({"hide", "no-such-asset"}).status, 1);
    EXPECT_EQ(tool({"frobnicate"}).status, 2);
}

TEST_F(ToolTest, KeywordsThatAreNotUtf8AreRefusedAndLeaveTheAssetsKeywordsAsTheyWere) {
    ASSERT_EQ(tool({"sample", "--count", "3"}).status, 0);
    const std::string id = LibraryEditor::open(temp / "Library").assetIdentifiers().at(0);
    ASSERT_EQ(tool({"keywords-capability", "on"}).status, 0);
    ASSERT_EQ(tool({"keywords", id, "sea", "évening"}).status, 0);

    // Three ways to break UTF-8: a byte that occurs nowhere in it, a lead byte without its
    // continuation, and an encoded surrogate, which has the right shape but is forbidden.
    for (const std::string& bad : {std::string("k\xffw"), std::string("\xc3"), std::string("\xed\xa0\x80")}) {
        auto refused = tool({"keywords", id, "sky", bad});
        EXPECT_EQ(refused.status, 2) << refused.err;
        // Keywords are counted from 1, so the valid "sky" is the first and the bad one the second.
        // The list is refused as a whole: "sky" must not be stored, as the final check shows.
        EXPECT_THAT(refused.err, HasSubstr("keyword 2 is not UTF-8 text; no keywords were changed"));
        EXPECT_THAT(refused.err, Not(HasSubstr("json")));
    }
    auto library = PhotoLibrary::open(temp / "Library");
    FetchOptions withKeywords;
    // Keywords are left out of a fetch unless asked for, so without this option the comparison
    // below would say nothing about what is stored.
    withKeywords.includeKeywords = true;
    EXPECT_EQ(library->fetchAssets(std::vector<std::string>{id}, withKeywords).object(0).keywords,
              (std::optional<std::vector<std::string>>{{"sea", "évening"}}));
}

// ---- The scripting helper ----

class ScriptTest : public ::testing::Test {
protected:
    void SetUp() override {
        editor.emplace(LibraryEditor::create(temp / "Library"));
        first = editor->addAsset(photoAsset(1000));
        second = editor->addAsset(photoAsset(2000));
        hidden = editor->addAsset(photoAsset(3000));
        // The quotes and the slash have to survive the way into JSON and back; unescaped quotes
        // would break the output.
        editor->setTitle(first, "Beach / sunset \"1\"");
        editor->setKeywords(first, {"sea", "évening"});
        editor->setHidden(hidden, true);
    }
    // By default it passes the one script the helper accepts. The library is named through the
    // environment, as the arguments have no place for it.
    CommandResult script(std::vector<std::string> args = {"-l", "JavaScript", "-e", kScript}) {
        return runCommand(LUMASIFT_PHOTOS_SCRIPT, args, {"LUMASIFT_PHOTO_LIBRARY=" + (temp / "Library").string()});
    }
    TempFolder temp;
    std::optional<LibraryEditor> editor;
    std::string first, second, hidden;
};

// Printed in the order the assets were added, so the three lists match by position. The hidden
// asset is included, unlike in a default fetch, and missing values are null so that the lists keep
// equal lengths.
TEST_F(ScriptTest, PrintsIdsNamesAndKeywordsOfEveryItemWithNullsForMissingValues) {
    auto result = script();
    ASSERT_EQ(result.status, 0) << result.err;
    auto json = nlohmann::json::parse(result.out);
    EXPECT_EQ(json["ids"], nlohmann::json({first, second, hidden}));
    EXPECT_EQ(json["names"], nlohmann::json({"Beach / sunset \"1\"", nullptr, nullptr}));
    EXPECT_EQ(json["keywords"], nlohmann::json({nlohmann::json({"sea", "évening"}), nullptr, nullptr}));
}

// A stored list is printed as it stands only when it is an array of strings alone; any other text is
// printed as the library reads it, and never breaks the whole output.
TEST_F(ScriptTest, EachStoredKeywordTextIsPrintedAsTheLibraryReadsIt) {
    // Raw text for the keywords column and the JSON value the helper should print for it.
    struct Case {
        std::string stored;
        nlohmann::json printed;
    };
    // In braces even a single string makes a JSON array, so {"sea"} stands for ["sea"]. From a
    // mixed list the strings alone remain, while text that cannot be read as one list, or that
    // leaves no keyword, is printed as null.
    const std::vector<Case> cases = {
        {R"(["sea","sky"])", {"sea", "sky"}},
        {R"( [ "sea" ,"a\"b", "\u00e9t\u00e9", "x\/y" ] )", {"sea", "a\"b", "\xc3\xa9t\xc3\xa9", "x/y"}},
        {"\xEF\xBB\xBF[\"sea\"]", {"sea"}},  // a byte-order mark, which the parser skips at the start only
        {"[\"\xF0\x9F\x93\xB7\", \"\xE0\xB8\xA0\"]", {"\xF0\x9F\x93\xB7", "\xE0\xB8\xA0"}},
        {"[\"sea\",\"\xED\xA0\x80\"]", nullptr},  // a surrogate: not UTF-8
        {"[\"sea\",\"\xC0\xA0\"]", nullptr},      // an overlong space
        {"[\"sea\",\"a\x01\"]", nullptr},         // a control character unescaped
        {R"(["sea",1,["nested"],"sky"])", {"sea", "sky"}},
        {R"([])", nullptr},
        {R"({"keywords":["sea"]})", nullptr},
        {R"(["sea"] ["sky"])", nullptr},
        {R"(["sea",)", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        {
            // Writes the column directly, since setKeywords takes a list of strings and could not
            // store broken text. The block closes the database before the helper reads it.
            auto db = db::openDatabase(temp / "Library");
            db.prepare("UPDATE assets SET keywords = ?1 WHERE local_id = ?2").bind(1, c.stored).bind(2, first).run();
        }
        auto result = script();
        ASSERT_EQ(result.status, 0) << result.err;
        nlohmann::json json;
        ASSERT_NO_THROW(json = nlohmann::json::parse(result.out)) << result.out;
        EXPECT_EQ(json["keywords"], nlohmann::json({c.printed, nullptr, nullptr}));
        // The title of the same asset must come through intact, which shows that a bad keyword
        // text affects its own entry only.
        EXPECT_EQ(json["names"][0], "Beach / sunset \"1\"");
    }
}

TEST_F(ScriptTest, RefusesOtherArgumentsAndScripts) {
    // The script text is compared exactly: one added newline is enough for status 65. A wrong
    // language or missing arguments give 64 instead.
    EXPECT_EQ(script({"-l", "JavaScript", "-e", std::string(kScript) + "\n"}).status, 65);
    EXPECT_EQ(script({"-l", "AppleScript", "-e", kScript}).status, 64);
    // The empty braces pass an empty list, which is not the same as leaving the argument out and
    // getting the default.
    EXPECT_EQ(script({}).status, 64);
    auto missing = runCommand(LUMASIFT_PHOTOS_SCRIPT, {"-l", "JavaScript", "-e", kScript},
                              {"LUMASIFT_PHOTO_LIBRARY=" + (temp / "Nowhere").string()});
    EXPECT_NE(missing.status, 0);
    EXPECT_TRUE(missing.out.empty());
}

TEST_F(ScriptTest, FaultKnobsBreakTheOutputInEachWayAReaderMustSurvive) {
    // Pairs a knob with its effect: set changes one field of fresh knobs, and check judges the
    // output that results.
    struct Case {
        std::string name;
        std::function<void(FaultKnobs&)> set;
        std::function<void(const CommandResult&)> check;
    };
    // The two list faults differ. With mismatched lengths, ids and names no longer pair up. With
    // duplicates, the three items become four in both lists, the last identifier repeating the
    // first, so the lengths agree and only the content gives the fault away.
    const std::vector<Case> cases = {
        {"exit code", [](FaultKnobs& k) { k.scriptExitCode = 3; },
         [](const CommandResult& r) {
             EXPECT_EQ(r.status, 3);
             EXPECT_TRUE(r.out.empty());
         }},
        {"stderr noise", [](FaultKnobs& k) { k.scriptStderrNoise = true; },
         [](const CommandResult& r) {
             EXPECT_EQ(r.status, 0);
             EXPECT_FALSE(r.err.empty());
             EXPECT_NO_THROW(nlohmann::json::parse(r.out));
         }},
        {"malformed", [](FaultKnobs& k) { k.scriptMalformedJson = true; },
         [](const CommandResult& r) {
             EXPECT_EQ(r.status, 0);
             EXPECT_THROW(nlohmann::json::parse(r.out), nlohmann::json::exception);
         }},
        {"lengths", [](FaultKnobs& k) { k.scriptMismatchedLengths = true; },
         [](const CommandResult& r) {
             auto j = nlohmann::json::parse(r.out);
             EXPECT_NE(j["ids"].size(), j["names"].size());
         }},
        {"duplicates", [](FaultKnobs& k) { k.scriptDuplicateIds = true; },
         [](const CommandResult& r) {
             auto j = nlohmann::json::parse(r.out);
             EXPECT_EQ(j["ids"].size(), 4u);
             EXPECT_EQ(j["ids"][0], j["ids"][3]);
             EXPECT_EQ(j["names"].size(), 4u);
         }},
        {"delay", [](FaultKnobs& k) { k.scriptDelay = 300ms; }, [](const CommandResult& r) { EXPECT_EQ(r.status, 0); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts from the defaults every time, so storing these knobs also switches off the one
        // from the case before.
        FaultKnobs knobs;
        c.set(knobs);
        editor->setFaultKnobs(knobs);
        // The steady clock is not moved by changes of the system time. The span includes starting
        // the process, so only a lower bound can be checked.
        auto started = std::chrono::steady_clock::now();
        auto result = script();
        if (c.name == "delay") {
            EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
        }
        c.check(result);
    }
}

// ---- Every reader of a library behind a link ----

// One rule for the library layer the window reads through, the editor, the control tool and the scripting
// helper: a link in the folder's path (the library's own folder, or a Pictures folder on another disk above
// it) is followed; a database file that is a link is refused, by each with the same words.
TEST(LibraryBehindALinkTest, EveryReaderFollowsLinksInTheFolderPathAndRefusesADatabaseFileThatIsALink) {
    TempFolder temp;
    const fs::path disk = temp / "Disk";
    const fs::path real = disk / "Real Library";
    std::string id;
    {
        auto editor = LibraryEditor::create(real);
        id = editor.addAsset(photoAsset(1000));
        editor.setTitle(id, "Sunset");
    }
    // Where each placement puts the library's path, and whether the readers must refuse it.
    struct Placement {
        const char* name;
        std::function<fs::path()> make;
        bool refused;
    };
    // In the last placement the folder and its originals are real and the database file alone is a
    // link, so a refusal can have no other cause.
    const std::vector<Placement> placements = {
        {"the library folder is a link",
         [&] {
             fs::create_directory_symlink(real, temp / "Linked Library");
             return temp / "Linked Library";
         },
         false},
        {"a folder above the library is a link",
         [&] {
             fs::create_directory_symlink(disk, temp / "Pictures");
             return temp / "Pictures" / "Real Library";
         },
         false},
        {"the database file is a link",
         [&] {
             fs::create_directories(temp / "Beside" / "originals");
             fs::create_symlink(db::databasePath(real), db::databasePath(temp / "Beside"));
             return temp / "Beside";
         },
         true},
    };
    // A library path that is a link to itself stands, but no folder does at its end: the library says so, and
    // the tool names the path and the loop.
    {
        const fs::path loop = temp / "Looped Library";
        fs::create_symlink(loop, loop);
        // Opening does not throw here: the library object is returned and carries the reason for
        // its failure, while the tool turns the same loop into status 1 and a message.
        EXPECT_EQ(PhotoLibrary::open(loop)->openFailure(), PhotoLibrary::OpenFailure::linkLoop);
        const auto listed = runCommand(LUMASIFT_LIBRARY_TOOL, {"--library", loop.string(), "list"});
        EXPECT_EQ(listed.status, 1);
        EXPECT_EQ(listed.err, "lumasift-library: cannot reach " + (loop / "library.sqlite3").string() +
                                  ": the symbolic links on its way loop, so nothing stands there\n");
    }
    const std::string refusal =
        "is a symbolic link, and a library's database is read only from its own file: put "
        "the file it leads to in its place";
    for (const Placement& placement : placements) {
        SCOPED_TRACE(placement.name);
        const fs::path path = placement.make();
        // Names the path as the caller gave it, not the place the link leads to, so the user can
        // find the file to replace. All four readers are held to this one sentence.
        const std::string named = "the library's database " + (path / "library.sqlite3").string() + " " + refusal;

        auto library = PhotoLibrary::open(path);
        if (placement.refused) {
            EXPECT_TRUE(library->openFailure().has_value());
            ASSERT_TRUE(library->unavailabilityReason().has_value());
            EXPECT_EQ(library->unavailabilityReason()->message, named);
            // A refused library still answers a fetch, with nothing in it, instead of throwing.
            EXPECT_EQ(library->fetchAssets(std::nullopt).count(), 0u);
        } else {
            EXPECT_FALSE(library->openFailure().has_value());
            EXPECT_FALSE(library->unavailabilityReason().has_value());
            // Equal identifiers prove that the link led to the original library and that no new
            // one was made at the linked path.
            EXPECT_EQ(library->identity().uuid, LibraryEditor::open(real).libraryUuid());
        }
        // Lets go of this reader before the editor opens the same database.
        library.reset();

        if (placement.refused) {
            try {
                (void)LibraryEditor::open(path);
                // Records the failure and goes on, so the tool and the helper are still checked
                // for this placement.
                ADD_FAILURE() << "the editor opened a database file that is a link";
            } catch (const Failure<PhotoLibraryError>& failure) {
                EXPECT_EQ(failure.detail(), named);
            }
        } else {
            auto editor = LibraryEditor::open(path);
            EXPECT_EQ(editor.assetIdentifiers(), std::vector<std::string>{id});
            EXPECT_EQ(editor.title(id), std::optional<std::string>("Sunset"));
        }

        const auto listed = runCommand(LUMASIFT_LIBRARY_TOOL, {"--library", path.string(), "list"});
        const auto scripted = runCommand(LUMASIFT_PHOTOS_SCRIPT, {"-l", "JavaScript", "-e", kScript},
                                         {"LUMASIFT_PHOTO_LIBRARY=" + path.string()});
        if (placement.refused) {
            EXPECT_EQ(listed.status, 1);
            // The tool's output is compared in full, with its own name in front. For the helper
            // the sentence only has to occur in the error output, and its standard output must
            // stay empty so that a caller finds nothing to parse.
            EXPECT_EQ(listed.err, "lumasift-library: " + named + "\n");
            EXPECT_EQ(scripted.status, 1);
            EXPECT_TRUE(scripted.out.empty());
            EXPECT_THAT(scripted.err, HasSubstr(named));
        } else {
            EXPECT_EQ(listed.status, 0) << listed.err;
            EXPECT_THAT(listed.out, HasSubstr(id));
            EXPECT_THAT(listed.out, HasSubstr("\"Sunset\""));
            EXPECT_EQ(scripted.status, 0) << scripted.err;
            EXPECT_THAT(scripted.out, HasSubstr("\"Sunset\""));
        }
    }
}

}  // namespace
}  // namespace lumasift::photos
