/*
 * Exercises a write-once choice of photo identifiers against real temporary folders. Two files
 * carry the state: a marker put down before the selection closure runs, and the selection file
 * itself. loadOrLock returns the stored list when the selection file is there, refuses with
 * interrupted when the marker stands alone, and runs the closure when neither exists. The journal
 * tests bring a folder into one of these states, call loadOrLock with a closure that may or must
 * not run, then compare errors, bytes and folder entries. The last two tests check the validation
 * rules without a folder.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "StoreCore/BoundedSelection/LockedPhotoSelection.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// The index makes the identifiers distinct, so a count of 101 breaks the limit and nothing else. A
// count of 2 gives ID-0/L0/001 and ID-1/L0/001.
std::vector<std::string> identifiers(int count, const std::string& prefix = "ID-") {
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) ids.push_back(prefix + std::to_string(i) + "/L0/001");
    return ids;
}

// The count is in units, not bytes: a two-byte character repeated 1024 times makes 2048 bytes.
std::string repeated(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += unit;
    return text;
}

// A file that cannot be opened reads as an empty string, so absence has to be checked through
// entries or fs::exists.
std::string readText(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeText(const fs::path& path, const std::string& text) {
    // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
    // before the next step reads it. The parent folder must already exist.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::vector<std::string> entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    // Directory order is unspecified; sorting lets the tests compare against a fixed list, which
    // must itself be written in sorted order.
    std::sort(names.begin(), names.end());
    return names;
}

// Each test gets its own temporary folder and a call counter starting at zero. The journal's
// folder lies three levels below it and does not exist until the journal or the test makes it.
class PhotoSelectionJournalTest : public ::testing::Test {
protected:
    fs::path folder() const { return temp_ / "Probe" / "BoundedPhotoTest" / "Selection"; }
    fs::path selectionFile() const { return folder() / PhotoSelectionJournal::kSelectionFileName; }
    fs::path markerFile() const { return folder() / PhotoSelectionJournal::kMarkerFileName; }

    // A closure that returns ids and counts its calls.
    PhotoSelectionJournal::SelectionClosure picking(std::vector<std::string> ids) {
        // The closure keeps its own copy of the list and returns a fresh copy per call, so it can
        // run more than once. It captures this for the counter and must not outlive the fixture.
        return [this, ids = std::move(ids)] {
            ++calls_;
            return ids;
        };
    }
    PhotoSelectionJournal::SelectionClosure mustNotPick() {
        return [] {
            // ADD_FAILURE records the failure without leaving the lambda, which therefore still
            // has to return a list.
            ADD_FAILURE() << "the selection closure ran";
            return std::vector<std::string>{};
        };
    }

    TempFolder temp_;
    int calls_ = 0;
};

TEST_F(PhotoSelectionJournalTest, LocksOnceInANewFolderAndReturnsTheSameListEveryLaterTime) {
    const PhotoSelectionJournal journal(folder());
    // Deliberately unsorted, so a journal that sorted the list would fail the comparisons below.
    const std::vector<std::string> ids{"C/L0/001", "A/L0/001", "B/L0/001"};

    EXPECT_EQ(journal.loadOrLock(picking(ids)).assetIDs, ids);
    EXPECT_EQ(calls_, 1);
    // Compact, in field order, as written by hand here.
    EXPECT_EQ(readText(selectionFile()),
              R"({"schemaVersion":1,"limit":100,"assetIDs":["C/L0/001","A/L0/001","B/L0/001"]})");
    EXPECT_EQ(readText(markerFile()), "100 distinct assets maximum; never replace this selection automatically");
    EXPECT_EQ(readText(markerFile()).size(), 71u);
    // Only the journal's two files remain: the temporary name was unlinked.
    EXPECT_EQ(entries(folder()), (std::vector<std::string>{"private-selection.json", "selection-started"}));

    // A second journal object on the same folder shows that the lock lives in the files and not in
    // the object.
    const LockedPhotoSelection again = PhotoSelectionJournal(folder()).loadOrLock(mustNotPick());
    EXPECT_EQ(again.assetIDs, ids);
    EXPECT_EQ(again.schemaVersion, 1);
    EXPECT_EQ(again.limit, 100);
}

TEST_F(PhotoSelectionJournalTest, EveryFolderItMakesIsPrivateWhateverTheUmask) {
    // With a umask of 0 the resulting mode is exactly what the journal asked for. Under 077 a
    // careless request for 0777 would also come out as 0700 and pass unnoticed. The umask belongs
    // to the whole process, hence the restore afterwards.
    const mode_t previous = ::umask(0);
    const PhotoSelectionJournal journal(folder());
    journal.loadOrLock(picking(identifiers(1)));
    ::umask(previous);
    // The two parents are checked as well, since they are created on the way to the journal's
    // folder.
    for (const fs::path& made : {temp_ / "Probe", temp_ / "Probe" / "BoundedPhotoTest", folder()}) {
        struct stat st {};
        ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
        EXPECT_EQ(st.st_mode & 07777, 0700u) << made;
    }
}

TEST_F(PhotoSelectionJournalTest, AnInterruptedFolderLosesItsAbandonedTemporaryFileButStaysRefused) {
    const PhotoSelectionJournal journal(folder());
    // Builds by hand what a lock attempt that stopped halfway leaves behind: a marker, no
    // selection file and two temporary files, of which only the second will be locked.
    fs::create_directories(folder());
    writeText(markerFile(), std::string(PhotoSelectionJournal::kMarkerText));
    const std::string abandoned = std::string(PhotoSelectionJournal::kPendingPrefix) + "A";
    const std::string publishing = std::string(PhotoSelectionJournal::kPendingPrefix) + "B";
    writeText(folder() / abandoned, R"({"schemaVersion":1,"limit":100,"assetIDs":[]})");
    writeText(folder() / publishing, R"({"schemaVersion":1,"limit":100,"assetIDs":[]})");
    // A locker still publishing holds its temporary file's lock.
    const int held = ::open((folder() / publishing).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    // An flock lock belongs to the open file description, so a separate open of the same file
    // conflicts with it even inside this one process. That lets the test play the other locker.
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
              BoundedSelectionError::interrupted);
    // The unlocked temporary file is gone and the locked one survives, because removing it would
    // pull the file from under a locker still at work.
    EXPECT_EQ(entries(folder()), (std::vector<std::string>{publishing, "selection-started"}));
    ::close(held);
    // Closing the descriptor released the lock, so this attempt clears the second file too. The
    // marker stays, and with it the refusal.
    EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
              BoundedSelectionError::interrupted);
    EXPECT_EQ(entries(folder()), (std::vector<std::string>{"selection-started"}));
}

TEST_F(PhotoSelectionJournalTest, AnEmptyListLocksAnEmptySelection) {
    const PhotoSelectionJournal journal(folder());
    EXPECT_TRUE(journal.loadOrLock(picking({})).assetIDs.empty());
    // A stored empty list counts as a finished choice; treating it as nothing chosen yet would run
    // the closure again.
    EXPECT_TRUE(journal.loadOrLock(mustNotPick()).assetIDs.empty());
    EXPECT_EQ(calls_, 1);
}

TEST_F(PhotoSelectionJournalTest, TheFolderStateDecidesWhatHappens) {
    const PhotoSelectionJournal journal(folder());
    journal.loadOrLock(picking(identifiers(3)));

    // Locked without the marker: still the selection.
    fs::remove(markerFile());
    EXPECT_EQ(journal.loadOrLock(mustNotPick()).assetIDs, identifiers(3));

    // The marker without the selection file: interrupted, every time, and nothing is written.
    writeText(markerFile(), "x");
    fs::remove(selectionFile());
    // The second attempt shows that a refusal does not clear the marker and so open the way to a
    // new selection.
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
                  BoundedSelectionError::interrupted);
    }
    EXPECT_EQ(entries(folder()), (std::vector<std::string>{"selection-started"}));
    EXPECT_EQ(readText(markerFile()), "x");
}

TEST_F(PhotoSelectionJournalTest, APickThatBreaksARuleIsRefusedAndLeavesTheFolderInterruptedForGood) {
    auto withDuplicate = identifiers(100);
    // The length stays at 100, within the limit, so only the repeated identifier can cause the
    // refusal.
    withDuplicate[99] = withDuplicate[0];
    auto withEmpty = identifiers(5);
    withEmpty[2].clear();
    const struct {
        const char* name;
        std::vector<std::string> ids;
    } cases[] = {
        {"101 identifiers", identifiers(101)},
        {"a duplicate among 100", withDuplicate},
        {"an empty identifier", withEmpty},
        {"1025 two-byte characters", {repeated("\u00e9", 1025)}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A refused pick leaves its marker behind, so each case needs a folder of its own; in a
        // shared one the second case would already fail as interrupted.
        TempFolder temp;
        const PhotoSelectionJournal journal(temp / "Selection");
        EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock([&] { return c.ids; }); }),
                  BoundedSelectionError::corrupt);
        // The marker was written before the closure ran and no selection or temporary file
        // remains, which is why the next call reports interrupted instead of corrupt.
        EXPECT_EQ(entries(journal.folder()), (std::vector<std::string>{"selection-started"}));
        EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
                  BoundedSelectionError::interrupted);
    }
}

TEST_F(PhotoSelectionJournalTest, AThrowingClosurePassesItsErrorOnAndLeavesTheMarker) {
    const PhotoSelectionJournal journal(folder());
    EXPECT_EQ(failureOf<BoundedSelectionError>([&] {
                  // The return type is spelled out because the body has no return statement from
                  // which to deduce the vector the closure type needs.
                  journal.loadOrLock([]() -> std::vector<std::string> { fail(BoundedSelectionError::exhausted); });
              }),
              BoundedSelectionError::exhausted);
    // An error from the closure uses up the attempt just as a bad list does: later calls are
    // refused without asking again.
    EXPECT_TRUE(fs::exists(markerFile()));
    EXPECT_FALSE(fs::exists(selectionFile()));
    EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
              BoundedSelectionError::interrupted);
}

TEST_F(PhotoSelectionJournalTest, ASelectionFileThatAppearsWhileLockingIsNeverReplaced) {
    const PhotoSelectionJournal journal(folder());
    const std::string foreign = R"({"schemaVersion":1,"limit":100,"assetIDs":["other"]})";
    const std::error_code error = systemErrorOf([&] {
        journal.loadOrLock([&] {
            // Runs after the journal has found no selection and before it publishes its own, the
            // window in which another writer could get in first. The folder exists by now, as
            // writeText would not create it.
            writeText(selectionFile(), foreign);
            return identifiers(2);
        });
    });
    // Publishing has to fail on an existing name. A plain rename would silently overwrite the
    // other file.
    EXPECT_EQ(error, std::errc::file_exists);
    EXPECT_EQ(readText(selectionFile()), foreign);
    // The losing attempt also removes its temporary file.
    EXPECT_EQ(entries(folder()), (std::vector<std::string>{"private-selection.json", "selection-started"}));
}

TEST_F(PhotoSelectionJournalTest, StoredFilesAreCheckedOnEveryReadAndLeftAsTheyAre) {
    // Acceptance depends on the parsed values, not on the bytes: key order and unknown keys do not
    // matter, while both numbers must be integers with the expected value, so 1.0 and "1" are
    // refused.
    const struct {
        const char* name;
        std::string text;
        bool accepted;
    } cases[] = {
        {"keys in another order", R"({"assetIDs":["a","b"],"limit":100,"schemaVersion":1})", true},
        {"an extra key", R"({"schemaVersion":1,"limit":100,"assetIDs":["a","b"],"note":"x"})", true},
        {"schemaVersion 2", R"({"schemaVersion":2,"limit":100,"assetIDs":["a","b"]})", false},
        {"limit 50", R"({"schemaVersion":1,"limit":50,"assetIDs":["a","b"]})", false},
        {"schemaVersion as a string", R"({"schemaVersion":"1","limit":100,"assetIDs":["a","b"]})", false},
        {"schemaVersion 1.0", R"({"schemaVersion":1.0,"limit":100,"assetIDs":["a","b"]})", false},
        {"no limit", R"({"schemaVersion":1,"assetIDs":["a","b"]})", false},
        {"an identifier that is a number", R"({"schemaVersion":1,"limit":100,"assetIDs":["a",2]})", false},
        {"a duplicate", R"({"schemaVersion":1,"limit":100,"assetIDs":["a","a"]})", false},
        {"an array", R"([1,100,["a","b"]])", false},
        {"cut short", R"({"schemaVersion":1,"limit":100,"assetIDs":["a",)", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        const PhotoSelectionJournal journal(temp.path());
        writeText(temp / PhotoSelectionJournal::kSelectionFileName, c.text);
        if (c.accepted) {
            EXPECT_EQ(journal.loadOrLock(mustNotPick()).assetIDs, (std::vector<std::string>{"a", "b"}));
        } else {
            EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
                      BoundedSelectionError::corrupt);
        }
        // Accepted or not, the text is neither normalised nor removed, and no marker appears
        // beside it. A corrupt file thus keeps reporting corrupt on later calls.
        EXPECT_EQ(readText(temp / PhotoSelectionJournal::kSelectionFileName), c.text);
        EXPECT_FALSE(fs::exists(temp / PhotoSelectionJournal::kMarkerFileName));
    }
}

TEST_F(PhotoSelectionJournalTest, AStoredFileOf131072BytesIsReadAndOneByteMoreIsCorrupt) {
    // The body is 48 bytes long, so 131,024 spaces bring it to the cap of 131,072. The content is
    // valid at both sizes, leaving the size as the only reason to refuse.
    const std::string body = R"({"schemaVersion":1,"limit":100,"assetIDs":["a"]})";
    for (const std::size_t size : {std::size_t{131'072}, std::size_t{131'073}}) {
        SCOPED_TRACE(size);
        TempFolder temp;
        // Trailing white space is part of a JSON text, so the file parses at any size.
        writeText(temp / PhotoSelectionJournal::kSelectionFileName, body + std::string(size - body.size(), ' '));
        ASSERT_EQ(fs::file_size(temp / PhotoSelectionJournal::kSelectionFileName), size);
        const PhotoSelectionJournal journal(temp.path());
        if (size == 131'072) {
            EXPECT_EQ(journal.loadOrLock(mustNotPick()).assetIDs, (std::vector<std::string>{"a"}));
        } else {
            EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
                      BoundedSelectionError::corrupt);
        }
    }
}

TEST_F(PhotoSelectionJournalTest, ALockedSelectionOverTheFileCapIsReturnedOnceAndRefusedAfterwards) {
    // 100 identifiers of 1024 two-byte characters: about 205,000 bytes, every identifier valid.
    std::vector<std::string> ids;
    // Starting at 100 keeps the number at three digits, so each identifier has 3 + 1021 = 1024
    // characters, the longest allowed, in 3 + 2042 = 2045 bytes.
    for (int i = 0; i < 100; ++i) ids.push_back(std::to_string(100 + i) + repeated("\u00e9", 1021));
    const PhotoSelectionJournal journal(folder());
    // The cap applies when a stored file is read, not when it is written, so the first call
    // succeeds and the next one meets the oversized file.
    EXPECT_EQ(journal.loadOrLock(picking(ids)).assetIDs, ids);
    EXPECT_GT(fs::file_size(selectionFile()), 131'072u);
    EXPECT_EQ(failureOf<BoundedSelectionError>([&] { journal.loadOrLock(mustNotPick()); }),
              BoundedSelectionError::corrupt);
}

TEST_F(PhotoSelectionJournalTest, AnUnreadableSelectionFileGivesItsReadError) {
    fs::create_directories(folder());
    // The link's target does not exist. If the journal followed the link it would see a missing
    // file and start a new selection; refusing to follow gives ELOOP instead.
    fs::create_symlink(temp_ / "elsewhere.json", selectionFile());
    EXPECT_EQ(systemErrorOf([&] { PhotoSelectionJournal(folder()).loadOrLock(mustNotPick()); }).value(), ELOOP);
    // A failed read ends the call before locking begins, so it does not turn the folder into an
    // interrupted one.
    EXPECT_FALSE(fs::exists(markerFile()));
}

TEST(LockedPhotoSelectionTest, IdentifiersAreMeasuredInUserPerceivedCharacters) {
    // The lengths separate characters from bytes and code points: 1024 combined characters are
    // 2048 code points in 3072 bytes, and 1024 flags take 8192 bytes, yet both are within the
    // limit.
    const struct {
        const char* name;
        std::string id;
        bool valid;
    } cases[] = {
        {"1024 ASCII", std::string(1024, 'a'), true},
        {"1025 ASCII", std::string(1025, 'a'), false},
        {"1024 two-byte characters", repeated("\u00e9", 1024), true},
        {"1025 two-byte characters", repeated("\u00e9", 1025), false},
        // e + combining acute accent: two code points, one character.
        {"1024 combined characters", repeated("e\u0301", 1024), true},
        {"1025 combined characters", repeated("e\u0301", 1025), false},
        // A regional indicator pair (a flag): eight bytes, one character.
        {"1024 flags", repeated("\U0001F1F9\U0001F1ED", 1024), true},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.valid) {
            // The constructor validates, so building the object is the whole check.
            EXPECT_NO_THROW(LockedPhotoSelection({c.id}));
        } else {
            EXPECT_EQ(failureOf<BoundedSelectionError>([&] { LockedPhotoSelection({c.id}); }),
                      BoundedSelectionError::corrupt);
        }
    }
}

TEST(LockedPhotoSelectionTest, CountsAndVersionAreChecked) {
    EXPECT_NO_THROW(LockedPhotoSelection(identifiers(100)));
    EXPECT_EQ(failureOf<BoundedSelectionError>([] { LockedPhotoSelection(identifiers(101)); }),
              BoundedSelectionError::corrupt);
    LockedPhotoSelection selection(identifiers(2));
    // The fields can be changed after construction, which is why validate has to check them again.
    selection.schemaVersion = 2;
    EXPECT_EQ(failureOf<BoundedSelectionError>([&] { selection.validate(); }), BoundedSelectionError::corrupt);
    // Puts the version right again so that the limit is the only wrong value.
    selection.schemaVersion = 1;
    selection.limit = 50;
    EXPECT_EQ(failureOf<BoundedSelectionError>([&] { selection.validate(); }), BoundedSelectionError::corrupt);
}

}  // namespace
