// Every store file the review model reads or writes, damaged every way a store file can be damaged: what the
// user sees names the file or folder and says what to do, and doing it brings the store back with nothing
// lost. The lines are spelled out here as the user reads them.
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/SavedReview/ReviewNavigation.h"
#include "StoreCore/SavedReview/SavedReviewFile.h"
#include "StoreCore/Shared/StoredFileRead.h"
#include "tests/storecore_reviewmodel/ReviewModelFixture.h"
#include "tests/storecore_reviewmodel/UserLines.h"
#include "tests/support/StoreFileDamage.h"

namespace lumasift {
namespace {

namespace fs = std::filesystem;
using testing::damagedFileLine;
using testing::damagedLockLine;
using testing::damagedQueueLine;
using testing::joined;
using testing::notRegularLedgerLine;
using testing::notRegularLine;
using testing::startedAnewLine;
using testing::unreadableLine;

enum class Store { savedReview, navigation, preferences, ledger, sessions, albumQueue, albumKey, albumLock };
// readDenied, readError and tooManyFiles refuse every read of the store's file (EACCES, EIO, EMFILE);
// fileReadOnly refuses the file's replacement alone, as a read-only bind mount of that one file does (EBUSY)
// while its folder stays writable.
enum class Damage {
    folder,
    link,
    fifo,
    socket,
    flippedByte,
    cutFile,
    readOnly,
    diskFull,
    readDenied,
    readError,
    tooManyFiles,
    fileReadOnly,
};

const char* storeName(Store store) {
    switch (store) {
        case Store::savedReview: return "saved review";
        case Store::navigation: return "navigation";
        case Store::preferences: return "preferences";
        case Store::ledger: return "ledger";
        case Store::sessions: return "sessions";
        case Store::albumQueue: return "album queue";
        case Store::albumKey: return "album queue key";
        case Store::albumLock: return "album queue lock";
    }
    return "";
}

const char* damageName(Damage damage) {
    switch (damage) {
        case Damage::folder: return "a folder";
        case Damage::link: return "a link";
        case Damage::fifo: return "a fifo";
        case Damage::socket: return "a socket";
        case Damage::flippedByte: return "a flipped byte";
        case Damage::cutFile: return "a cut file";
        case Damage::readOnly: return "read-only";
        case Damage::diskFull: return "disk full";
        case Damage::readDenied: return "read denied";
        case Damage::readError: return "read error";
        case Damage::tooManyFiles: return "too many open files";
        case Damage::fileReadOnly: return "the file alone read-only";
    }
    return "";
}

bool readFault(Damage damage) {
    return damage == Damage::readDenied || damage == Damage::readError || damage == Damage::tooManyFiles;
}
bool structural(Damage damage) {
    return damage != Damage::readOnly && damage != Damage::diskFull && damage != Damage::fileReadOnly &&
           !readFault(damage);
}

std::string readOnly(const fs::path& path) {
    return path.string() +
           " cannot be written: this account may not write there. Make it writable and try again; "
           "nothing was lost.";
}
std::string readFailed(const fs::path& path) {
    return path.string() +
           " could not be read: the system refused or failed the read, and the file was kept as it is. Try again, "
           "or restart Lumasift if it keeps failing; nothing was lost.";
}
std::string diskFull(const fs::path& path) {
    return "The disk is full: " + path.string() +
           " could not be written. Free some space and try again; nothing was lost.";
}
std::string keyLine(const fs::path& key, const fs::path& folder) {
    return "The album queue's key " + key.string() +
           " is damaged or is not a regular file, so the queue beside it cannot be checked. Move the folder " +
           folder.string() +
           " aside; the queue starts anew and what it held stays in the moved folder. A new queue does not know the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\".";
}

std::string bytesOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The ledger's own identity as its file spells it.
std::string ledgerID(const std::string& ledger) {
    const std::string key = "\"ledgerID\":\"";
    const std::size_t start = ledger.find(key);
    EXPECT_NE(start, std::string::npos);
    if (start == std::string::npos) return ledger;
    return ledger.substr(start, key.size() + 36);
}

// What a damage left where the file was, so that after the way out the moved entry can be checked whole.
struct Damaged {
    fs::path path;
    std::string bytes;  // a flipped or cut file's bytes; a folder's marker file's; a link target's
};

Damaged damage(const fs::path& path, Damage kind) {
    Damaged left{path, {}};
    switch (kind) {
        case Damage::folder:
            fs::remove(path);
            fs::create_directory(path);
            std::ofstream(path / "kept") << "the folder's own file";
            left.bytes = "the folder's own file";
            break;
        case Damage::link:
            // The file itself moves away and a link to it takes its place: it is never followed.
            fs::rename(path, path.parent_path() / "link-target");
            left.bytes = bytesOf(path.parent_path() / "link-target");
            fs::create_symlink(path.parent_path() / "link-target", path);
            break;
        case Damage::fifo:
            fs::remove(path);
            EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
            break;
        case Damage::socket:
            fs::remove(path);
            testing::bindSocketAt(path);
            break;
        case Damage::flippedByte: {
            std::string bytes = bytesOf(path);
            EXPECT_GT(bytes.size(), 20u);
            bytes[bytes.size() / 2] = static_cast<char>(bytes[bytes.size() / 2] ^ 0x20);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            left.bytes = bytes;
            break;
        }
        case Damage::cutFile: {
            std::string bytes = bytesOf(path);
            bytes.resize(bytes.size() / 2);
            std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
            left.bytes = bytes;
            break;
        }
        case Damage::readOnly:
        case Damage::diskFull:
        case Damage::readDenied:
        case Damage::readError:
        case Damage::tooManyFiles:
        case Damage::fileReadOnly: break;
    }
    return left;
}

// The way out of a structural damage: the entry moved aside. What it held is still there.
void moveAside(const Damaged& damaged, Damage kind) {
    const fs::path aside = damaged.path.string() + ".moved";
    fs::rename(damaged.path, aside);
    switch (kind) {
        case Damage::folder: EXPECT_EQ(bytesOf(aside / "kept"), damaged.bytes); break;
        case Damage::link:
            EXPECT_TRUE(fs::is_symlink(aside));
            EXPECT_EQ(bytesOf(aside.parent_path() / "link-target"), damaged.bytes);
            break;
        case Damage::fifo: EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside))); break;
        case Damage::socket: EXPECT_TRUE(fs::is_socket(fs::symlink_status(aside))); break;
        case Damage::flippedByte:
        case Damage::cutFile: EXPECT_EQ(bytesOf(aside), damaged.bytes); break;
        case Damage::readOnly:
        case Damage::diskFull:
        case Damage::readDenied:
        case Damage::readError:
        case Damage::tooManyFiles:
        case Damage::fileReadOnly: break;
    }
}

// A write fault for as long as it lives: this account may not write in the folder, the disk is full, or the
// file alone (path) may not be replaced.
struct WriteFault {
    explicit WriteFault(Damage kind, fs::path path = {}) : path_(std::move(path)) {
        if (kind == Damage::readOnly) setBoundedWriteFaultForTesting(EACCES);
        if (kind == Damage::diskFull) setBoundedWriteFaultForTesting(ENOSPC);
        if (kind == Damage::fileReadOnly) setTargetReplaceFaultForTesting(path_, EBUSY);
    }
    ~WriteFault() {
        setBoundedWriteFaultForTesting(0);
        setTargetReplaceFaultForTesting(path_, 0);
    }
    WriteFault(const WriteFault&) = delete;
    WriteFault& operator=(const WriteFault&) = delete;

private:
    fs::path path_;
};

// Every read of the file at path refused for as long as it lives.
struct ReadFault {
    ReadFault(Damage kind, fs::path path) : path_(std::move(path)) {
        const int error = kind == Damage::readDenied ? EACCES : kind == Damage::readError ? EIO : EMFILE;
        setStoredFileReadFaultForTesting(path_, error);
    }
    ~ReadFault() { setStoredFileReadFaultForTesting(path_, 0); }
    ReadFault(const ReadFault&) = delete;
    ReadFault& operator=(const ReadFault&) = delete;

private:
    fs::path path_;
};

// The line under a refused write: the folder is named for a write it refused or a full disk, the file for
// its own refusal.
std::string faultLine(Damage kind, const fs::path& folder, const fs::path& file) {
    if (kind == Damage::fileReadOnly) return readOnly(file);
    return kind == Damage::readOnly ? readOnly(folder) : diskFull(folder);
}
// The line under a refused read: the file, never as damaged.
std::string readLine(Damage kind, const fs::path& file) {
    // The album queue's key checks the queue beside it: its line says that the queue cannot be checked either.
    if (kind == Damage::readDenied && file.filename() == AlbumQueueStore::kKeyFileName) {
        return "The album queue's key " + file.string() +
               " cannot be read by this account, so the queue beside it cannot be checked. Make it readable by this "
               "account and try again; nothing was lost.";
    }
    return kind == Damage::readDenied ? unreadableLine(file) : readFailed(file);
}

class StoreCauseTableTest : public testing::ReviewModelTest {
protected:
    struct Row {
        fs::path root;
        fs::path results() const { return root / "Results"; }
        fs::path trial() const { return root / "Trial"; }
        fs::path preferences() const { return results() / "Preferences" / ReviewPreferencesStore::kFileName; }
        fs::path queueFolder() const { return results() / AlbumQueueStore::kFolderName; }
    };

    std::shared_ptr<ReviewModel> model(const Row& row) {
        auto made = makeModel(std::make_shared<ReviewResultStore>(row.results(), ReviewScope::synthetic),
                              ReviewScope::synthetic,
                              std::make_shared<TrialDecisionStore>(row.trial(), ReviewScope::synthetic));
        EXPECT_TRUE(executor_.runUntil([&] { return made->storeViewsSettled() && made->sessionsSettled(); }));
        return made;
    }
    // Scans until the result is saved and bound.
    void scan(const std::shared_ptr<ReviewModel>& on) {
        ASSERT_TRUE(on->startScan());
        answer(client_->waitForCall(), testing::smallReport());
    }
    // The route of the group at index: a restored review names its groups by their place.
    static ReviewRoute groupRoute(const std::shared_ptr<ReviewModel>& on, int index) {
        if (on->restoredResult()) return ReviewRoute::group(SavedReviewResult::historicalGroupID(index));
        return ReviewRoute::group(testing::hex64(static_cast<char>('1' + index)));
    }
    void open(const std::shared_ptr<ReviewModel>& on, int index) {
        on->navigate(groupRoute(on, index));
        settleNavigation(on);
        ASSERT_TRUE(executor_.runUntil([&] { return on->storeViewsSettled(); }));
    }
    // Every store file written once: a saved and bound review, its navigation hint, preferences and the
    // album queue with its key.
    std::shared_ptr<ReviewModel> stored(const Row& row) {
        auto first = model(row);
        scan(first);
        open(first, 1);
        EXPECT_TRUE(first->savePreferences(kSaved));
        EXPECT_TRUE(fs::is_regular_file(row.queueFolder() / AlbumQueueStore::kFileName));
        EXPECT_TRUE(fs::is_regular_file(row.queueFolder() / AlbumQueueStore::kKeyFileName));
        return first;
    }

    void run(Store store, Damage kind);

    static inline const ReviewPreferences kSaved = [] {
        ReviewPreferences preferences;
        preferences.language = ReviewLanguage::thai;
        preferences.protectAlbums = false;
        return preferences;
    }();
};

void StoreCauseTableTest::run(Store store, Damage kind) {
    SCOPED_TRACE(std::string(storeName(store)) + " × " + damageName(kind));
    static int rows = 0;
    const Row row{folder_.path() / ("row" + std::to_string(++rows))};
    auto first = stored(row);
    const fs::path queueFile = row.queueFolder() / AlbumQueueStore::kFileName;
    const fs::path keyFile = row.queueFolder() / AlbumQueueStore::kKeyFileName;

    switch (store) {
        case Store::savedReview: {
            const fs::path path = row.results() / kSavedReviewFileName;
            if (readFault(kind)) {
                const std::string earlier = bytesOf(path);
                {
                    ReadFault fault(kind, path);
                    EXPECT_EQ(model(row)->persistenceNotice(), joined(kSavedReviewUnopenedNotice, readLine(kind, path)));
                }
                EXPECT_EQ(bytesOf(path), earlier);
                // The way out: the file readable again brings the review back as it was.
                auto mended = model(row);
                EXPECT_FALSE(mended->persistenceNotice());
                EXPECT_TRUE(mended->restoredResult());
                return;
            }
            if (!structural(kind)) {
                const std::string earlier = bytesOf(path);
                {
                    WriteFault fault(kind, path);
                    scan(first);
                }
                EXPECT_EQ(first->persistenceNotice(), joined(kResultUnsavedNotice, faultLine(kind, row.results(), path)));
                EXPECT_EQ(bytesOf(path), earlier);
                scan(first);  // the way out: the same scan saves once the disk takes it
                EXPECT_FALSE(first->persistenceNotice());
                EXPECT_TRUE(model(row)->restoredResult());
                return;
            }
            const Damaged left = damage(path, kind);
            auto refused = model(row);
            const std::string line = kind == Damage::flippedByte || kind == Damage::cutFile ? damagedFileLine(path)
                                                                                            : notRegularLine(path);
            EXPECT_EQ(refused->persistenceNotice(), joined(kSavedReviewUnopenedNotice, line));
            if (kind != Damage::flippedByte && kind != Damage::cutFile) {
                // Every scan is refused the same way, and says why.
                scan(refused);
                EXPECT_EQ(refused->persistenceNotice(), joined(kResultUnsavedNotice, line));
            }
            moveAside(left, kind);
            auto mended = model(row);
            EXPECT_FALSE(mended->persistenceNotice());
            scan(mended);
            EXPECT_FALSE(mended->persistenceNotice());
            EXPECT_TRUE(model(row)->restoredResult());
            return;
        }
        case Store::navigation: {
            const fs::path path = row.results() / ReviewNavigation::kFileName;
            if (!structural(kind)) {
                {
                    WriteFault fault(kind, path);
                    open(first, 2);
                }
                EXPECT_EQ(first->persistenceNotice(),
                          joined(kNavigationUnsavedNotice, faultLine(kind, row.results(), path)));
                open(first, 0);
                EXPECT_FALSE(first->persistenceNotice());
                EXPECT_EQ(model(row)->route(), ReviewRoute::group(SavedReviewResult::historicalGroupID(0)));
                return;
            }
            const Damaged left = damage(path, kind);
            if (kind == Damage::flippedByte || kind == Damage::cutFile) {
                // A hint that does not check out is no hint: the review opens without it, and the next
                // selection writes a new one.
                auto restored = model(row);
                EXPECT_TRUE(restored->restoredResult());
                EXPECT_FALSE(restored->persistenceNotice());
                open(restored, 0);
                EXPECT_FALSE(restored->persistenceNotice());
                EXPECT_EQ(model(row)->route(), ReviewRoute::group(SavedReviewResult::historicalGroupID(0)));
                return;
            }
            open(first, 2);
            EXPECT_EQ(first->persistenceNotice(), joined(kNavigationUnsavedNotice, notRegularLine(path)));
            moveAside(left, kind);
            open(first, 0);
            EXPECT_FALSE(first->persistenceNotice());
            EXPECT_EQ(model(row)->route(), ReviewRoute::group(SavedReviewResult::historicalGroupID(0)));
            return;
        }
        case Store::preferences: {
            const fs::path path = row.preferences();
            ReviewPreferences other = kSaved;
            other.preferHigherResolution = !other.preferHigherResolution;
            if (readFault(kind)) {
                const std::string before = bytesOf(path);
                {
                    ReadFault fault(kind, path);
                    EXPECT_EQ(model(row)->preferencesNotice(),
                              joined(kPreferencesUnverifiedNotice, readLine(kind, path)));
                }
                EXPECT_EQ(bytesOf(path), before);
                auto mended = model(row);
                EXPECT_FALSE(mended->preferencesNotice());
                EXPECT_EQ(mended->preferences(), kSaved);
                return;
            }
            if (!structural(kind)) {
                const std::string before = bytesOf(path);
                {
                    WriteFault fault(kind, path);
                    EXPECT_FALSE(first->savePreferences(other));
                }
                EXPECT_EQ(first->preferencesNotice(),
                          joined(kPreferencesUnsavedNotice, faultLine(kind, path.parent_path(), path)));
                EXPECT_EQ(first->preferences(), kSaved);
                EXPECT_EQ(bytesOf(path), before);
                EXPECT_TRUE(first->savePreferences(other));
                EXPECT_FALSE(first->preferencesNotice());
                EXPECT_EQ(model(row)->preferences(), other);
                return;
            }
            const Damaged left = damage(path, kind);
            auto refused = model(row);
            const bool content = kind == Damage::flippedByte || kind == Damage::cutFile;
            const std::string line = content ? damagedFileLine(path) : notRegularLine(path);
            EXPECT_EQ(refused->preferencesNotice(), joined(kPreferencesUnverifiedNotice, line));
            // A file kept as it is is not written over by a change.
            EXPECT_FALSE(refused->savePreferences(other));
            EXPECT_EQ(refused->preferencesNotice(), joined(kPreferencesUnsavedNotice, line));
            moveAside(left, kind);
            EXPECT_TRUE(refused->savePreferences(other));
            EXPECT_FALSE(refused->preferencesNotice());
            auto mended = model(row);
            EXPECT_FALSE(mended->preferencesNotice());
            EXPECT_EQ(mended->preferences(), other);
            return;
        }
        case Store::ledger:
        case Store::sessions: {
            const fs::path path = row.trial() / TrialDecisionStore::kFileName;
            if (readFault(kind)) {
                const std::string before = bytesOf(path);
                {
                    ReadFault fault(kind, path);
                    auto refused = model(row);
                    if (store == Store::ledger) {
                        EXPECT_EQ(refused->decisionBindingNotice(),
                                  joined(kSavedResultUnboundNotice, readLine(kind, path)));
                    } else {
                        EXPECT_EQ(refused->sessionNotice(),
                                  joined(kSessionHistoryUnavailableNotice, readLine(kind, path)));
                    }
                    // A scan meanwhile starts no new ledger in its place.
                    scan(refused);
                    ASSERT_TRUE(executor_.runUntil(
                        [&] { return !refused->decisionSaveInProgress() && refused->sessionsSettled(); }));
                }
                EXPECT_EQ(bytesOf(path), before);
                // Read again, the same ledger takes the next scan's decisions.
                auto mended = model(row);
                EXPECT_FALSE(mended->sessionNotice());
                scan(mended);
                EXPECT_EQ(mended->decisionGroups().size(), 3u);
                EXPECT_FALSE(mended->sessionNotice());
                EXPECT_NE(bytesOf(path).find(ledgerID(before)), std::string::npos);
                return;
            }
            if (!structural(kind)) {
                // A session open while the ledger cannot be written: neither its close (before a scan) nor
                // its end nor a new start is written, and each says why.
                ASSERT_TRUE(first->startSession("Before"));
                ASSERT_TRUE(
                    executor_.runUntil([&] { return !first->decisionSaveInProgress() && first->sessionsSettled(); }));
                ASSERT_TRUE(first->activeSession());
                {
                    WriteFault fault(kind, path);
                    ASSERT_TRUE(first->startScan());
                    ASSERT_TRUE(
                        executor_.runUntil([&] { return !first->decisionSaveInProgress() && first->sessionsSettled(); }));
                    EXPECT_EQ(first->sessionNotice(), joined(kSessionNotClosedNotice, faultLine(kind, row.trial(), path)));
                    EXPECT_EQ(first->phase(), ReviewPhase::ready());
                    if (store == Store::sessions) {
                        ASSERT_TRUE(first->endSession());
                        ASSERT_TRUE(executor_.runUntil(
                            [&] { return !first->decisionSaveInProgress() && first->sessionsSettled(); }));
                        EXPECT_EQ(first->sessionNotice(), joined(kSessionNotClosedNotice, faultLine(kind, row.trial(), path)));
                    }
                }
                ASSERT_TRUE(first->activeSession());
                ASSERT_TRUE(first->endSession());
                ASSERT_TRUE(
                    executor_.runUntil([&] { return !first->decisionSaveInProgress() && first->sessionsSettled(); }));
                EXPECT_FALSE(first->sessionNotice());
                EXPECT_FALSE(first->activeSession());
                {
                    WriteFault fault(kind, path);
                    ASSERT_TRUE(first->startSession("During"));
                    ASSERT_TRUE(
                        executor_.runUntil([&] { return !first->decisionSaveInProgress() && first->sessionsSettled(); }));
                    EXPECT_EQ(first->sessionNotice(), joined(kSessionNotStartedNotice, faultLine(kind, row.trial(), path)));
                }
                ASSERT_TRUE(first->startSession("After"));
                ASSERT_TRUE(
                    executor_.runUntil([&] { return !first->decisionSaveInProgress() && first->sessionsSettled(); }));
                EXPECT_FALSE(first->sessionNotice());
                ASSERT_TRUE(first->activeSession());
                EXPECT_EQ(first->activeSession()->session.title, "After");
                EXPECT_EQ(first->reviewSessions().size(), 2u);
                return;
            }
            const Damaged left = damage(path, kind);
            auto refused = model(row);
            const std::string line = notRegularLedgerLine(path);
            if (store == Store::ledger) {
                EXPECT_EQ(refused->decisionBindingNotice(), joined(kSavedResultUnboundNotice, line));
            } else {
                EXPECT_EQ(refused->sessionNotice(), joined(kSessionHistoryUnavailableNotice, line));
            }
            moveAside(left, kind);
            auto mended = model(row);
            EXPECT_FALSE(mended->sessionNotice());
            scan(mended);
            EXPECT_EQ(mended->decisionGroups().size(), 3u);
            EXPECT_FALSE(mended->sessionNotice());
            return;
        }
        case Store::albumQueue:
        case Store::albumKey:
        case Store::albumLock: {
            fs::path path = store == Store::albumQueue ? queueFile : keyFile;
            if (readFault(kind)) {
                const std::string queued = bytesOf(queueFile);
                const std::string key = bytesOf(keyFile);
                {
                    ReadFault fault(kind, path);
                    auto refused = model(row);
                    EXPECT_EQ(refused->albumGateMessage(), joined(kAlbumQueueUnverifiedNotice, readLine(kind, path)));
                }
                EXPECT_EQ(bytesOf(queueFile), queued);
                EXPECT_EQ(bytesOf(keyFile), key);
                auto mended = model(row);
                open(mended, 1);
                EXPECT_FALSE(mended->albumGateMessage());
                EXPECT_EQ(bytesOf(queueFile), queued);
                return;
            }
            std::string line;
            fs::path wayOut = path;
            if (store == Store::albumLock) {
                path = row.queueFolder() / AlbumQueueStore::kStateLockName;
                line = damagedLockLine(path);
            } else if (store == Store::albumQueue) {
                line = kind == Damage::flippedByte || kind == Damage::cutFile ? damagedQueueLine(queueFile)
                                                                              : notRegularLine(path);
                wayOut = queueFile;
            } else {
                line = keyLine(keyFile, row.queueFolder());
                wayOut = row.queueFolder();
            }
            const std::string queued = bytesOf(queueFile);
            const Damaged left = damage(path, kind);
            // A key with a byte flipped still has its size: changed after the queue file, it is the key that
            // the queue file's code no longer matches.
            if (store == Store::albumKey && kind == Damage::flippedByte) {
                ASSERT_TRUE(testing::changedAfter(keyFile, queueFile));
            }
            auto refused = model(row);
            const std::string notice = joined(kAlbumQueueUnverifiedNotice, line);
            EXPECT_EQ(refused->albumGateMessage(), notice);
            // Named in another group too, before anything is tried there.
            open(refused, 2);
            EXPECT_EQ(refused->albumGateMessage(), notice);
            if (store == Store::albumLock) {
                testing::removeLockEntry(path);
            } else if (wayOut == path) {
                moveAside(left, kind);
            } else {
                fs::rename(wayOut, wayOut.string() + ".moved");
                const fs::path moved = wayOut == queueFile
                                           ? fs::path(wayOut.string() + ".moved")
                                           : fs::path(wayOut.string() + ".moved") / AlbumQueueStore::kFileName;
                EXPECT_EQ(bytesOf(moved), queued);
            }
            auto mended = model(row);
            open(mended, 1);
            // The queue file moved aside, its key stays: the queue started anew beside it says what it does not know.
            if (wayOut == queueFile) {
                EXPECT_EQ(mended->albumGateMessage(), startedAnewLine(queueFile));
            } else {
                EXPECT_FALSE(mended->albumGateMessage());
            }
            EXPECT_TRUE(fs::is_regular_file(queueFile));
            if (store == Store::albumLock) {
                EXPECT_EQ(bytesOf(queueFile), queued);
            }
            return;
        }
    }
}

TEST_F(StoreCauseTableTest, EveryStoreFileDamagedEveryWayIsNamedAndItsWayOutBringsTheStoreBack) {
    const std::vector<Damage> structuralDamage = {Damage::folder, Damage::link,        Damage::fifo,
                                                  Damage::socket, Damage::flippedByte, Damage::cutFile};
    const std::vector<Damage> writeDamage = {Damage::readOnly, Damage::diskFull};
    for (Store store : {Store::savedReview, Store::navigation, Store::preferences}) {
        for (Damage kind : structuralDamage) run(store, kind);
        for (Damage kind : writeDamage) run(store, kind);
    }
    // The ledger's own damaged content has its own notice; here a folder, a link, a fifo or a socket in its place,
    // and a ledger that cannot be written while a session is open.
    for (Store store : {Store::ledger, Store::sessions}) {
        for (Damage kind : {Damage::folder, Damage::link, Damage::fifo, Damage::socket}) run(store, kind);
        for (Damage kind : writeDamage) run(store, kind);
    }
    // The queue and its key are written only when a selection or a send changes them.
    for (Store store : {Store::albumQueue, Store::albumKey}) {
        for (Damage kind : structuralDamage) run(store, kind);
    }
    for (Damage kind : {Damage::folder, Damage::link}) run(Store::albumLock, kind);
}

// A store file whose read fails is kept as it is and named with what stops the read, never as damaged; once
// it reads again, everything it held is back. One that alone may not be replaced is named itself.
TEST_F(StoreCauseTableTest, EveryStoreFileThatCannotBeReadOrReplacedIsNamedAndNothingIsLost) {
    for (Store store : {Store::savedReview, Store::preferences, Store::ledger, Store::sessions, Store::albumQueue,
                        Store::albumKey}) {
        for (Damage kind : {Damage::readDenied, Damage::readError, Damage::tooManyFiles}) run(store, kind);
    }
    for (Store store : {Store::savedReview, Store::navigation, Store::preferences, Store::ledger, Store::sessions}) {
        run(store, Damage::fileReadOnly);
    }
}

// A queue left beside its new key alone (a first write stopped between its two renames) takes the key's name
// as it loads: in a folder that refuses the rename every read names the folder and its way out, and once the
// folder is writable again the same window loads the queue as it was.
TEST_F(StoreCauseTableTest, AQueueBesideItsNewKeyInAFolderThatCannotBeWrittenNamesTheFolderUntilItIs) {
    const Row row{folder_.path() / "new-key"};
    stored(row);
    const fs::path queueFile = row.queueFolder() / AlbumQueueStore::kFileName;
    const fs::path keyFile = row.queueFolder() / AlbumQueueStore::kKeyFileName;
    const fs::path newKey = row.queueFolder() / AlbumQueueStore::kNewKeyFileName;
    fs::rename(keyFile, newKey);
    const std::string queued = bytesOf(queueFile);
    struct Refused {
        explicit Refused(fs::path key) : key_(std::move(key)) { setTargetReplaceFaultForTesting(key_, EACCES); }
        ~Refused() { lift(); }
        void lift() { setTargetReplaceFaultForTesting(key_, 0); }
        fs::path key_;
    } refused(keyFile);

    auto window = model(row);
    const std::string notice = joined(kAlbumQueueUnverifiedNotice, testing::readOnlyLine(row.queueFolder()));
    EXPECT_EQ(window->albumGateMessage(), notice);
    open(window, 2);
    EXPECT_EQ(window->albumGateMessage(), notice);
    EXPECT_EQ(bytesOf(queueFile), queued);
    EXPECT_TRUE(fs::is_regular_file(newKey));

    // The way out as the line puts it: the folder made writable, and the same window tries again.
    refused.lift();
    window->navigate(ReviewRoute::results());
    settleNavigation(window);
    open(window, 1);
    EXPECT_FALSE(window->albumGateMessage());
    EXPECT_TRUE(fs::is_regular_file(keyFile));
    EXPECT_FALSE(fs::exists(newKey));
    EXPECT_EQ(bytesOf(queueFile), queued);
}

}  // namespace
}  // namespace lumasift
