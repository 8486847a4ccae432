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

#include "Lumasift_Direct/App/AccessModel.h"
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

// What choosing a library's folder came to: the folder, or the refusal, the record it names and the text the
// access screen shows for it.
struct Outcome {
    std::optional<fs::path> opened;
    std::optional<LibraryDataFolderError> refused;
    fs::path record;
    std::string text;
};

class LibraryDataFolderTest : public ::testing::Test {
protected:
    Outcome open(const char* library) const {
        try {
            return {LibraryDataFolder::photosRoot(data, library), std::nullopt, {}, {}};
        } catch (const LibraryRecordFailure& failure) {
            return {std::nullopt, failure.code(), failure.record(), libraryRecordFailureMessage(failure)};
        } catch (const Failure<LibraryDataFolderError>& failure) {
            return {std::nullopt, failure.code(), {}, {}};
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
        std::optional<Error> owner;        // none: the owner opens the shared folder, its review intact
        std::optional<Error> third;        // none: the new library opens a folder of its own
        const char* thirdNames = nullptr;  // the file the new library's refusal names, when not `file`
    };
    const auto replaceWith = [](std::string text) { return [text](const fs::path& file) { writeText(file, text); }; };
    const std::vector<Row> rows = {
        {"another library's record", false, kSharedRecord, replaceWith(recordOf(kSecond)), Error::recordMismatch,
         std::nullopt},
        // Either library named may have kept its review there: each is told to move aside the other's.
        {"the record of the library opened next", false, kSharedRecord, replaceWith(recordOf(kThird)),
         Error::recordsDisagree, Error::recordsDisagree, kOwnerRecord},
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
         Error::ownerUnknown, Error::ownerUnknown},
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
            EXPECT_EQ(third.record, row.thirdNames ? data / row.thirdNames : tampered);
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

// The shared folder's two records at odds, each row from a data root where the first library keeps its
// review and decisions in the shared folder and the second has a folder of its own: the text the owner is
// shown, naming the file that disagrees, and then the way out done exactly as that text words it (a file
// moved aside is renamed beside itself, as a user would). Afterwards the owner opens its review again with
// nothing lost, both records name it again, and it never got a folder of its own.
TEST_F(LibraryDataFolderTest, FollowingTheWayOutOfTwoRecordsAtOddsBringsTheOwnersReviewBack) {
    constexpr const char* kNew = "C0FFEE00-1234-4567-89AB-CDEF01234567";  // named by no record
    const std::string changed = std::string(kFirst).substr(0, 35) + "2";  // one character off, still a UUID
    const auto recordOf = [](const std::string& library) {
        return "{\"libraryIdentifier\":\"" + library + "\",\"version\":1}\n";
    };
    const fs::path kept = data / kOwnerRecord;
    const fs::path recorded = data / kSharedRecord;
    const std::string keptName = kept.string();
    const std::string recordedName = recorded.string();
    // The access screen's texts, as the user must read them.
    const auto disagrees = [](const std::string& odd, const std::string& other) {
        return "Lumasift's library record " + odd + " does not agree with " + other +
               ", so no review was opened and nothing was changed. Put back the record that was there, or move " + odd +
               " aside, then try again.";
    };
    const auto eitherMayOwn = [&](const std::string& odd, const std::string& other) {
        return "Lumasift's library records " + odd + " and " + other +
               " name different libraries, so no review was opened and nothing was changed. Put back the record "
               "that was there, or, if the review in " +
               shared().string() + " is this library's, move " + odd + " aside, then try again.";
    };
    const std::string unknown =
        "Lumasift's library records " + recordedName + " and " + keptName +
        " are missing, damaged or name a library that has a folder of its own, so Lumasift cannot tell whose review " +
        shared().string() +
        " keeps. No review was opened and nothing was changed. Put back the records that were "
        "there, then try again.";

    const auto replaceWith = [](const fs::path& file, const std::string& text) {
        fs::remove(file);
        writeText(file, text);
    };
    const auto moveAside = [](const fs::path& file) { fs::rename(file, fs::path(file.string() + ".aside")); };
    std::map<fs::path, std::string> originals;
    const auto putBack = [&] {
        for (const auto& [file, text] : originals) {
            fs::remove(fs::path(file.string() + ".aside"));
            replaceWith(file, text);
        }
    };
    struct Row {
        const char* name;
        std::function<void()> fault;
        std::string text;              // what the owner is shown
        std::function<void()> wayOut;  // done as the text says
        bool newLibraryRefused;        // a library named by no record: refused, or given a folder of its own
    };
    const std::vector<Row> rows = {
        {"the owner's record replaced by another library's",
         [&] { fs::copy_file(record(own(kSecond)), kept, fs::copy_options::overwrite_existing); },
         disagrees(keptName, recordedName), [&] { moveAside(kept); }, false},
        {"one character of the owner's record changed", [&] { replaceWith(kept, recordOf(changed)); },
         disagrees(keptName, recordedName), [&] { moveAside(kept); }, false},
        {"the owner's record replaced by that of a library never opened here",
         [&] { replaceWith(kept, recordOf(kThird)); }, eitherMayOwn(keptName, recordedName), [&] { moveAside(kept); },
         false},
        {"the folder's record replaced by another library's", [&] { replaceWith(recorded, recordOf(kSecond)); },
         disagrees(recordedName, keptName), [&] { moveAside(recorded); }, false},
        {"one character of the folder's record changed", [&] { replaceWith(recorded, recordOf(changed)); },
         disagrees(recordedName, keptName), [&] { moveAside(recorded); }, false},
        {"the folder's record replaced by that of a library never opened here",
         [&] { replaceWith(recorded, recordOf(kThird)); }, eitherMayOwn(recordedName, keptName),
         [&] { moveAside(recorded); }, false},
        {"the owner's record replaced by another library's, then the folder's moved aside",
         [&] {
             replaceWith(kept, recordOf(kSecond));
             moveAside(recorded);
         },
         unknown, putBack, true},
        {"both damaged",
         [&] {
             replaceWith(kept, "[]");
             replaceWith(recorded, "{\"libraryIdentifier\":");
         },
         unknown, putBack, true},
        // With the folder's record gone too, nothing tells whose review the folder holds: moving the damaged
        // one aside would hand it to the next library to open it.
        {"the owner's record damaged, the folder's moved aside",
         [&] {
             replaceWith(kept, "[]");
             moveAside(recorded);
         },
         unknown, putBack, true},
        {"the owner's record damaged, the folder's replaced by another library's",
         [&] {
             replaceWith(kept, "[]");
             replaceWith(recorded, recordOf(kSecond));
         },
         unknown, putBack, true},
        {"the folder's record damaged, the owner's replaced by another library's",
         [&] {
             replaceWith(kept, recordOf(kSecond));
             replaceWith(recorded, "{\"libraryIdentifier\":");
         },
         unknown, putBack, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(data);
        ASSERT_EQ(LibraryDataFolder::photosRoot(data, kFirst), shared());
        ASSERT_EQ(LibraryDataFolder::photosRoot(data, kSecond), own(kSecond));
        writeText(shared() / "Results" / "saved-review-v1.json", "first review");
        writeText(shared() / "Trial" / "decision-trial-v1.json", "first decisions");
        writeText(own(kSecond) / "Results" / "saved-review-v1.json", "second review");
        originals = {{kept, readText(kept)}, {recorded, readText(recorded)}};
        row.fault();

        std::map<std::string, std::string> before = contentsOf(data);
        const Outcome owner = open(kFirst);
        EXPECT_FALSE(owner.opened);
        EXPECT_EQ(owner.text, row.text);
        EXPECT_EQ(contentsOf(data), before) << "nothing is written on a refusal";
        // The library with a folder of its own keeps it; one named by no record is never handed the review.
        EXPECT_EQ(open(kSecond).opened, own(kSecond));
        const Outcome other = open(kNew);
        if (row.newLibraryRefused) {
            EXPECT_EQ(other.refused, LibraryDataFolderError::ownerUnknown);
        } else {
            EXPECT_EQ(other.opened, own(kNew));
        }
        EXPECT_FALSE(fs::exists(own(kFirst)));

        row.wayOut();
        EXPECT_EQ(open(kFirst).opened, shared());
        EXPECT_EQ(readText(shared() / "Results" / "saved-review-v1.json"), "first review");
        EXPECT_EQ(readText(shared() / "Trial" / "decision-trial-v1.json"), "first decisions");
        EXPECT_EQ(readText(recorded), recordOf(kFirst));
        EXPECT_EQ(readText(kept), recordOf(kFirst));
        EXPECT_FALSE(fs::exists(own(kFirst))) << "the owner was given a folder of its own";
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
