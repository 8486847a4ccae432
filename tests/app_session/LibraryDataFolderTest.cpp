// Which folder keeps one photo library's review: the shared folder for the library recorded in it (or the
// first to open it, earlier data included), a folder of its own for every other library, and nothing
// chosen or written where a record cannot be trusted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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

class LibraryDataFolderTest : public ::testing::Test {
protected:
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
              LibraryDataFolderError::damagedRecord);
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
