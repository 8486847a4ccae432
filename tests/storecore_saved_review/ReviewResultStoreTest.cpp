/*
 * Tests a store that keeps one review in a file and, beside it, a small hint with the selected
 * group. A typical case saves a result, keeps the bytes on disk, changes the result or the disk,
 * and compares the bytes and the answers afterwards. load lays the hint over the saved review
 * while loadVerified shows the file alone with its digest, which tells the two files apart. The
 * instance under test holds a cache of what it wrote, so fresh instances on the same folder stand
 * for another run or another writer.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>
#include <stop_token>
#include <string>

#include "SavedReviewFixture.h"
#include "StoreCore/SavedReview/ReviewNavigation.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"
#include "StoreCore/Shared/AtomicFileWriter.h"
#include "StoreCore/Shared/StoreFileCause.h"
#include "StoreFolderFixture.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// Runs the body and gives the name of the refusal code it threw. Other exception types are not
// caught here and go on to the caller, so the tests that expect a std::runtime_error use
// EXPECT_THROW instead.
std::string refusal(const std::function<void()>& body) {
    try {
        body();
    } catch (const Failure<SavedReviewError>& failure) {
        return failureName(failure.code());
    }
    return "";
}

// A result completed a minute before the test binary started, by the real clock the store checks against;
// the same value on every call, so results made at different moments compare equal.
SavedReviewResult recentResult() {
    // The floor is needed because the file keeps whole seconds: with a fraction, a loaded result
    // would differ from the saved one and the comparisons of whole results would fail.
    static const double completedAt = std::floor(secondsSince1970Now()) - 60;
    SavedReviewResult result = smallResult();
    result.completedAt = completedAt;
    return result;
}

// Paths under root_ for one store. Nothing here creates the folder; the first save does, so a test
// can remove the folder and go on with a new store.
class ReviewResultStoreTest : public StoreFolderFixture {
protected:
    fs::path folder() const { return root_ / "Results"; }
    fs::path file() const { return folder() / kSavedReviewFileName; }
    fs::path hint() const { return folder() / ReviewNavigation::kFileName; }
};

}  // namespace

TEST_F(ReviewResultStoreTest, ChangingOnlyTheSelectionWritesOnlyTheHint) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    SavedReviewResult result = recentResult();
    store.save(result);
    const std::string saved = read(file());
    const auto digest = store.currentFileDigest();

    result.selectedGroup = 2;
    store.save(result);
    EXPECT_EQ(read(file()), saved);
    ASSERT_TRUE(fs::exists(hint()));
    EXPECT_EQ(store.load()->selectedGroup, 2);
    // The file was written without a selection and still says so: loadVerified reports what the
    // digest covers, and load adds the 2 from the hint.
    EXPECT_EQ(store.loadVerified()->first.selectedGroup, std::nullopt);
    EXPECT_EQ(store.loadVerified()->second, *digest);

    // The same result again also takes the hint road; a fresh instance sees the hint too.
    const std::string hintBefore = read(hint());
    fs::remove(hint());
    store.save(result);
    EXPECT_EQ(read(hint()), hintBefore);
    EXPECT_EQ(ReviewResultStore(folder(), ReviewScope::synthetic).load()->selectedGroup, 2);
}

TEST_F(ReviewResultStoreTest, ASelectionOutOfRangeTakesTheFullRoadAndIsRefused) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    SavedReviewResult result = recentResult();
    store.save(result);
    const std::string saved = read(file());
    // The result has three groups, so 3 is the first index past the end.
    result.selectedGroup = 3;
    EXPECT_EQ(refusal([&] { store.save(result); }), "invalid");
    EXPECT_EQ(read(file()), saved);
    EXPECT_FALSE(fs::exists(hint()));
}

TEST_F(ReviewResultStoreTest, AMissingOrReplacedFileIsWrittenWholeAgain) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    SavedReviewResult result = recentResult();
    store.save(result);
    fs::remove(file());
    // The store still remembers the review it wrote, but a hint needs its file beside it, so the
    // save has to look at the disk and write the file whole, selection included.
    result.selectedGroup = 1;
    store.save(result);
    EXPECT_TRUE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(hint()));

    // Another writer replaces the file: the next selection change rewrites it, and load re-reads.
    SavedReviewResult other = recentResult();
    other.groups.pop_back();
    ReviewResultStore(folder(), ReviewScope::synthetic).save(other);
    result.selectedGroup = 0;
    store.save(result);
    EXPECT_FALSE(fs::exists(hint()));
    ReviewResultStore(folder(), ReviewScope::synthetic).save(other);
    // The store last wrote three groups itself; getting two shows that load noticed the other file
    // and did not answer from its cache.
    EXPECT_EQ(store.load()->groups.size(), 2u);
}

// Only the selection is given: the store writes it for the review it holds while that review is on disk, and
// refuses when it holds none.
TEST_F(ReviewResultStoreTest, ANavigationSaveWritesTheSelectionOfTheHeldReview) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    EXPECT_EQ(refusal([&] { store.saveNavigation(0); }), "invalid");
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_FALSE(fs::exists(hint()));

    const SavedReviewResult result = recentResult();
    store.save(result);
    const std::string saved = read(file());
    store.saveNavigation(2);
    EXPECT_EQ(read(file()), saved);
    EXPECT_EQ(ReviewResultStore(folder(), ReviewScope::synthetic).load()->selectedGroup, 2);

    const std::string hintText = read(hint());
    for (std::int64_t outside : {3, -1}) {
        EXPECT_EQ(refusal([&] { store.saveNavigation(outside); }), "invalid") << outside;
    }
    std::stop_source stopped;
    stopped.request_stop();
    // A stop already asked for makes the call return without a throw and without writing. Had it
    // run, the empty selection would have replaced the 2 in the hint and the comparison with
    // hintText would fail.
    store.saveNavigation(std::nullopt, stopped.get_token());
    store.setBeforeCommit([] { throw std::runtime_error("disk went away"); });
    EXPECT_THROW(store.saveNavigation(0), std::runtime_error);
    EXPECT_EQ(read(file()), saved);
    EXPECT_EQ(read(hint()), hintText);
    store.setBeforeCommit(nullptr);

    // Another process saved its own review (another copy open on the library, whose scan came later): a
    // selection made here writes nothing, so the other copy's review and hint stand. Likewise once the file
    // is gone.
    const pid_t child = ::fork();
    // A real second process shares no memory with store after the fork, so the parent can learn of
    // the other review from the disk alone. recentResult fixed its time before the fork, so both
    // processes use the same one. The child ends through _exit, so the fixture's teardown and the
    // gtest report do not run twice.
    if (child == 0) {
        SavedReviewResult other = recentResult();
        other.groups.pop_back();
        other.selectedGroup = 0;
        try {
            ReviewResultStore theirs(folder(), ReviewScope::synthetic);
            theirs.save(other);
            theirs.saveNavigation(1);
        } catch (...) {
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string otherFile = read(file());
    const std::string otherHint = read(hint());
    store.saveNavigation(1);
    EXPECT_EQ(read(file()), otherFile);
    EXPECT_EQ(read(hint()), otherHint);
    const std::optional<SavedReviewResult> there = ReviewResultStore(folder(), ReviewScope::synthetic).load();
    ASSERT_TRUE(there);
    EXPECT_EQ(there->groups.size(), result.groups.size() - 1);
    // The other process saved selection 0 in the file and then 1 through saveNavigation, so this 1
    // comes from its hint.
    EXPECT_EQ(there->selectedGroup, 1);

    fs::remove(file());
    store.saveNavigation(0);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(read(hint()), otherHint);
}

TEST_F(ReviewResultStoreTest, LoadWithoutAFileGivesNothingAndKeepsTheWriteCache) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    EXPECT_EQ(store.load(), std::nullopt);
    store.save(recentResult());
    const auto digest = *store.currentFileDigest();
    fs::remove(file());
    EXPECT_EQ(store.load(), std::nullopt);
    // The lookup goes by digest to what this instance wrote, not to the disk; a load that finds
    // nothing must leave that entry alone.
    EXPECT_EQ(store.lastWrittenResult(digest), recentResult());
    EXPECT_EQ(store.currentFileDigest(), std::nullopt);
}

TEST_F(ReviewResultStoreTest, AReadResultIsNotALastWrittenOne) {
    ReviewResultStore(folder(), ReviewScope::synthetic).save(recentResult());
    ReviewResultStore reader(folder(), ReviewScope::synthetic);
    const auto verified = reader.loadVerified();
    ASSERT_TRUE(verified);
    // The digest is the right key for the file, yet nothing is found: reading a review does not
    // count as writing it.
    EXPECT_EQ(reader.lastWrittenResult(verified->second), std::nullopt);
}

// Each damage of a written file is refused by load and loadVerified; the store neither repairs nor removes
// the file, and its cache still answers for the file it wrote once that file is back.
TEST_F(ReviewResultStoreTest, DamageTable) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    const SavedReviewResult result = recentResult();
    store.save(result);
    const std::string good = read(file());
    const std::string digest = *store.currentFileDigest();

    // Starts from the undamaged text on each call and changes the first match, so damages do not
    // add up from row to row.
    auto replaced = [&](std::string from, std::string to) {
        std::string text = good;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // The 13 characters are the quoted key, the colon and the opening quote, so integrityAt is the
    // first of the 64 digits.
    const auto integrityAt = good.find(R"("integrity":")") + 13;
    std::string flippedDigest = good;
    flippedDigest[integrityAt + 10] = flippedDigest[integrityAt + 10] == '0' ? '1' : '0';
    std::string upperDigest = good;
    // Capitals spell the same number, so a refusal here means that the spelling of the digest
    // counts and not just its value.
    for (std::size_t i = integrityAt; i < integrityAt + 64; ++i)
        upperDigest[i] = static_cast<char>(std::toupper(upperDigest[i]));

    SavedReviewResult future = result;
    future.completedAt = std::floor(secondsSince1970Now()) + 400;
    const fs::path futureFolder = root_ / "Future";
    // Written by the ordinary writing function, so the integrity fits the content and the
    // completion time is what is left to refuse.
    writeSavedReviewFile(future, futureFolder, ReviewScope::synthetic, {});
    const std::string futureText = read(futureFolder / kSavedReviewFileName);

    struct Damage {
        const char* name;
        std::function<void()> apply;
        const char* expected;
    };
    // A changed letter in the scope gives "invalid", since the value then names no scope, whereas
    // a real scope other than the store's gives "incompatible" in the last check of this test. The
    // padded row is one byte over the bound.
    const std::vector<Damage> damages = {
        {"byte in a value", [&] { put(file(), replaced(R"("byteCount":150)", R"("byteCount":151)")); }, "invalid"},
        {"byte in the scope value", [&] { put(file(), replaced(R"("synthetic")", R"("synthetia")")); }, "invalid"},
        {"byte in a key", [&] { put(file(), replaced(R"("assetSlot":5)", R"("assetSlou":5)")); }, "invalid"},
        {"byte in the digest", [&] { put(file(), flippedDigest); }, "invalid"},
        {"upper-case digest", [&] { put(file(), upperDigest); }, "invalid"},
        {"truncated", [&] { put(file(), good.substr(0, good.size() - 1)); }, "invalid"},
        {"extra key", [&] { put(file(), replaced(R"("assetCount")", R"("extra":1,"assetCount")")); }, "invalid"},
        {"repeated key", [&] { put(file(), replaced(R"("assetCount":5)", R"("assetCount":5,"assetCount":5)")); },
         "invalid"},
        {"byte after the object", [&] { put(file(), good + "x"); }, "invalid"},
        {"symbolic link",
         [&] {
             // The link leads to the good bytes, so the refusal comes from its being a link and
             // not from the content.
             put(root_ / "elsewhere.json", good);
             fs::remove(file());
             fs::create_symlink(root_ / "elsewhere.json", file());
         },
         "invalid"},
        {"over the bound", [&] { put(file(), good + std::string(kSavedReviewByteBound + 1 - good.size(), ' ')); },
         "invalid"},
        {"completed 400 s ahead", [&] { put(file(), futureText); }, "invalid"},
    };
    for (const auto& damage : damages) {
        damage.apply();
        const std::string damaged = read(file());
        EXPECT_EQ(refusal([&] { store.load(); }), damage.expected) << damage.name;
        EXPECT_EQ(refusal([&] { store.loadVerified(); }), damage.expected) << damage.name;
        EXPECT_EQ(read(file()), damaged) << damage.name;
        EXPECT_EQ(store.lastWrittenResult(digest), result) << damage.name;
        // Removed before the good text is put back, since writing to the name could follow the
        // link of the symbolic link row and leave the link standing.
        fs::remove(file());
        put(file(), good);
        EXPECT_EQ(store.load(), result) << damage.name;
    }

    // Exactly at the bound (whitespace after the object is allowed) is read.
    put(file(), good + std::string(kSavedReviewByteBound - good.size(), '\n'));
    EXPECT_EQ(ReviewResultStore(folder(), ReviewScope::synthetic).load(), result);

    // Another scope: well-formed data of another kind.
    put(file(), good);
    EXPECT_EQ(refusal([&] { ReviewResultStore(folder(), ReviewScope::photosLibrary).load(); }), "incompatible");
}

TEST_F(ReviewResultStoreTest, AFailedFullSaveLeavesFileHintAndCachesAsTheyWere) {
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    SavedReviewResult result = recentResult();
    store.save(result);
    result.selectedGroup = 1;
    store.save(result);
    const std::string saved = read(file());
    const std::string hintText = read(hint());
    const std::string digest = *store.currentFileDigest();

    SavedReviewResult changed = recentResult();
    changed.groups.pop_back();
    store.setBeforeCommit([] { throw std::runtime_error("disk went away"); });
    EXPECT_THROW(store.save(changed), std::runtime_error);
    SavedReviewResult otherScope = changed;
    otherScope.scope = ReviewScope::boundedPhotos;
    // The throwing hook is still set, yet the answer is "incompatible": the scope is checked
    // before the point where the hook runs.
    EXPECT_EQ(refusal([&] { store.save(otherScope); }), "incompatible");

    EXPECT_EQ(read(file()), saved);
    EXPECT_EQ(read(hint()), hintText);
    // The cached result carries no selection, like the file its digest belongs to; the 1 in the
    // next check comes from the hint.
    EXPECT_EQ(store.lastWrittenResult(digest), recentResult());
    EXPECT_EQ(store.load()->selectedGroup, 1);
}

TEST_F(ReviewResultStoreTest, FilesAre0600InA0700FolderWhateverTheUmask) {
    // With a mask of 0 the system takes no permission bits away, so the modes checked below are
    // those the store asked for. The mask belongs to the whole process and is put back before the
    // checks, so a failed ASSERT cannot leave it at 0.
    const mode_t previous = ::umask(0);
    ReviewResultStore store(folder(), ReviewScope::synthetic);
    SavedReviewResult result = recentResult();
    store.save(result);
    result.selectedGroup = 0;
    store.save(result);
    ::umask(previous);
    struct stat st {};
    ASSERT_EQ(::stat(folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (const auto& path : {file(), hint()}) {
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
    }
}

// A complete temporary file a stopped writer left beside the saved review, which turns into a link, a folder
// or a special file before it is taken: the refusal names that entry, not the good saved review beside it,
// which stays as it was. Moving the entry aside, as the line says, leaves the store whole: the saved review
// reads back and a later save writes as ever.
TEST_F(ReviewResultStoreTest, APendingEntryThatIsNoFileIsNamedAsItselfAndTheSavedReviewStays) {
    const SavedReviewResult earlier = recentResult();
    SavedReviewResult later = recentResult();
    later.groups.pop_back();
    const fs::path elsewhere = root_ / "Elsewhere";
    writeSavedReviewFile(later, elsewhere, ReviewScope::synthetic, {});
    const std::string laterBytes = read(elsewhere / kSavedReviewFileName);

    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
    };
    const Row rows[] = {
        {"a link", [&](const fs::path& entry) { fs::create_symlink(elsewhere / kSavedReviewFileName, entry); }},
        {"a folder",
         [&](const fs::path& entry) {
             fs::create_directory(entry);
             put(entry / "kept", laterBytes);
         }},
        {"a fifo", [&](const fs::path& entry) { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(folder());
        ReviewResultStore store(folder(), ReviewScope::synthetic);
        store.save(earlier);
        const std::string good = read(file());
        // adoptInterruptedWrite is given no path; it finds the entry in the folder by itself.
        const fs::path entry = folder() / (std::string(kPendingFilePrefix) + "0B1C2D3E-4F50-4617-8899-AABBCCDDEEFF");
        put(entry, laterBytes);

        std::optional<StoreFileCause> cause;
        try {
            // The callback runs after the pending file has been read and before it is taken, which
            // is the moment to swap the entry. Returning true agrees to the taking, so the refusal
            // comes from what the store then finds under the name.
            store.adoptInterruptedWrite([&](const SavedReviewResult& candidate) {
                EXPECT_EQ(candidate, later);
                fs::remove(entry);
                row.make(entry);
                return true;
            });
            ADD_FAILURE() << "taken";
        } catch (...) {
            cause = storeFileCause(std::current_exception());
        }
        ASSERT_TRUE(cause);
        EXPECT_EQ(cause->problem(), StoreFileProblem::notRegularFile);
        EXPECT_EQ(cause->path(), entry);
        EXPECT_EQ(read(file()), good);
        EXPECT_EQ(store.load(), earlier);

        // The way out: the entry moved aside. Nothing is left to take, the saved review stands, and the
        // moved entry still holds what it held.
        const fs::path aside = root_ / (std::string("moved-") + row.name);
        fs::rename(entry, aside);
        EXPECT_FALSE(store.adoptInterruptedWrite([](const SavedReviewResult&) { return true; }));
        EXPECT_EQ(ReviewResultStore(folder(), ReviewScope::synthetic).load(), earlier);
        // The fifo gets no check of its content, because an ordinary open for reading waits for a
        // writer.
        if (fs::is_symlink(aside)) {
            EXPECT_EQ(read(aside), laterBytes);
        } else if (fs::is_directory(aside)) {
            EXPECT_EQ(read(aside / "kept"), laterBytes);
        }
        store.save(later);
        EXPECT_EQ(ReviewResultStore(folder(), ReviewScope::synthetic).load(), later);
        fs::remove_all(aside);
    }
}
