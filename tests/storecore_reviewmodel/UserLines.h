/*
 * Builds the exact text a user is expected to see when a step is refused or a file is in trouble.
 * The constants are headings; the functions put a path or a list of files into fixed wording, and
 * joined sets such a line under a heading to give the whole expected message. The functions only
 * concatenate: they keep no state, look at no disk and can be called in any order. Paths go in
 * through path::string(), so they appear in the platform's native form, without added quotes.
 */
#pragma once
// The cause lines the review model's tests expect, written out by hand as the user reads them, so that every
// test of a line checks the same words.
#include <filesystem>
#include <string>
#include <string_view>

namespace lumasift::testing {

// The headings of a selection step or an album preparation that something other than what the step needs
// refused: the line under them says what.
inline const std::string selectionNotSaved =
    "Selection was not saved. The earlier saved selection is unchanged. No Photos changes.";
// Undo and recovery speak of "the saved selection", while a selection or plan that was not saved
// speaks of "the earlier saved selection", so these headings cannot stand in for each other.
inline const std::string selectionNotUndone =
    "Selection was not undone. The saved selection is unchanged. No Photos changes.";
inline const std::string selectionNotRecovered =
    "Selection was not recovered. The saved selection is unchanged. No Photos changes.";
// Unlike the other four headings, this one says that nothing was sent and makes no statement about
// the saved selection.
inline const std::string preparationNotDone =
    "Review album selection was not prepared. Nothing was sent. No Photos changes.";
inline const std::string planNotSaved =
    "Album plan was not saved. The earlier saved selection is unchanged. No Photos changes.";

// The view is copied into a string first because operator+ needs a string on its left here. There
// is one newline between the parts and none at the end; an empty notice would still leave a
// leading newline.
inline std::string joined(std::string_view notice, const std::string& line) {
    return std::string(notice) + "\n" + line;
}
// The files text goes in as it is given, so the caller chooses the separators. The full stop is
// added here: "a, b" ends the line as "again: a, b.", and a list with its own full stop would get
// two.
inline std::string libraryReadOnlyLine(const std::filesystem::path& library, const std::string& files) {
    return "The photo library at " + library.string() +
           " can be read but not written by this account, so the album was not made. Make these writable for this "
           "account, then press \"Send prepared selection to review album\" again: " +
           files + ".";
}
// For a send that had already begun: it says the send "stopped there" and points to reconciling,
// where libraryReadOnlyLine says no album was made and points to sending again.
inline std::string libraryReadOnlyReconcileLine(const std::filesystem::path& library, const std::string& files) {
    return "The photo library at " + library.string() +
           " can be read but not written by this account, so the album send stopped there. Make these writable for "
           "this account, then press \"Reconcile album result\": " +
           files + ".";
}
inline std::string damagedLedgerLine(const std::filesystem::path& ledger) {
    return "The decision ledger " + ledger.string() +
           " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or move "
           "it aside: the next scan starts a new ledger, and the earlier decisions stay in the moved file.";
}
// Expects the folder that holds the review's files, not one file, since the sentence reads "files
// in".
inline std::string changedElsewhereLine(const std::filesystem::path& folder) {
    return "The review's files in " + folder.string() +
           " were changed by another Lumasift open on this library. Quit the other one, then scan again here: the "
           "saved decisions come back, and nothing was lost.";
}
// Tells the user to remove the file, where the ledger and queue lines ask for a kept copy or a
// move aside: a lock is made again without loss.
inline std::string damagedLockLine(const std::filesystem::path& lock) {
    return "The lock file " + lock.string() +
           " is damaged: it must be a small regular file. Remove it; it is made again and nothing else is lost.";
}
// Moving the queue aside also drops its knowledge of albums already sent, which is why this line
// goes on to explain how to add to one of them.
inline std::string damagedQueueLine(const std::filesystem::path& queueFile) {
    return "The album queue " + queueFile.string() +
           " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or move it "
           "aside to start a new queue; what it held stays in the moved file. A new queue does not know the albums "
           "sent from this one: to add photos to one of them, choose it under \"Use an existing album\".";
}
inline std::string startedAnewLine(const std::filesystem::path& queueFile) {
    return "A new, empty album queue " + queueFile.string() +
           " was started: no queue file was there. It does not know the albums sent from an earlier queue: to add "
           "photos to one of them, choose it under \"Use an existing album\", then prepare and send; \"Create a new "
           "album\" makes another album.";
}
// The path opens the sentence with no noun before it, so the same words fit a file or a folder.
inline std::string readOnlyLine(const std::filesystem::path& path) {
    return path.string() +
           " cannot be written: this account may not write there. Make it writable and try again; nothing was lost.";
}
inline std::string unreadableLine(const std::filesystem::path& file) {
    return file.string() +
           " cannot be read: this account may not read it. Make it readable and try again; nothing was lost.";
}
// Promises that the file is made again, which does not hold for the decision ledger on a save; the
// ledger has its own line below.
inline std::string notRegularLine(const std::filesystem::path& file) {
    return file.string() +
           " is not a regular file: a folder, a link or a special file stands in its place. Move it aside; the file "
           "is made again and nothing else is lost.";
}
// The decision ledger's own: no save makes it again, a scan does once what stands there is moved aside.
inline std::string notRegularLedgerLine(const std::filesystem::path& file) {
    return "The decision ledger " + file.string() +
           " is not a regular file: a folder, a link or a special file stands in its place, so the decisions saved "
           "in it cannot be read. Put back a copy of the ledger you kept and try again. Without a copy, move it "
           "aside, discard any unsaved drafts (\"Discard unsaved review drafts\" under \"Review settings and "
           "sessions\"), then scan again: the scan starts a new ledger without the earlier decisions.";
}
// Here waiting is enough, whereas changedElsewhereLine asks the user to quit the other Lumasift
// and scan again.
inline std::string heldElsewhereLine(const std::filesystem::path& queueFolder) {
    return "Another Lumasift open on this library is sending to a review album from the album queue in " +
           queueFolder.string() + ". Wait until it has finished, then try again here; nothing was lost.";
}
// The general form, for a file whose fresh start needs no further advice such as the new scan in
// damagedLedgerLine or the album choice in damagedQueueLine.
inline std::string damagedFileLine(const std::filesystem::path& file) {
    return "The file " + file.string() +
           " is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, or move it "
           "aside to start it anew; what it held stays in the moved file.";
}

}  // namespace lumasift::testing
