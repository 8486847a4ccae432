/*
 * Gates the app behind photo library access and builds the review session once access is there. A
 * status enters through the authorizer, which puts a library that fails to open ahead of its
 * authorization value, and ends in apply(), which either settles on a phase with its text or goes
 * on to compose the session. Creation, the answer to a request, the user's confirmation and a
 * refresh all meet in apply(), so the rule that one session is made lives there. A session whose
 * review is still restoring waits in composed_ and moves to session_ through publish(). Phase
 * changes go through setPhase(), and the fields a listener may read are set before it is called.
 */
#include "Lumasift_Direct/App/AccessModel.h"

#include <exception>
#include <optional>
#include <utility>

#include "Lumasift_Direct/App/CustomerReviewSession.h"
#include "Lumasift_Direct/App/LibraryDataFolder.h"
#include "platform/concurrency/Continuation.h"
#include "platform/core/ProgrammingError.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift {

using concurrency::MainTask;
using concurrency::TaskContext;
using Phase = CustomerPhotosAccessModel::Phase;

// The switch has no default, so a value outside the named ones drops out of it and becomes
// `unknown`, which apply() shows as `denied`.
PhotosAccessStatus photosAccessStatus(photos::AuthorizationStatus status) {
    switch (status) {
        case photos::AuthorizationStatus::notDetermined: return PhotosAccessStatus::notDetermined;
        case photos::AuthorizationStatus::restricted: return PhotosAccessStatus::restricted;
        case photos::AuthorizationStatus::denied: return PhotosAccessStatus::denied;
        case photos::AuthorizationStatus::authorized: return PhotosAccessStatus::authorized;
        case photos::AuthorizationStatus::limited: return PhotosAccessStatus::limited;
    }
    return PhotosAccessStatus::unknown;
}

SystemPhotosAuthorizer::SystemPhotosAuthorizer(std::shared_ptr<photos::PhotoLibrary> library)
    : library_(std::move(library)) {}

// With no library given, the shared one is looked up at each call. A method that needs two answers
// from the same library therefore keeps the returned pointer in a local instead of calling this
// twice.
std::shared_ptr<photos::PhotoLibrary> SystemPhotosAuthorizer::library() const {
    return library_ ? library_ : photos::sharedPhotoLibrary();
}

namespace {

// The library's own status when it cannot be opened; none when it can.
std::optional<PhotosAccessStatus> openFailureStatus(const photos::PhotoLibrary& library) {
    // An empty result means the library opened and its authorization value can be used; callers
    // test this first and read the authorization second.
    const auto failure = library.openFailure();
    if (!failure) return std::nullopt;
    switch (*failure) {
        case photos::PhotoLibrary::OpenFailure::missing: return PhotosAccessStatus::libraryMissing;
        case photos::PhotoLibrary::OpenFailure::unwritable: return PhotosAccessStatus::libraryUnwritable;
        case photos::PhotoLibrary::OpenFailure::databaseLink: return PhotosAccessStatus::libraryDatabaseLink;
        case photos::PhotoLibrary::OpenFailure::notALibrary: return PhotosAccessStatus::libraryNotALibrary;
        case photos::PhotoLibrary::OpenFailure::linkLoop: return PhotosAccessStatus::libraryLinkLoop;
        // Shares the fallback below with any failure not named here, so a failure to open is
        // reported as some library status and not mistaken for success.
        case photos::PhotoLibrary::OpenFailure::unreadable: break;
    }
    return PhotosAccessStatus::libraryUnreadable;
}

}  // namespace

PhotosAccessStatus SystemPhotosAuthorizer::status() {
    const std::shared_ptr<photos::PhotoLibrary> library = this->library();
    // A library that cannot be opened reads as notDetermined, which would ask for access it cannot give.
    if (const auto failure = openFailureStatus(*library)) return *failure;
    return photosAccessStatus(library->authorizationStatus(photos::AccessLevel::readWrite));
}

std::filesystem::path SystemPhotosAuthorizer::libraryFolder() { return library()->folder(); }

std::vector<std::filesystem::path> SystemPhotosAuthorizer::unwritableLibraryFiles() {
    return library()->unwritableFiles();
}

// Runs in three steps: a worker asks and blocks for the answer, the library is then checked again
// for a failure to open, and the raw answer is translated last. If the offload throws, control
// falls out of the handler to the same two checks on the current status.
MainTask<PhotosAccessStatus> SystemPhotosAuthorizer::requestAccess(TaskContext) {
    std::shared_ptr<photos::PhotoLibrary> library = this->library();
    // The library answers on a thread of its own; a worker waits for it so the main loop keeps running.
    auto ask = [library](std::stop_token) {
        concurrency::Continuation<photos::AuthorizationStatus> answered("photos authorization");
        library->requestAuthorization(photos::AccessLevel::readWrite,
                                      [answered](photos::AuthorizationStatus status) { answered.resume(status); });
        return answered.wait();
    };
    try {
        photos::AuthorizationStatus answer = co_await concurrency::offload(ask);
        // A library that went away while it was asked gives no usable answer (denied, or one recorded in a
        // database file already unlinked): say what happened instead.
        if (const auto failure = openFailureStatus(*library)) co_return *failure;
        co_return photosAccessStatus(answer);
    } catch (...) {
        rethrowProgrammingError();
    }
    // The pool refused the work (the application is ending): the answer is the status as it stands.
    if (const auto failure = openFailureStatus(*library)) co_return *failure;
    co_return photosAccessStatus(library->authorizationStatus(photos::AccessLevel::readWrite));
}

// Picks the text by failure code and fills its numbered places in order, so the argument lists
// must follow the placeholders in the header's texts. For recordsDisagree, {0} and {1} are the two
// records, {2} the folder and {3} the first record again, as the one to move aside.
std::string libraryRecordFailureMessage(const LibraryRecordFailure& failure) {
    const std::string record = failure.record().string();
    const std::string other = failure.other().string();
    // The folder the two records speak for: the one holding the folder's own record.
    const std::filesystem::path& inFolder =
        failure.record().filename() == LibraryDataFolder::kRecordName ? failure.record() : failure.other();
    const std::string folder = inFolder.parent_path().string();
    switch (failure.code()) {
        case LibraryDataFolderError::recordMismatch:
            // With no second record the fault lies between the record and its folder; with one,
            // the text names both and repeats the first as {2}.
            if (other.empty()) return ReviewLocalization::compose(kLibraryRecordMismatchMessage, {record});
            return ReviewLocalization::compose(kLibraryRecordDisagreesMessage, {record, other, record});
        case LibraryDataFolderError::recordsDisagree:
            return ReviewLocalization::compose(kLibraryRecordsDisagreeMessage, {record, other, folder, record});
        case LibraryDataFolderError::ownerUnknown:
            return ReviewLocalization::compose(kLibraryOwnerUnknownMessage, {record, other, folder});
        case LibraryDataFolderError::missingRecord:
            return ReviewLocalization::compose(kLibraryRecordMissingMessage, {record});
        case LibraryDataFolderError::damagedRecord:
        // Shares the damaged text below, as does any code not listed.
        case LibraryDataFolderError::unknownLibrary: break;
    }
    return ReviewLocalization::compose(kLibraryRecordDamagedMessage, {record});
}

std::shared_ptr<CustomerPhotosAccessModel> CustomerPhotosAccessModel::create(TaskContext context,
                                                                             std::shared_ptr<PhotosAuthorizing> authorizer,
                                                                             MakeSession makeSession) {
    auto model =
        std::make_shared<CustomerPhotosAccessModel>(Private{}, context, std::move(authorizer), std::move(makeSession));
    // Applied here and not in the constructor: apply() may call weak_from_this(), which is empty
    // until a shared_ptr owns the model.
    model->apply(model->authorizer_->status(), false);
    return model;
}

CustomerPhotosAccessModel::CustomerPhotosAccessModel(Private, TaskContext context,
                                                     std::shared_ptr<PhotosAuthorizing> authorizer,
                                                     MakeSession makeSession)
    : context_(context), authorizer_(std::move(authorizer)), makeSession_(std::move(makeSession)) {}

// Some phases return a view of libraryMessage_ or failureMessage_, which a later apply() may
// rewrite, so a caller that keeps the text must copy it.
std::string_view CustomerPhotosAccessModel::message() const {
    switch (phase_) {
        case Phase::needsAccess:
            return "Lumasift needs read access to your Photos library to find exact copies and similar moments. "
                   "Nothing is uploaded or deleted.";
        case Phase::requesting: return "Waiting for Photos access…";
        case Phase::limitedNeedsConfirmation:
            return "Photos access is limited to selected photos. Only those photos will be scanned. You can allow "
                   "full access in System Settings › Privacy & Security › Photos.";
        case Phase::denied:
            return "Photos access is off. Turn on Lumasift in System Settings › Privacy & Security › Photos, then "
                   "try again.";
        case Phase::restricted:
            return "Photos access is restricted on this Mac (for example by Screen Time or a device profile).";
        case Phase::libraryMissing:
        case Phase::libraryUnreadable:
        case Phase::libraryUnwritable: return libraryMessage_;
        case Phase::preparing: return "Preparing your Photos library…";
        case Phase::ready:
            if (!limited_) return "";
            return "Only the photos you selected are available. Allow full access in System Settings › Privacy & "
                   "Security › Photos to scan the whole library.";
        case Phase::failed:
            // Set when the data folder or a library record was the cause; for any other failure it
            // is empty and the general text follows.
            if (!failureMessage_.empty()) return failureMessage_;
            return "The Photos library could not be opened. Check access in System Settings and try again.";
    }
    return "";
}

// Hands the coroutine a weak pointer instead of `this`, so an unanswered request does not keep the
// model alive.
MainTask<void> CustomerPhotosAccessModel::requestAccess() { return runRequest(context_, weak_from_this()); }

MainTask<void> CustomerPhotosAccessModel::runRequest(TaskContext context, std::weak_ptr<CustomerPhotosAccessModel> weak) {
    std::shared_ptr<CustomerPhotosAccessModel> model = weak.lock();
    if (!model || model->stopped_ || model->phase_ != Phase::needsAccess) co_return;
    // Set before the first suspension: a second press finds `requesting` instead of `needsAccess`
    // and returns above.
    model->setPhase(Phase::requesting);
    std::shared_ptr<PhotosAuthorizing> authorizer = model->authorizer_;
    // Drops the strong reference before the wait; the authorizer is held separately because the
    // request still runs on it.
    model.reset();
    MainTask<PhotosAccessStatus> asked = authorizer->requestAccess(context);
    PhotosAccessStatus answer = co_await std::move(asked);
    model = weak.lock();
    // The model may have gone or been stopped during the wait; the answer is then discarded.
    if (!model || model->stopped_) co_return;
    model->apply(answer, false);
}

void CustomerPhotosAccessModel::continueWithSelectedPhotos() {
    if (stopped_ || phase_ != Phase::limitedNeedsConfirmation) return;
    // Reads the status afresh, since it may have changed while the question was on screen: full
    // access now composes an unlimited session, and a withdrawn grant shows `denied`.
    apply(authorizer_->status(), true);
}

void CustomerPhotosAccessModel::refresh() {
    if (stopped_ || session_ || phase_ == Phase::requesting || phase_ == Phase::preparing) return;
    // Unconfirmed, so retrying after a failed composition under limited access asks the user to
    // confirm again.
    apply(authorizer_->status(), false);
}

// Statuses without usable access set a phase and return; full access, or limited access that was
// confirmed, leaves the switch and composes the session. It does not look at stopped_, so callers
// check that first.
void CustomerPhotosAccessModel::apply(PhotosAccessStatus status, bool confirmedLimited) {
    // A status that arrives late must not compose a second session, whether the first is published
    // or still restoring.
    if (session_ || composed_) return;
    switch (status) {
        case PhotosAccessStatus::notDetermined: setPhase(Phase::needsAccess); return;
        case PhotosAccessStatus::restricted: setPhase(Phase::restricted); return;
        case PhotosAccessStatus::libraryMissing:
            // The text is stored before the phase is announced, so a listener that reads message()
            // finds the one that belongs to this status. The other library cases keep the same
            // order.
            libraryMessage_ = ReviewLocalization::compose(kPhotoLibraryMissingMessage, {authorizer_->libraryFolder().string()});
            setPhase(Phase::libraryMissing);
            return;
        case PhotosAccessStatus::libraryUnreadable:
            libraryMessage_ =
                ReviewLocalization::compose(kPhotoLibraryUnreadableMessage, {authorizer_->libraryFolder().string()});
            setPhase(Phase::libraryUnreadable);
            return;
        case PhotosAccessStatus::libraryLinkLoop:
            libraryMessage_ =
                ReviewLocalization::compose(kPhotoLibraryLinkLoopMessage, {authorizer_->libraryFolder().string()});
            setPhase(Phase::libraryMissing);
            return;
        case PhotosAccessStatus::libraryNotALibrary:
            libraryMessage_ =
                ReviewLocalization::compose(kPhotoLibraryNotALibraryMessage, {authorizer_->libraryFolder().string()});
            setPhase(Phase::libraryUnreadable);
            return;
        case PhotosAccessStatus::libraryDatabaseLink:
            libraryMessage_ =
                ReviewLocalization::compose(kPhotoLibraryDatabaseLinkMessage, {authorizer_->libraryFolder().string()});
            setPhase(Phase::libraryUnreadable);
            return;
        case PhotosAccessStatus::libraryUnwritable: {
            const std::string folder = authorizer_->libraryFolder().string();
            std::string files;
            for (const std::filesystem::path& file : authorizer_->unwritableLibraryFiles()) {
                // The separator goes in before every path but the first: paths a and b give "a,
                // b", and a single path stands alone.
                if (!files.empty()) files += kPhotoLibraryPathSeparator;
                files += file.string();
            }
            // No files listed means the folder alone stands in the way, which has its own text.
            libraryMessage_ = files.empty()
                                  ? ReviewLocalization::compose(kPhotoLibraryUnwritableMessage, {folder})
                                  : ReviewLocalization::compose(kPhotoLibraryFilesUnwritableMessage, {folder, files});
            setPhase(Phase::libraryUnwritable);
            return;
        }
        case PhotosAccessStatus::denied:
        case PhotosAccessStatus::unknown: setPhase(Phase::denied); return;
        case PhotosAccessStatus::limited:
            if (!confirmedLimited) {
                setPhase(Phase::limitedNeedsConfirmation);
                return;
            }
            break;
        case PhotosAccessStatus::authorized: break;
    }
    limited_ = status == PhotosAccessStatus::limited;
    // Announced before the closure runs, and it also makes refresh() return early while the
    // session is being composed.
    setPhase(Phase::preparing);
    std::shared_ptr<CustomerReviewSession> made;
    // Clears the cause of an earlier attempt, which would otherwise be shown for a failure of a
    // different kind.
    failureMessage_.clear();
    try {
        made = makeSession_();
    } catch (const AppDataFolderError& error) {
        failureMessage_ = ReviewLocalization::compose(kAppDataFolderUnwritableMessage, {error.folder().string()});
        made = nullptr;
    } catch (const LibraryRecordFailure& error) {
        failureMessage_ = libraryRecordFailureMessage(error);
        made = nullptr;
    } catch (...) {
        rethrowProgrammingError();
        made = nullptr;
    }
    // Reached with a null session after a caught error, or when the closure itself returned none;
    // both end in `failed`.
    if (!made) {
        setPhase(Phase::failed);
        return;
    }
    const std::shared_ptr<ReviewModel>& review = made->review();
    // Nothing to wait for, so the session is published within this call and create() can return a
    // model that is already `ready`.
    if (!review || !review->restoring()) {
        publish(std::move(made));
        return;
    }
    // Set before subscribing because the listener reads composed_. It also keeps the session, and
    // with it the review, alive after `made` is emptied.
    composed_ = std::move(made);
    // The model owns this subscription, so the listener holds it weakly; a strong capture would be
    // a cycle. Changes announced while the review is still restoring are ignored.
    restoreWatch_ = review->changed().subscribe([weak = weak_from_this(), main = context_.main] {
        const std::shared_ptr<CustomerPhotosAccessModel> model = weak.lock();
        if (!model || !model->composed_ || model->composed_->review()->restoring()) return;
        // On a turn of its own: the review is in the middle of announcing its change.
        main->post([weak] {
            const std::shared_ptr<CustomerPhotosAccessModel> later = weak.lock();
            // Several changes may each post a turn before the first one runs. The first empties
            // composed_, and the rest find nothing to publish.
            if (later && later->composed_) later->publish(std::move(later->composed_));
        });
    });
}

// Takes the session by value, so clearing composed_ cannot release it. The watch ends first, and
// session_ is filled before `ready` is announced, so a listener that sees `ready` also finds the
// session.
void CustomerPhotosAccessModel::publish(std::shared_ptr<CustomerReviewSession> session) {
    restoreWatch_.reset();
    composed_ = nullptr;
    session_ = std::move(session);
    setPhase(Phase::ready);
}

// Announces even when the phase stays the same, as when a refresh finds access still denied; the
// text behind a library phase can change without the phase changing.
void CustomerPhotosAccessModel::setPhase(Phase phase) {
    phase_ = phase;
    changed_.notify();
}

}  // namespace lumasift
