/*
 * Writes the review preferences as one small JSON envelope of version, value and checksum, and
 * accepts such a file back only when all three hold. save() builds the envelope and hands its
 * canonical text to the atomic writer; read() opens, bounds, parses and verifies the file, and
 * load() puts the defaults in place of a missing one. Both directions compute the checksum through
 * valueJson, so it is taken over the settings, not over the bytes of the file.
 */
#include "StoreCore/SavedReview/ReviewPreferencesStore.h"

#include <cerrno>
#include <string_view>
#include <system_error>

#include "platform/core/CanonicalJson.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/StoredFileRead.h"

namespace lumasift {

namespace {

constexpr std::int64_t kVersion = 1;

// The same tree goes into the file and under the checksum, so a changed key or name spelling makes
// files saved earlier fail to load.
json::Json valueJson(const ReviewPreferences& preferences) {
    return {{"language", std::string(reviewLanguageName(preferences.language))},
            {"mode", std::string(reviewAutoModeName(preferences.mode))},
            {"protectAlbums", preferences.protectAlbums},
            {"preferHigherResolution", preferences.preferHigherResolution}};
}

ReviewPreferences decodeValue(const json::Json& envelope) {
    const json::Json& value = json::requireObjectMember(envelope, "value", "");
    ReviewPreferences preferences;
    std::string language = json::requireString(value, "language", "value");
    std::string mode = json::requireString(value, "mode", "value");
    auto decodedLanguage = reviewLanguageFromName(language);
    if (!decodedLanguage) throw json::JsonDecodeError("value.language: not a review language: " + language);
    auto decodedMode = reviewAutoModeFromName(mode);
    if (!decodedMode) throw json::JsonDecodeError("value.mode: not a review mode: " + mode);
    preferences.language = *decodedLanguage;
    preferences.mode = *decodedMode;
    preferences.protectAlbums = json::requireBool(value, "protectAlbums", "value");
    preferences.preferHigherResolution = json::requireBool(value, "preferHigherResolution", "value");
    return preferences;
}

}  // namespace

std::string ReviewPreferencesStore::checksum(const ReviewPreferences& preferences) {
    return sha256DigestHex(json::canonical(valueJson(preferences)));
}

// Only an absent file yields the defaults; an exception from read() passes through.
ReviewPreferences ReviewPreferencesStore::load() const { return read().value_or(ReviewPreferences{}); }

std::optional<ReviewPreferences> ReviewPreferencesStore::read() const {
    requireCanonicalFolder(folder_);
    // One descriptor serves the checks and the read, so no other file can be swapped in between them.
    OpenedStoredFile file = openStoredFileForReading(folder_ / kFileName);
    // Only these two errors mean that there is no file. Any other failed open throws, so it cannot
    // pass for one and lead to the defaults.
    if (file.error == ENOENT || file.error == ENOTDIR) return std::nullopt;
    const std::filesystem::path path = folder_ / kFileName;
    if (file.error != 0) failOpeningStoredFile(file.error, "open preferences file", path);

    struct stat status {};
    if (::fstat(file.handle.get(), &status) != 0) failReading(errno, "fstat", path);
    if (!S_ISREG(status.st_mode))
        failWithCause(SavedReviewError::invalid, StoreFileCause(StoreFileProblem::notRegularFile, path),
                      "preferences file is not a regular file");
    return readNamingDamage(path, SavedReviewError::invalid, [&]() -> std::optional<ReviewPreferences> {
        if (status.st_size > kMaximumBytes) fail(SavedReviewError::invalid, "preferences file larger than the cap");
        // The file can grow after fstat, so one byte beyond the cap is asked for: 4,096 bytes
        // pass, while a 4,097th shows that the file is too large.
        Bytes bytes = readUpTo(file.handle, static_cast<std::size_t>(kMaximumBytes) + 1);
        if (bytes.size() > static_cast<std::size_t>(kMaximumBytes))
            fail(SavedReviewError::invalid, "preferences file larger than the cap");
        file.handle.reset();

        json::Json envelope = json::parse(toString(bytes));
        json::requireObject(envelope, "");
        std::int64_t version = json::requireInt64(envelope, "version", "");
        ReviewPreferences preferences = decodeValue(envelope);
        std::string stored = json::requireString(envelope, "checksum", "");
        // Tested after the value has decoded, so a file of another version whose value has a
        // different shape is reported as a decoding failure, not as a wrong version.
        if (version != kVersion) fail(SavedReviewError::invalid, "preferences version");
        if (checksum(preferences) != stored) fail(SavedReviewError::invalid, "preferences checksum");
        return preferences;
    });
}

void ReviewPreferencesStore::save(const ReviewPreferences& preferences) const {
    // The checksum covers the value alone; the version lies outside it and read() compares it
    // separately.
    json::Json envelope = {{"version", kVersion}, {"value", valueJson(preferences)}, {"checksum", checksum(preferences)}};
    std::string text = json::canonical(envelope);
    writeAtomically(folder_, folder_ / kFileName, kMaximumBytes, beforeCommit, asBytes(text));
}

}  // namespace lumasift
