#pragma once
// The photo library access gate. CustomerPhotosAccessModel turns the library's read-write authorization
// into a few phases with their texts, asks for access when the user presses the allow button, insists
// that access limited to selected photos is confirmed by the user, and, once access is granted, composes
// the live review session through the closure the composition handed it. The model stays `preparing` until
// the session's review has restored what its stores hold, so nothing shows the scan route before the saved
// review lands; then it holds the session and is `ready`. Once it holds a session it no longer changes:
// later authorization changes are the live-session coordinator's business.
//
// Ownership: held by a shared_ptr (create()); a request task and the task awaiting the restore hold the
// model weakly. The model holds its authorizer and its session closure; the session it made lives as long
// as the model, from its composition on.
// Thread rules: main thread only. The session closure runs synchronously inside a main-thread step; the
// restore is awaited on the main executor.
// Errors: a failing session closure gives the phase `failed`; its error is dropped.
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/core/ChangeSignal.h"
#include "platform/photos/PhotoTypes.h"

namespace lumasift {

namespace photos {
class PhotoLibrary;
}

class CustomerReviewSession;
class LibraryRecordFailure;

// libraryMissing, libraryUnreadable and libraryUnwritable are no authorization: there is no library to
// authorize, its database cannot be opened or read, or it reads but this account may not write in its folder
// (which opening it needs), so asking for access would not help.
enum class PhotosAccessStatus {
    notDetermined,
    authorized,
    limited,
    denied,
    restricted,
    unknown,
    libraryMissing,
    libraryUnreadable,
    libraryUnwritable,
    libraryDatabaseLink,  // shown as libraryUnreadable, with its own text
    libraryNotALibrary,   // shown as libraryUnreadable, with its own text
    libraryLinkLoop       // shown as libraryMissing, with its own text
};

// The library's raw authorization value as an access status; any value the library layer does not name is
// `unknown`.
PhotosAccessStatus photosAccessStatus(photos::AuthorizationStatus status);

// How the model reaches the library's authorization.
class PhotosAuthorizing {
public:
    virtual ~PhotosAuthorizing() = default;
    // The current read-write authorization.
    virtual PhotosAccessStatus status() = 0;
    // Asks for read-write access and completes with the answer, on the main thread. Never fails: an
    // answer that cannot be had is the current status.
    virtual concurrency::MainTask<PhotosAccessStatus> requestAccess(concurrency::TaskContext context) = 0;
    // The library's folder, which the texts for a missing, unreadable or unwritable library name.
    virtual std::filesystem::path libraryFolder() = 0;
    // For an unwritable library, what the text names besides the folder: the files this account may not
    // write (photos::PhotoLibrary::unwritableFiles); empty when the folder alone stands in the way.
    virtual std::vector<std::filesystem::path> unwritableLibraryFiles() = 0;
};

// The photo library layer's authorization: the status is read from the library at every call, so a
// change made with the control tool shows at once; a request waits (on a worker) for the library's answer.
// A library that is gone or cannot be read is reported as such rather than as access not yet granted.
class SystemPhotosAuthorizer final : public PhotosAuthorizing {
public:
    // library: none means photos::sharedPhotoLibrary() at every call.
    explicit SystemPhotosAuthorizer(std::shared_ptr<photos::PhotoLibrary> library = nullptr);
    PhotosAccessStatus status() override;
    concurrency::MainTask<PhotosAccessStatus> requestAccess(concurrency::TaskContext context) override;
    std::filesystem::path libraryFolder() override;
    std::vector<std::filesystem::path> unwritableLibraryFiles() override;

private:
    std::shared_ptr<photos::PhotoLibrary> library() const;
    std::shared_ptr<photos::PhotoLibrary> library_;
};

// What composing the session throws when the app's own data folder cannot be created or written; the
// folder is the one that stands in the way.
class AppDataFolderError : public std::runtime_error {
public:
    explicit AppDataFolderError(std::filesystem::path folder)
        : std::runtime_error("the app's data folder cannot be written: " + folder.string()), folder_(std::move(folder)) {}
    const std::filesystem::path& folder() const noexcept { return folder_; }

private:
    std::filesystem::path folder_;
};

// The access screen's text for a data folder that cannot be created or written, composed with the folder.
inline constexpr std::string_view kAppDataFolderUnwritableMessage =
    "Lumasift could not create or write its data folder {0}. Make the folder writable, then try again.";

// The access screen's texts for a library record that cannot be trusted (LibraryDataFolder), composed with
// the record's path: no review was opened and nothing was written; the way out brings the review back.
inline constexpr std::string_view kLibraryRecordDamagedMessage =
    "Lumasift's library record {0} is damaged, so no review was opened and nothing was changed. Put back the "
    "record that was there, or move this one aside, then try again.";
inline constexpr std::string_view kLibraryRecordMismatchMessage =
    "Lumasift's library record {0} no longer matches its folder, so no review was opened and nothing was "
    "changed. Put back the record that was there, or move this one aside, then try again.";
inline constexpr std::string_view kLibraryRecordMissingMessage =
    "Lumasift's library record {0} is missing, so no review was opened and nothing was changed. Put back the "
    "record that was there, then try again.";
// Two records at odds where the second still tells whose review the folder keeps: the first, the one that
// disagrees, is named again as the one to move aside.
inline constexpr std::string_view kLibraryRecordDisagreesMessage =
    "Lumasift's library record {0} does not agree with {1}, so no review was opened and nothing was changed. "
    "Put back the record that was there, or move {2} aside, then try again.";
// Two records naming two different libraries, either of which may have kept its review in the folder: only
// the user knows whether it is the library being opened.
inline constexpr std::string_view kLibraryRecordsDisagreeMessage =
    "Lumasift's library records {0} and {1} name different libraries, so no review was opened and nothing was "
    "changed. Put back the record that was there, or, if the review in {2} is this library's, move {3} aside, "
    "then try again.";
// Neither record tells whose review the folder keeps: moving one aside would not tell it either.
inline constexpr std::string_view kLibraryOwnerUnknownMessage =
    "Lumasift's library records {0} and {1} are missing, damaged or name a library that has a folder of its "
    "own, so Lumasift cannot tell whose review {2} keeps. No review was opened and nothing was changed. Put back "
    "the records that were there, then try again.";

// The access screen's text for a library record that cannot be trusted, in English, with its paths.
std::string libraryRecordFailureMessage(const LibraryRecordFailure& failure);

// The access screen's texts for a library that is not there, cannot be read, or can be read but not written
// (a read-only folder or mount: the library's database writes its shared index beside it even to be read,
// and the albums a send makes are written to it), composed with its folder.
// The process keeps the library it opened at start, so the way out ends in opening Lumasift again.
inline constexpr std::string_view kPhotoLibraryMissingMessage =
    "No photo library was found at {0}. Make it with the library tool or point LUMASIFT_PHOTO_LIBRARY at your "
    "library, then open Lumasift again.";
inline constexpr std::string_view kPhotoLibraryUnreadableMessage =
    "The photo library at {0} cannot be read by this account. Make it readable, then open Lumasift again.";
inline constexpr std::string_view kPhotoLibraryDatabaseLinkMessage =
    "The database file of the photo library at {0} is a symbolic link, and Lumasift reads a library's database only "
    "from its own file. Put the file the link leads to in the link's place, then open Lumasift again.";
// A path that stands as a link, leading through links that loop: there is a path, but no folder at its end.
inline constexpr std::string_view kPhotoLibraryLinkLoopMessage =
    "The photo library's path {0} leads through symbolic links that loop, so no folder stands at its end. Point the "
    "link at your library's folder, or point LUMASIFT_PHOTO_LIBRARY at your library, then open Lumasift again.";
// A database file this account reads that holds no photo library: no permission would help.
inline constexpr std::string_view kPhotoLibraryNotALibraryMessage =
    "The database file of the photo library at {0} can be read, but it holds no photo library or is damaged. Put "
    "the library's own database file back in its place, or point LUMASIFT_PHOTO_LIBRARY at your library, then open "
    "Lumasift again.";
inline constexpr std::string_view kPhotoLibraryUnwritableMessage =
    "The photo library at {0} can be read but not written by this account, and Lumasift must write in that "
    "folder to open the library and to add review albums. Make the folder writable for this account, then open "
    "Lumasift again.";
// A library whose database files (and perhaps its folder too) this account may not write, composed with its
// folder and those paths joined by kPhotoLibraryPathSeparator: SQLite then opens the database for reading
// alone. Every one of them must be made writable, since the log and shared index SQLite makes beside a
// read-only database are read-only too.
inline constexpr std::string_view kPhotoLibraryFilesUnwritableMessage =
    "The photo library at {0} can be read but not written by this account, and Lumasift must write its database "
    "to add review albums. Make these writable for this account, then open Lumasift again: {1}.";
inline constexpr std::string_view kPhotoLibraryPathSeparator = ", ";

class CustomerPhotosAccessModel : public std::enable_shared_from_this<CustomerPhotosAccessModel> {
    struct Private {};

public:
    enum class Phase {
        needsAccess,
        requesting,
        limitedNeedsConfirmation,
        denied,
        restricted,
        libraryMissing,
        libraryUnreadable,
        libraryUnwritable,
        preparing,
        ready,
        failed
    };
    using MakeSession = std::function<std::shared_ptr<CustomerReviewSession>()>;

    // Applies the authorizer's status at once: when access was granted earlier, the session is composed
    // inside this call (and is `ready` once its review has restored).
    static std::shared_ptr<CustomerPhotosAccessModel> create(concurrency::TaskContext context,
                                                             std::shared_ptr<PhotosAuthorizing> authorizer,
                                                             MakeSession makeSession);
    CustomerPhotosAccessModel(Private, concurrency::TaskContext context, std::shared_ptr<PhotosAuthorizing> authorizer,
                              MakeSession makeSession);
    CustomerPhotosAccessModel(const CustomerPhotosAccessModel&) = delete;
    CustomerPhotosAccessModel& operator=(const CustomerPhotosAccessModel&) = delete;

    Phase phase() const { return phase_; }
    // None until `ready`: a session whose review is still restoring is not published.
    const std::shared_ptr<CustomerReviewSession>& session() const { return session_; }
    // The session composed while its review restores (`preparing`), none otherwise: a quit meanwhile must
    // still drain it.
    const std::shared_ptr<CustomerReviewSession>& composedSession() const { return composed_; }
    // The session was made with access to selected photos only.
    bool limited() const { return limited_; }
    bool stopped() const { return stopped_; }
    // The English text of the phase; empty in `ready` with full access.
    std::string_view message() const;
    // Whether the failure was not about Photos access (the data folder or the library record stood in the
    // way): the privacy settings cannot mend it.
    bool failedBesideAccess() const { return !failureMessage_.empty(); }
    // Announces each change of the phase, the session or `limited`.
    ChangeSignal& changed() { return changed_; }

    // The allow button: only in `needsAccess` and not stopped. Shows `requesting` while the library asks,
    // then applies its answer unconfirmed (a limited grant still needs the user's confirmation).
    concurrency::MainTask<void> requestAccess();
    // The continue button: only in `limitedNeedsConfirmation`; applies the current status, confirmed.
    void continueWithSelectedPhotos();
    // Re-reads the status (the window became active, or a retry): not when stopped, not once a session
    // exists, not while `requesting` or `preparing`.
    void refresh();
    // Afterwards requests, confirmations and refreshes do nothing.
    void stop() { stopped_ = true; }

private:
    static concurrency::MainTask<void> runRequest(concurrency::TaskContext context,
                                                  std::weak_ptr<CustomerPhotosAccessModel> weak);
    void publish(std::shared_ptr<CustomerReviewSession> session);
    void apply(PhotosAccessStatus status, bool confirmedLimited);
    void setPhase(Phase phase);

    concurrency::TaskContext context_;
    Phase phase_ = Phase::needsAccess;
    std::shared_ptr<CustomerReviewSession> session_;
    // The session composed while its review restores (`preparing`); moved to session_ once restored.
    std::shared_ptr<CustomerReviewSession> composed_;
    // Watches the composed session's review until its restore has landed. A listener and not a waiting task:
    // a quit before then leaves nothing suspended behind.
    ChangeSignal::Subscription restoreWatch_;
    bool limited_ = false;
    std::shared_ptr<PhotosAuthorizing> authorizer_;
    MakeSession makeSession_;
    bool stopped_ = false;
    // The text of `failed` when the app's data folder or its library record was the cause; empty otherwise.
    std::string failureMessage_;
    // The text of `libraryMissing`, `libraryUnreadable` or `libraryUnwritable`, naming the library's folder.
    std::string libraryMessage_;
    ChangeSignal changed_;
};

}  // namespace lumasift
