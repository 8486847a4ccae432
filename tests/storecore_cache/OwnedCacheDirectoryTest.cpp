/*
 * Exercises the life of a session cache folder with real files in a scratch folder: creation with
 * its markers, ownership checks, subfolders, containment, external-work tokens and removal on
 * close. Most tests create a cache, change the disk behind its back and then check which error the
 * next call gives, so the error kinds are part of the contract. Ownership and naming problems are
 * CacheOwnershipError, an unacceptable marker file is SavedReviewError, and platform or parser
 * errors pass through. Only an explicit close removes the folder; releasing the object leaves it
 * on disk.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>

#include <gtest/gtest.h>

#include "CacheTestSupport.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {
namespace {

using namespace lumasift::testing;

// The prefix followed by an upper-case UUID is the form a recoverable cache insists on, and a
// fresh UUID per call keeps names from colliding.
std::string runtimeName() { return "Runtime-" + newUuid(); }

TEST(OwnedCacheDirectory, CreatesPrivateFolderWithOwnerMarkerAndRemovesItOnClose) {
    TempFolder scratch;
    // The folder and markers get their modes explicitly, whatever the umask says.
    mode_t previous = ::umask(0);
    // A umask of 0 masks nothing, so a folder made with the usual 0777 would show up below as 0777
    // and not 0700. The umask belongs to the whole process, so it is put back before other files
    // are made.
    auto cache = OwnedCacheDirectory::create(scratch.path(), runtimeName(), true);
    ::umask(previous);

    const fs::path dir = cache->directory();
    EXPECT_EQ(dir.parent_path(), scratch.path());
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(modeOf(dir / ".session-cache-owner"), 0600u);
    EXPECT_EQ(modeOf(dir / ".session-cache-recovery-v1"), 0600u);
    // The marker holds the nonce and nothing else, not even a final newline.
    EXPECT_EQ(readFile(dir / ".session-cache-owner"), cache->nonce());
    EXPECT_TRUE(isUpperUuid(cache->nonce()));
    EXPECT_TRUE(cache->isRecoverable());
    cache->verifyOwnership();

    // Content in a subfolder makes the close below prove a recursive removal, since a plain rmdir
    // fails on a folder that is not empty.
    fs::path work = cache->makeSubdirectory("Library-1");
    writeFile(work / "photo.jpg", "bytes");
    cache->close();
    EXPECT_FALSE(existsEntry(dir));
    EXPECT_TRUE(cache->isClosed());
    cache->close();  // a second close returns quietly
}

TEST(OwnedCacheDirectory, EveryCheckedOperationAfterCloseIsClosed) {
    TempFolder scratch;
    auto cache = OwnedCacheDirectory::create(scratch.path(), "Catalog-1", false);
    // An open cache would answer true for this path, so the throw below comes from the closed
    // state and not from the path.
    const fs::path inside = cache->directory() / "x";
    cache->close();
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->verifyOwnership(); }), CacheOwnershipError::closed);
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->contains(inside); }), CacheOwnershipError::closed);
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->makeSubdirectory("a"); }), CacheOwnershipError::closed);
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->beginExternalWork(); }), CacheOwnershipError::closed);
    // No work was begun, and on an open cache ending work without a marker is a missing-file
    // error. Getting closed instead shows which check comes first.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->endExternalWork(newUuid()); }), CacheOwnershipError::closed);
}

TEST(OwnedCacheDirectory, ParentModesWithGroupOrOtherWriteAreRefused) {
    struct Case {
        unsigned mode;
        bool accepted;
    };
    // Group write is bit 0020 and other write is bit 0002: 0775 and 0770 carry the first, 0757
    // carries the second, and 0755 has neither. Write access to the parent lets another user
    // rename or replace the cache folder whatever the folder's own mode is.
    for (Case c : {Case{0775, false}, Case{0757, false}, Case{0770, false}, Case{0755, true}, Case{0700, true}}) {
        TempFolder scratch;
        fs::path parent = scratch / "parent";
        // create_directory asks for 0777 less the umask, so the exact mode has to be set by chmod
        // afterwards.
        fs::create_directory(parent);
        ::chmod(parent.c_str(), c.mode);
        SCOPED_TRACE(c.mode);
        if (c.accepted) {
            OwnedCacheDirectory cache(parent, "Catalog-1", false);
            cache.close();
        } else {
            EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory(parent, "Catalog-1", false); }),
                      CacheOwnershipError::invalidParent);
            // A refusal must leave no half-made folder, because the caller gets no object with
            // which to close it.
            EXPECT_FALSE(existsEntry(parent / "Catalog-1"));
        }
    }
}

TEST(OwnedCacheDirectory, UnsafeParentsAndBadNamesAreInvalidParent) {
    TempFolder scratch;
    fs::create_directory(scratch / "real");
    fs::create_directory_symlink(scratch / "real", scratch / "link");
    writeFile(scratch / "file", "x");

    struct Case {
        fs::path parent;
        std::string name;
        bool recoverable;
    };
    // A bad parent is paired with a good name and a bad name with a good parent, so each refusal
    // can be laid to one side.
    const Case cases[] = {
        {scratch / "link", "Catalog-1", false},          // reached through a symbolic link
        {scratch / "missing", "Catalog-1", false},       // missing
        {scratch / "file", "Catalog-1", false},          // not a folder
        {"relative/folder", "Catalog-1", false},         // not absolute
        {scratch / "real" / ".." / "link", "C", false},  // a link hidden behind ".."
        {scratch.path(), "", false},
        {scratch.path(), ".", false},
        {scratch.path(), "..", false},
        {scratch.path(), "a/b", false},
        {scratch.path(), "a:b", false},
        {scratch.path(), "Catalog-1", true},  // recoverable needs a runtime-cache name
        {scratch.path(),
         "Runtime-" +
             [] {
                 // An equal UUID in lower case is still refused, because the exact spelling
                 // counts.
                 std::string id = newUuid();
                 // std::tolower needs a value that fits unsigned char; a negative char passed
                 // straight in would be undefined behaviour.
                 for (char& ch : id) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                 return id;
             }(),
         true},
        {scratch.path(), "Runtime-" + newUuid() + "x", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.parent.string() + " | " + c.name);
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory(c.parent, c.name, c.recoverable); }),
                  CacheOwnershipError::invalidParent);
    }
    // Following the link in the first or the fifth row would have made Catalog-1 or C in here.
    EXPECT_TRUE(fs::is_empty(scratch / "real"));
}

TEST(OwnedCacheDirectory, AnExistingFolderIsNeverAdopted) {
    TempFolder scratch;
    const std::string name = runtimeName();
    fs::create_directory(scratch / name);
    writeFile(scratch / name / "keep", "theirs");
    // The name itself is valid for a recoverable cache, so the folder already being there is the
    // one thing wrong, and it gets its own error kind.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { OwnedCacheDirectory(scratch.path(), name, true); }),
              CacheOwnershipError::alreadyExists);
    EXPECT_EQ(readFile(scratch / name / "keep"), "theirs");
    // A marker written here would make someone else's folder look like a cache that may be
    // deleted.
    EXPECT_FALSE(existsEntry(scratch / name / ".session-cache-owner"));
}

TEST(OwnedCacheDirectory, ChangedOwnerMarkerOrFolderLosesOwnership) {
    TempFolder scratch;
    {
        // Same length, different content.
        auto cache = OwnedCacheDirectory::create(scratch.path(), "A", false);
        // The new content is a well-formed UUID, so neither size nor format gives it away; only
        // comparing it with the cache's own nonce does.
        writeFile(cache->directory() / ".session-cache-owner", newUuid());
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->verifyOwnership(); }), CacheOwnershipError::ownershipLost);
        // close makes the ownership check before it deletes, so a folder that can't be proven ours
        // survives.
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->close(); }), CacheOwnershipError::ownershipLost);
        EXPECT_TRUE(existsEntry(cache->directory()));
    }
    {
        // Replaced by a symbolic link to a file holding the right nonce.
        auto cache = OwnedCacheDirectory::create(scratch.path(), "B", false);
        const fs::path marker = cache->directory() / ".session-cache-owner";
        writeFile(scratch / "copy", cache->nonce());
        fs::remove(marker);
        fs::create_symlink(scratch / "copy", marker);
        // Reading through the link would find the right nonce and pass, so the refusal must come
        // from the marker being a link. The error kind also differs from the wrong nonce above,
        // which reads well and then fails the comparison.
        EXPECT_EQ(failureOf<SavedReviewError>([&] { cache->verifyOwnership(); }), SavedReviewError::invalid);
    }
    {
        // Grown past the cap, or a folder in its place.
        auto cache = OwnedCacheDirectory::create(scratch.path(), "C", false);
        const fs::path marker = cache->directory() / ".session-cache-owner";
        writeFile(marker, std::string(129, 'A'));
        // An oversized marker is invalid where a wrong nonce of normal length was ownershipLost,
        // so callers can tell an unacceptable file from a changed one.
        EXPECT_EQ(failureOf<SavedReviewError>([&] { cache->verifyOwnership(); }), SavedReviewError::invalid);
        fs::remove(marker);
        fs::create_directory(marker);
        EXPECT_EQ(failureOf<SavedReviewError>([&] { cache->verifyOwnership(); }), SavedReviewError::invalid);
    }
    {
        // A missing marker is the platform's read error.
        auto cache = OwnedCacheDirectory::create(scratch.path(), "D", false);
        fs::remove(cache->directory() / ".session-cache-owner");
        // The error is not turned into ownershipLost, so a caller that catches only
        // CacheOwnershipError has to expect a system error as well.
        EXPECT_EQ(systemErrorOf([&] { cache->verifyOwnership(); }), std::errc::no_such_file_or_directory);
    }
    {
        // The folder swapped for another of the same name, with a copy of the marker.
        auto cache = OwnedCacheDirectory::create(scratch.path(), "E", false);
        const fs::path dir = cache->directory();
        // After the swap the path, the folder mode and the marker's content all match the
        // original. What still differs is the folder itself as an object on disk, so a check by
        // name and content alone would accept it.
        fs::rename(dir, scratch / "E-moved");
        fs::create_directory(dir);
        ::chmod(dir.c_str(), 0700);
        fs::copy_file(scratch / "E-moved" / ".session-cache-owner", dir / ".session-cache-owner");
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->verifyOwnership(); }), CacheOwnershipError::ownershipLost);
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->close(); }), CacheOwnershipError::ownershipLost);
        // The refused close must not delete from the replacement either, since its content may
        // belong to someone else.
        EXPECT_TRUE(existsEntry(dir / ".session-cache-owner"));
    }
}

TEST(OwnedCacheDirectory, RecoveryRecordIsVerifiedOnEveryUse) {
    TempFolder scratch;
    auto cache = OwnedCacheDirectory::create(scratch.path(), runtimeName(), true);
    const fs::path record = cache->directory() / ".session-cache-recovery-v1";
    const std::string original = readFile(record);
    std::string edited = original;
    // A UUID is 36 characters of text, so this swap keeps the record's length and its JSON intact.
    // The record has to contain the nonce, or find would return npos and replace would throw.
    edited.replace(edited.find(cache->nonce()), 36, newUuid());
    writeFile(record, edited);
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->verifyOwnership(); }), CacheOwnershipError::ownershipLost);
    writeFile(record, "{not json");
    EXPECT_THROW(cache->verifyOwnership(), json::Json::exception);  // the parser's own error passes through
    writeFile(record, original);
    // Putting the bytes back makes the check pass again, so a failed check leaves no lasting state
    // and each call reads the record anew.
    cache->verifyOwnership();
    ::chmod(record.c_str(), 0644);
    // The content is right again here, so the 0644 mode alone causes the failure: the record must
    // be private as well as correct.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->verifyOwnership(); }), CacheOwnershipError::ownershipLost);
}

TEST(OwnedCacheDirectory, MakeSubdirectoryCreatesOrAcceptsOnlyOwnFolders) {
    TempFolder scratch;
    fs::create_directory(scratch / "elsewhere");
    auto cache = OwnedCacheDirectory::create(scratch.path(), "Cache", false);
    const fs::path album = cache->makeSubdirectory("Album");
    EXPECT_EQ(album, cache->directory() / "Album");
    EXPECT_EQ(modeOf(album), 0700u);
    writeFile(album / "kept", "x");
    // Asking again for the same name accepts the existing folder and keeps its content, so a
    // caller need not remember whether it made it.
    EXPECT_EQ(cache->makeSubdirectory("Album"), album);
    EXPECT_TRUE(existsEntry(album / "kept"));

    writeFile(cache->directory() / "plain", "x");
    // The name is fine but what stands behind it is not a folder, hence ownershipLost. The
    // malformed names further down give invalidParent, as they do in the constructor.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->makeSubdirectory("plain"); }),
              CacheOwnershipError::ownershipLost);
    // Accepting this link would hand out a path whose files land outside the cache and outlive
    // close.
    fs::create_directory_symlink(scratch / "elsewhere", cache->directory() / "linked");
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->makeSubdirectory("linked"); }),
              CacheOwnershipError::ownershipLost);
    for (const char* bad : {"", ".", "..", "a/b", "a:b"}) {
        EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->makeSubdirectory(bad); }),
                  CacheOwnershipError::invalidParent);
    }
}

TEST(OwnedCacheDirectory, ContainsOnlyPathsStrictlyInsideWithoutLinks) {
    TempFolder scratch;
    fs::create_directory(scratch / "elsewhere");
    auto cache = OwnedCacheDirectory::create(scratch.path(), "Cache", false);
    const fs::path dir = cache->directory();
    fs::path sub = cache->makeSubdirectory("Album");
    fs::create_directory_symlink(scratch / "elsewhere", dir / "linked");
    // The target does not exist, yet the link matters: creating a file through it would make
    // scratch/nowhere, outside the cache.
    fs::create_symlink(scratch / "nowhere", dir / "dangling");

    struct Case {
        fs::path path;
        bool inside;
    };
    // Both the text of the path and the links on disk count. Album/../x comes down to dir/x and is
    // inside, while ../Cache2/x comes down to a sibling and is not. linked/../x also reads as
    // dir/x, but the system resolves linked to scratch/elsewhere first, and its parent gives
    // scratch/x.
    const Case cases[] = {
        {dir, false},
        {dir.string() + "/", false},
        {dir / "file.jpg", true},  // need not exist
        {sub / "deeper" / "file.jpg", true},
        {dir / "Album" / ".." / "x", true},  // lexically inside
        {dir / ".." / "Cache2" / "x", false},
        {scratch.path().string() + "/Cache2/x", false},  // shares the prefix only
        {dir / "linked" / "file.jpg", false},
        {dir / "linked" / ".." / "x", false},  // lexically inside, but ".." leaves the link's target
        {dir / "dangling", false},
        {"relative/x", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path.string());
        EXPECT_EQ(cache->contains(c.path), c.inside);
    }
}

TEST(OwnedCacheDirectory, ExternalWorkBlocksCloseUntilItsTokenEndsIt) {
    TempFolder scratch;
    auto cache = OwnedCacheDirectory::create(scratch.path(), runtimeName(), true);
    const fs::path marker = cache->directory() / ".session-cache-external-work";
    // The token is also written to the marker on disk, so the block outlasts this object and a
    // later recovery sweep can see it.
    const std::string token = cache->beginExternalWork();
    EXPECT_TRUE(isUpperUuid(token));
    EXPECT_EQ(readFile(marker), token);
    EXPECT_EQ(modeOf(marker), 0600u);

    // Only one piece of work at a time; the first stays valid.
    EXPECT_EQ(systemErrorOf([&] { cache->beginExternalWork(); }), std::errc::file_exists);
    // The refused call must not empty or rewrite the marker, or the first caller's token would no
    // longer match.
    EXPECT_EQ(readFile(marker), token);

    // External work may still be using the files, so close refuses before it removes anything, and
    // the cache stays open for a later close.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->close(); }), CacheOwnershipError::ownershipLost);
    EXPECT_TRUE(existsEntry(cache->directory()));
    EXPECT_FALSE(cache->isClosed());

    // A wrong UUID and text that is no UUID at all end the same way, and neither touches the
    // marker.
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->endExternalWork(newUuid()); }),
              CacheOwnershipError::ownershipLost);
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->endExternalWork("not-a-uuid"); }),
              CacheOwnershipError::ownershipLost);
    EXPECT_TRUE(existsEntry(marker));

    cache->endExternalWork(token);
    EXPECT_FALSE(existsEntry(marker));
    // No marker left to match.
    EXPECT_EQ(systemErrorOf([&] { cache->endExternalWork(token); }), std::errc::no_such_file_or_directory);
    cache->close();
    EXPECT_FALSE(existsEntry(cache->directory()));
}

TEST(OwnedCacheDirectory, CloseAfterSomeoneElseRemovedTheFolderSucceeds) {
    TempFolder scratch;
    auto cache = OwnedCacheDirectory::create(scratch.path(), "Gone", false);
    fs::remove_all(cache->directory());
    // A missing marker in a folder that still stands is an error, but a missing folder means that
    // close has nothing left to do. The object still moves to the closed state.
    cache->close();
    EXPECT_TRUE(cache->isClosed());
    EXPECT_EQ(failureOf<CacheOwnershipError>([&] { cache->verifyOwnership(); }), CacheOwnershipError::closed);
}

TEST(OwnedCacheDirectory, CloseRemovesNestedContentButNeverFollowsLinks) {
    TempFolder scratch;
    fs::create_directory(scratch / "outside");
    writeFile(scratch / "outside" / "precious", "keep me");
    auto cache = OwnedCacheDirectory::create(scratch.path(), runtimeName(), true);
    // The cache makes only a; b and c are made directly on disk, so the removal must cover entries
    // the cache never created itself.
    fs::path deep = cache->makeSubdirectory("a") / "b" / "c";
    fs::create_directories(deep);
    writeFile(deep / "f", "x");
    // A removal that looked through links would descend into dirlink and delete precious.
    // Unlinking acts on the link itself and leaves its target alone.
    fs::create_directory_symlink(scratch / "outside", cache->directory() / "a" / "dirlink");
    fs::create_symlink(scratch / "outside" / "precious", deep / "filelink");
    cache->close();
    EXPECT_FALSE(existsEntry(cache->directory()));
    EXPECT_EQ(readFile(scratch / "outside" / "precious"), "keep me");
}

TEST(OwnedCacheDirectory, ReleasingTheObjectRemovesNothing) {
    TempFolder scratch;
    fs::path dir;
    {
        // Leaving scope without close keeps both markers in place, which is what lets a later
        // sweep recognise the folder and remove it.
        OwnedCacheDirectory cache(scratch.path(), runtimeName(), true);
        dir = cache.directory();
    }
    EXPECT_TRUE(existsEntry(dir / ".session-cache-owner"));
    EXPECT_TRUE(existsEntry(dir / ".session-cache-recovery-v1"));
}

}  // namespace
}  // namespace lumasift
