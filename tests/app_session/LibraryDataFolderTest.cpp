// Which folder keeps one photo library's review: the shared folder for the library recorded in it (or the
// first to open it, earlier data included), a folder of its own for every other library, and nothing
// chosen or written where a record cannot be trusted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "Lumasift_Direct/App/LibraryDataFolder.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using testing::failureOf;

constexpr const char* kFirst = "0F2C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C41";
constexpr const char* kSecond = "A1B2C3D4-0000-4111-8222-333344445555";
constexpr const char* kThird = "5E6F7A8B-9C0D-4E1F-8A2B-3C4D5E6F7A8B";
constexpr const char* kSharedRecord = "PhotosLibrary-v1/photo-library-v1.json";
constexpr const char* kOwnerRecord = "Libraries/shared-folder-owner-v1.json";

std::string readText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

// Every path below root, relative, so a refused call can be shown to have made nothing.
std::vector<std::string> treeOf(const fs::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        found.push_back(fs::relative(entry.path(), root).string());
    std::sort(found.begin(), found.end());
    return found;
}

// Every entry below root by relative path: a file's bytes, a link's target, "/" for a folder.
std::map<std::string, std::string> contentsOf(const fs::path& root) {
    std::map<std::string, std::string> found;
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = fs::relative(entry.path(), root).string();
        if (entry.is_symlink()) {
            found[name] = "-> " + fs::read_symlink(entry.path()).string();
        } else {
            found[name] = entry.is_directory() ? "/" : readText(entry.path());
        }
    }
    return found;
}

// What choosing a library's folder came to: the folder, or the refusal and the record it names.
struct Outcome {
    std::optional<fs::path> opened;
    std::optional<LibraryDataFolderError> refused;
    fs::path record;
};

class LibraryDataFolderTest : public ::testing::Test {
protected:
    Outcome open(const char* library) const {
        try {
            return {LibraryDataFolder::photosRoot(data, library), std::nullopt, {}};
        } catch (const LibraryRecordFailure& failure) {
            return {std::nullopt, failure.code(), failure.record()};
        } catch (const Failure<LibraryDataFolderError>& failure) {
            return {std::nullopt, failure.code(), {}};
        }
    }

    fs::path shared() const { return data / "PhotosLibrary-v1"; }
    fs::path own(const char* library) const { return data / "Libraries" / library / "PhotosLibrary-v1"; }
    fs::path record(const fs::path& folder) const { return folder / "photo-library-v1.json"; }

    testing::TempFolder temp;
    fs::path data = temp / "Lumasift";
};

TEST_F(LibraryDataFolderTest, TheFirstLibraryKeepsTheSharedFolderAndEveryOtherGetsItsOwn) {
    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
    // Back and forth: each library is sent to the same folder every time.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
        EXPECT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
    }
    EXPECT_EQ(readText(record(shared())), std::string("{\"libraryIdentifier\":\"") + kFirst + "\",\"version\":1}\n");
    EXPECT_EQ(LibraryDataFolder::recordedLibrary(own(kSecond)), kSecond);
    EXPECT_EQ(fs::status(record(shared())).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(own(kSecond)).permissions() & fs::perms::all, fs::perms::owner_all);
    // No temporary file is left beside a record.
    EXPECT_EQ(treeOf(shared()), std::vector<std::string>{"photo-library-v1.json"});
}

TEST_F(LibraryDataFolderTest, AReviewSavedBeforeLibrariesHadFoldersOfTheirOwnStaysWithTheFirstLibraryToOpenIt) {
    writeText(shared() / "Results" / "saved-review-v1.json", "earlier review");
    writeText(shared() / "Trial" / "decision-trial-v1.json", "earlier decisions");

    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kSecond), shared());
    EXPECT_EQ(readText(shared() / "Results" / "saved-review-v1.json"), "earlier review");
    EXPECT_EQ(readText(shared() / "Trial" / "decision-trial-v1.json"), "earlier decisions");
    // The next library starts empty rather than with the adopted review.
    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kFirst), own(kFirst));
    EXPECT_EQ(treeOf(own(kFirst)), std::vector<std::string>{"photo-library-v1.json"});
}

TEST_F(LibraryDataFolderTest, ALibraryWithAFolderOfItsOwnNeverAdoptsASharedFolderThatLostItsRecord) {
    ASSERT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
    ASSERT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
    fs::remove(record(shared()));

    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
    EXPECT_FALSE(fs::exists(record(shared()))) << "the shared folder is still free for its own library";
    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
}

TEST_F(LibraryDataFolderTest, AnAdoptionNeverReplacesTheRecordThatWasThereFirst) {
    EXPECT_EQ(LibraryDataFolder::adopt(shared(), kFirst), kFirst);
    const std::string first = readText(record(shared()));
    // A second adoption, as another process racing the first would make it, finds the first one's record.
    EXPECT_EQ(LibraryDataFolder::adopt(shared(), kSecond), kFirst);
    EXPECT_EQ(readText(record(shared())), first);
    EXPECT_EQ(treeOf(shared()), std::vector<std::string>{"photo-library-v1.json"});
}

TEST_F(LibraryDataFolderTest, ARecordThatCannotBeTrustedIsRefusedAndNothingIsChosenOrWritten) {
    const std::string good = std::string("{\"libraryIdentifier\":\"") + kFirst + "\",\"version\":1}";
    struct Case {
        const char* name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"not JSON", "{\"libraryIdentifier\":"},
        {"not an object", "[1]"},
        {"another version", std::string("{\"libraryIdentifier\":\"") + kFirst + "\",\"version\":2}"},
        {"version as text", std::string("{\"libraryIdentifier\":\"") + kFirst + "\",\"version\":\"1\"}"},
        {"lower-case identifier", "{\"libraryIdentifier\":\"0f2c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41\",\"version\":1}"},
        {"identifier that is a path", "{\"libraryIdentifier\":\"../../elsewhere\",\"version\":1}"},
        {"no identifier", "{\"version\":1,\"other\":1}"},
        {"a key more", good.substr(0, good.size() - 1) + ",\"extra\":true}"},
        {"over the size cap", good + std::string(5000, ' ')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(data);
        writeText(record(shared()), c.text);
        const std::vector<std::string> before = treeOf(data);
        for (const char* library : {kFirst, kSecond}) {
            EXPECT_EQ(failureOf<LibraryDataFolderError>([&] { LibraryDataFolder::photosRoot(data, library); }),
                      LibraryDataFolderError::damagedRecord);
        }
        EXPECT_EQ(treeOf(data), before);
        EXPECT_EQ(readText(record(shared())), c.text);
    }

    // A link in the record's place is not followed, whatever it points at.
    fs::remove_all(data);
    writeText(temp / "elsewhere.json", good);
    fs::create_directories(shared());
    fs::create_symlink(temp / "elsewhere.json", record(shared()));
    EXPECT_EQ(failureOf<LibraryDataFolderError>([&] { LibraryDataFolder::photosRoot(data, kFirst); }),
              LibraryDataFolderError::damagedRecord);

    // A library's own folder recorded for another library is not used for it.
    fs::remove_all(data);
    ASSERT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
    writeText(record(own(kSecond)), good);
    EXPECT_EQ(failureOf<LibraryDataFolderError>([&] { LibraryDataFolder::photosRoot(data, kSecond); }),
              LibraryDataFolderError::recordMismatch);
}

// A shared folder's record that no longer agrees with the library it was kept for: the table gives what the
// library that owns the folder and a library never seen before are each given, then the record is put back.
// A refusal names the file and writes nothing; no library is given a new, empty folder while its review
// stays behind; once the record is back the owner's review opens again.
TEST_F(LibraryDataFolderTest, ARecordThatNoLongerMatchesNeverHandsTheOwnerANewEmptyFolder) {
    using Error = LibraryDataFolderError;
    const std::string changed = std::string(kFirst).substr(0, 35) + "2";  // one character off, still a UUID
    const auto recordOf = [](const std::string& library) {
        return "{\"libraryIdentifier\":\"" + library + "\",\"version\":1}\n";
    };
    struct Row {
        const char* name;
        bool olderLayout;  // as written before the shared folder's owner was kept beside it
        std::string file;  // the file tampered with, below the data root
        std::function<void(const fs::path&)> tamper;
        std::optional<Error> owner;  // none: the owner opens the shared folder, its review intact
        std::optional<Error> third;  // none: the new library opens a folder of its own
    };
    const auto replaceWith = [](std::string text) { return [text](const fs::path& file) { writeText(file, text); }; };
    const std::vector<Row> rows = {
        {"another library's record", false, kSharedRecord, replaceWith(recordOf(kSecond)), Error::recordMismatch,
         std::nullopt},
        {"the record of the library opened next", false, kSharedRecord, replaceWith(recordOf(kThird)),
         Error::recordMismatch, Error::recordMismatch},
        {"one character changed", false, kSharedRecord, replaceWith(recordOf(changed)), Error::recordMismatch,
         std::nullopt},
        {"damaged", false, kSharedRecord, replaceWith("{\"libraryIdentifier\":"), Error::damagedRecord,
         Error::damagedRecord},
        {"a link to the record that was there", false, kSharedRecord,
         [&](const fs::path& file) {
             fs::copy_file(file, temp / "kept.json", fs::copy_options::overwrite_existing);
             fs::remove(file);
             fs::create_symlink(temp / "kept.json", file);
         },
         Error::damagedRecord, Error::damagedRecord},
        {"the owner's record damaged", false, kOwnerRecord, replaceWith("[]"), Error::damagedRecord, Error::damagedRecord},
        {"missing while the owner is kept", false, kSharedRecord, [](const fs::path& file) { fs::remove(file); },
         std::nullopt, std::nullopt},
        {"older layout, another library's record", true, kSharedRecord, replaceWith(recordOf(kSecond)),
         Error::recordMismatch, Error::recordMismatch},
        {"older layout, missing while the folder holds a review", true, kSharedRecord,
         [](const fs::path& file) { fs::remove(file); }, Error::missingRecord, Error::missingRecord},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(temp / "kept.json");
        fs::remove_all(data);
        ASSERT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
        ASSERT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
        writeText(shared() / "Results" / "saved-review-v1.json", "first review");
        writeText(own(kSecond) / "Results" / "saved-review-v1.json", "second review");
        if (row.olderLayout) fs::remove(data / kOwnerRecord);
        const fs::path tampered = data / row.file;
        const std::string original = readText(tampered);
        row.tamper(tampered);

        // A library never seen before: refused, or given a folder of its own with the shared one untouched.
        std::map<std::string, std::string> before = contentsOf(data);
        Outcome third = open(kThird);
        if (row.third) {
            EXPECT_EQ(third.refused, row.third);
            EXPECT_EQ(third.record, tampered);
            EXPECT_EQ(contentsOf(data), before);
        } else {
            EXPECT_EQ(third.opened, own(kThird));
            for (const fs::path& made : {own(kThird).parent_path(), own(kThird)}) before[fs::relative(made, data)] = "/";
            before[fs::relative(record(own(kThird)), data)] = recordOf(kThird);
            EXPECT_EQ(contentsOf(data), before);
        }
        // The library with a folder of its own keeps it, whatever the shared folder's record says.
        EXPECT_EQ(open(kSecond).opened, own(kSecond));
        EXPECT_EQ(contentsOf(data), before);

        Outcome owner = open(kFirst);
        if (row.owner) {
            EXPECT_EQ(owner.refused, row.owner);
            EXPECT_EQ(owner.record, tampered);
            EXPECT_EQ(contentsOf(data), before) << "nothing is written on a refusal";
            // Putting the record back brings the review back.
            fs::remove(tampered);
            writeText(tampered, original);
            owner = open(kFirst);
        }
        EXPECT_EQ(owner.opened, shared());
        EXPECT_EQ(readText(shared() / "Results" / "saved-review-v1.json"), "first review");
        EXPECT_EQ(readText(record(shared())), recordOf(kFirst));
        EXPECT_FALSE(fs::exists(own(kFirst)));
        EXPECT_EQ(open(kSecond).opened, own(kSecond));
        EXPECT_EQ(readText(own(kSecond) / "Results" / "saved-review-v1.json"), "second review");
    }
}

TEST_F(LibraryDataFolderTest, AnOlderDataRootKeepsItsOwnerAndItsOtherLibrariesFolders) {
    // Written before the shared folder's owner was kept beside it: the owner is taken from the record.
    ASSERT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
    ASSERT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
    fs::remove(data / kOwnerRecord);

    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kThird), own(kThird));
    EXPECT_EQ(readText(data / kOwnerRecord), readText(record(shared())));
    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
    EXPECT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
}

TEST_F(LibraryDataFolderTest, AnIdentityThatIsNoUuidGetsNoFolder) {
    for (const std::string& identity :
         {std::string(), std::string("../../Elsewhere"), std::string("0f2c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41"),
          std::string("0F2C5A2E-7B7D-4C1E-9F00-3A6B2D9E8C4/")}) {
        SCOPED_TRACE(identity);
        EXPECT_EQ(failureOf<LibraryDataFolderError>([&] { LibraryDataFolder::photosRoot(data, identity); }),
                  LibraryDataFolderError::unknownLibrary);
        EXPECT_FALSE(fs::exists(temp / "Lumasift"));
        EXPECT_FALSE(fs::exists(temp / "Elsewhere"));
    }
}

}  // namespace
}  // namespace lumasift
