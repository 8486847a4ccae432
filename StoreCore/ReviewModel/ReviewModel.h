#pragma once
// The review model: the one observable object of a review. It drives the scan back end, holds the current
// or restored result with its phase and route, the decision and album drafts, the album steps and the
// notices the screens show, and it owns its scan client, stores, decision policy service and image
// comparison model for its whole life.
//
// Ownership: always held by a shared_ptr (create()); its tasks hold it weakly, so releasing the model
// cancels nothing and every task ends at its next step. The scan client, stores and services are shared
// with the tasks that call them.
// Thread rules: main thread only; it takes no store lock, and the only file it writes itself is the small
// preferences file (applyDecisionBinding, a test's set-up, is the exception). Every store question it
// answers (histories, whether a decision can be saved or undone, the undo targets, the persisted
// selections) comes from immutable views that worker steps read and publish after each change, so a save
// in flight never holds the screen. Long work (a scan; preparing, binding and saving a result) runs
// as main-thread tasks whose blocking calls go to the context's worker pool. After every suspension a task
// goes on only while the model exists, the task was not cancelled and the generation it captured is still
// the model's; otherwise it ends without touching anything. Cancelled task handles are kept until drain()
// has awaited them, so no task outlives the drain.
// Observers: `changed` announces, after each operation or task step, that published values changed; an
// observer re-reads whatever it shows.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/concurrency/MainTask.h"
#include "platform/core/ChangeSignal.h"
#include "platform/power/Activity.h"
#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/Album/AlbumQueueStore.h"
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"
#include "StoreCore/AlbumWorkflow/AlbumWorkflow.h"
#include "StoreCore/Catalog/NativeReviewCatalog.h"
#include "StoreCore/Decisions/DecisionPolicyService.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/ImageComparison/ImageComparisonModel.h"
#include "StoreCore/LiveSession/AlbumLibraryBinding.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"
#include "StoreCore/Review/FixtureScenario.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ProtectionReview.h"
#include "StoreCore/Review/ReviewPhase.h"
#include "StoreCore/Review/ReviewPreferences.h"
#include "StoreCore/Review/SyntheticCheckpoint.h"
#include "StoreCore/ReviewModel/CoalescedRead.h"
#include "StoreCore/ReviewModel/ReviewAdvice.h"
#include "StoreCore/ReviewModel/ReviewAlbumStep.h"
#include "StoreCore/ReviewModel/ReviewDecisionDrafts.h"
#include "StoreCore/ReviewModel/ReviewDecisions.h"
#include "StoreCore/ReviewModel/ReviewMemberSelection.h"
#include "StoreCore/ReviewModel/ReviewPaging.h"
#include "StoreCore/ReviewModel/ReviewPreferencesState.h"
#include "StoreCore/ReviewModel/ReviewPresentations.h"
#include "StoreCore/ReviewModel/ReviewRestoreState.h"
#include "StoreCore/ReviewModel/ReviewResultBinding.h"
#include "StoreCore/ReviewModel/ReviewScanState.h"
#include "StoreCore/ReviewModel/ReviewSessions.h"
#include "StoreCore/ReviewModel/ReviewStoreViews.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "StoreCore/SavedReview/ReviewPreferencesStore.h"
#include "StoreCore/SavedReview/ReviewResultStore.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/ReviewTypes.h"

namespace lumasift {

// Notices of creation and restore.
inline constexpr std::string_view kSavedReviewUnopenedNotice =
    "Saved review could not be opened: it is damaged, incompatible or unavailable. Nothing was rescanned.";
inline constexpr std::string_view kDecisionIndexUnauthenticatedNotice =
    "Saved review remains available, but its local decision index could not be authenticated.";
inline constexpr std::string_view kSavedFixtureHistoricalNotice =
    "Saved fixture is historical. Validate the same fixture before editing decisions.";
inline constexpr std::string_view kSavedResultUnboundNotice =
    "Saved result has no valid current decision binding. It remains read-only; choose a fresh fixture scan.";
inline constexpr std::string_view kDecisionBindingUnavailableNotice =
    "Decision binding or saved selection is unavailable. Saving is blocked.";
inline constexpr std::string_view kDecisionSaveRefusedMessage =
    "Decision cannot be saved without a fresh trusted snapshot binding.";
inline constexpr std::string_view kDecisionSavedMessage = "Local decision saved. No Photos changes.";
inline constexpr std::string_view kDecisionAlreadySavedMessage = "This decision was already saved.";
inline constexpr std::string_view kDecisionSaveFailedMessage =
    "Decision save was rejected or interrupted. The previous selection is unchanged; validate the current "
    "snapshot before retrying.";
inline constexpr std::string_view kDecisionUndoneMessage =
    "Local decision undone. Undoing does not reverse Photos changes.";
inline constexpr std::string_view kDecisionUndoFailedMessage =
    "Undo rejected or interrupted. Revalidate the current snapshot and history before retrying.";
// A change a store's own file, folder or lock file (or the disk) refused: its line under it names the way out.
inline constexpr std::string_view kDecisionNotSavedMessage =
    "Decision was not saved. The saved decision is unchanged. No Photos changes.";
inline constexpr std::string_view kDecisionNotUndoneMessage =
    "Decision was not undone. The saved decision is unchanged. No Photos changes.";
inline constexpr std::string_view kDecisionNotRecoveredMessage =
    "Decision was not recovered. The saved decision is unchanged. No Photos changes.";
inline constexpr std::string_view kDecisionRecoveredMessage =
    "Local decision recovered. Undo remains available; Photos is unchanged.";
inline constexpr std::string_view kDecisionRecoveryFailedMessage =
    "Recovery rejected. The current snapshot, source and history must be valid.";
// A step pressed on a group of a result waiting to be bound acts on nothing the user saw: once the binding
// is done, the group shows what is saved for it and the step waits to be pressed again. With a line under it
// when the step can't be taken on what is saved.
inline constexpr std::string_view kSavedStateShownMessage =
    "This group now shows its saved decision and selection, read when the result was bound. Nothing was changed: "
    "check them, then press the step again to take it.";
inline constexpr std::string_view kSavedStateShownRefusedMessage =
    "This group now shows its saved decision and selection, read when the result was bound. Nothing was changed.";
inline constexpr std::string_view kNothingToUndoLine = "This group has no saved decision change to undo.";
inline constexpr std::string_view kAutomaticSafeDraftMessage =
    "Safe draft prepared. Review it and save it explicitly; Photos has not been changed yet.";
// A scan that ended because the photo library could not be opened or read keeps the engine's failure text
// and adds the library's own reason under it.
inline constexpr std::string_view kScanLibraryUnreadableNotice =
    "The engine rejected an incomplete or changed snapshot. Keep both and scan again.\n"
    "The photo library could not be read: {0}";
// Notices of member selections; a saved selection's notice is composed with its two counts.
inline constexpr std::string_view kSelectionSaveFailedNotice =
    "Selection could not be confirmed saved. It needs a saved Review later decision and at least one kept "
    "member, and current source validation is required. No Photos changes.";
// Stands beside the save of a group whose members can never be saved for the album in this result: the
// group holds exact copies, which their own exact group reviews.
inline constexpr std::string_view kSelectionBlockedByExactNotice =
    "This Similar Moment holds exact copies, so its members can't be sent to a review album. Review the copies "
    "in Exact resource groups; after you delete them in Photos, scan again.";
inline constexpr std::string_view kSelectionUndoneNotice = "Local member selection undone. Photos albums are unchanged.";
inline constexpr std::string_view kSelectionUndoFailedNotice =
    "Selection undo could not be confirmed. Current source, decision and queue validation are required. No "
    "Photos changes.";
inline constexpr std::string_view kSelectionRecoveredNotice =
    "Local member selection recovered. Undo remains available. No Photos changes.";
inline constexpr std::string_view kSelectionRecoveryFailedNotice =
    "Selection recovery rejected. A fresh matching source and a saved Review later decision are required.";
// Notices of scans.
inline constexpr std::string_view kDraftsBlockScanMessage = "Save or discard review drafts before starting a new scan.";
// Shown under it beside the Scan button: a result whose steps are refused (its library changed, another copy
// took its files) can't save its drafts, so where to discard them is the way on.
inline constexpr std::string_view kDraftsDiscardWhereLine =
    "To discard them: \"Discard unsaved review drafts\" under \"Review settings and sessions\" above.";
inline constexpr std::string_view kRecoveryUnopenedNotice =
    "Synthetic recovery state could not be opened. Nothing was resumed or replaced.";
// Notices of saving a finished result.
inline constexpr std::string_view kBindingFailedNotice =
    "This result failed trusted decision binding. Decision saves are disabled.";
// A binding a store's own file, folder or lock file (or the disk) refused: its line under it says what to mend.
inline constexpr std::string_view kBindingWaitsNotice =
    "This result is not bound to its decisions yet, so none is shown. Once the line below is followed, the next "
    "decision or album step binds it and shows the group's saved decision; press the step again to take it.";
inline constexpr std::string_view kPublicationIncompleteNotice =
    "Review saved; recovery completion could not be recorded. Progress remains available for explicit resume.";
inline constexpr std::string_view kResultUnsavedNotice =
    "This preview could not be saved. It remains in memory; any earlier saved review is unchanged.";
inline constexpr std::string_view kNavigationUnsavedNotice =
    "Review navigation could not be saved. Any earlier saved review is unchanged.";
// Notices of the album steps.
inline constexpr std::string_view kAlbumPlanBlockedNotice =
    "Selected album plan blocked. It needs a current saved Review later decision, valid native references and an "
    "explicit selection. No Photos changes.";
inline constexpr std::string_view kReviewAlbumPlanBlockedNotice =
    "Review album plan blocked. A current validated selection is required.";
inline constexpr std::string_view kAlbumPreparedNotice =
    "Review album selection prepared. Send it explicitly to continue.";
inline constexpr std::string_view kAlbumPreparationFailedNotice =
    "Review album selection unavailable or interrupted. Validate the selection before retrying.";
inline constexpr std::string_view kAlbumStoppedNotice =
    "Album operation stopped. A current validated session is required before continuing.";
inline constexpr std::string_view kAlbumOutcomeOpenNotice =
    "Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile explicitly.";
inline constexpr std::string_view kAlbumQueueUnverifiedNotice =
    "The album queue could not be verified. Its files were kept as they are; member selections and album steps "
    "are unavailable until it is restored. No Photos changes.";
inline constexpr std::string_view kAlbumSelectionChangedNotice =
    "The selection changed since this album operation was prepared. Nothing was sent; prepare it again.";
inline constexpr std::string_view kAlbumCompletionUncertainNotice =
    "Album write outcome is indeterminate. No automatic retry. Revalidate and reconcile the existing collection "
    "explicitly.";
// What a finished send says, by the number of selected assets; a send that added nothing (the album already
// held every selected asset, as after a second send) says so rather than repeating the line of the first.
inline constexpr std::string_view kAlbumSentNotice = "Review album operation verified: {0} selected assets.";
inline constexpr std::string_view kAlbumSentOneNotice = "Review album operation verified: 1 selected asset.";
inline constexpr std::string_view kAlbumAlreadyHeldNotice =
    "Review album operation verified: the album already holds the {0} selected assets.";
inline constexpr std::string_view kAlbumAlreadyHeldOneNotice =
    "Review album operation verified: the album already holds the selected asset.";

// Lines set under a notice when one of the stores' own paths, a full disk or the library's originals stood
// in the way: each says what is wrong and what to do, and has its own Thai text.
inline constexpr std::string_view kDamagedLockFileNotice =
    "The lock file {0} is damaged: it must be a small regular file. Remove it; it is made again and nothing "
    "else is lost.";
inline constexpr std::string_view kUnreadableFolderNotice =
    "The folder {0} could not be read or set to private access. Make it a folder this account can read and "
    "write.";
inline constexpr std::string_view kDiskFullNotice =
    "The disk is full: {0} could not be written. Free some space and try again; nothing was lost.";
inline constexpr std::string_view kNotRegularFileNotice =
    "{0} is not a regular file: a folder, a link or a special file stands in its place. Move it aside; the file "
    "is made again and nothing else is lost.";
inline constexpr std::string_view kDamagedFileNotice =
    "The file {0} is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you kept, "
    "or move it aside to start it anew; what it held stays in the moved file.";
// The album queue's own file: a new queue started in its place knows nothing of the albums this one made, so
// the way out says how to add to one of them rather than make another.
inline constexpr std::string_view kDamagedAlbumQueueNotice =
    "The album queue {0} is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy you "
    "kept, or move it aside to start a new queue; what it held stays in the moved file. A new queue does not know "
    "the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\".";
// Stands under the album steps once a new, empty queue was started where no queue file was but its key was
// (the file moved aside or deleted); shown in every group until a send completes.
inline constexpr std::string_view kAlbumQueueStartedAnewNotice =
    "A new, empty album queue {0} was started: no queue file was there. It does not know the albums sent from an "
    "earlier queue: to add photos to one of them, choose it under \"Use an existing album\", then prepare and "
    "send; \"Create a new album\" makes another album.";
// A send whose operation was prepared in a queue that is no longer there.
inline constexpr std::string_view kAlbumSendQueueStartedAnewNotice =
    "Nothing was sent: the album queue this operation was prepared in is no longer there.";
// A send asked for while no operation is prepared: the step that works is the preparation.
inline constexpr std::string_view kAlbumNothingPreparedNotice =
    "Nothing was sent: no album operation is prepared. Prepare the selection, then send it.";
// A send that the album queue refused before its first step (its lock file may not be written, another copy
// holds it for its own send) or whose first write the queue refused: the line under it says why.
inline constexpr std::string_view kAlbumSendNotStartedNotice =
    "The album send did not start. Nothing was sent. No Photos changes.";
// Under a send that another copy's send from the same album queue kept from starting; {0} is the queue's folder.
inline constexpr std::string_view kAlbumQueueHeldElsewhereNotice =
    "Another Lumasift open on this library is sending to a review album from the album queue in {0}. Wait until "
    "it has finished, then try again here; nothing was lost.";
// The album queue's key cannot be put right alone: the queue sealed under it goes aside with it.
inline constexpr std::string_view kAlbumQueueKeyNotice =
    "The album queue's key {0} is damaged or is not a regular file, so the queue beside it cannot be checked. "
    "Move the folder {1} aside; the queue starts anew and what it held stays in the moved folder. A new queue does "
    "not know the albums sent from this one: to add photos to one of them, choose it under \"Use an existing album\".";
// The key gone while the queue it checks is still there: a copy put back brings the queue back whole.
inline constexpr std::string_view kAlbumQueueKeyMissingNotice =
    "The album queue's key {0} is gone, so the queue beside it cannot be checked. Put back a copy of the key you "
    "kept, or move the folder {1} aside; the queue starts anew and what it held stays in the moved folder. A new "
    "queue does not know the albums sent from this one: to add photos to one of them, choose it under \"Use an "
    "existing album\".";
// A key this account may not read is kept as it is: made readable, it checks the queue again.
inline constexpr std::string_view kAlbumQueueKeyUnreadableNotice =
    "The album queue's key {0} cannot be read by this account, so the queue beside it cannot be checked. Make it "
    "readable by this account and try again; nothing was lost.";
inline constexpr std::string_view kReadOnlyNotice =
    "{0} cannot be written: this account may not write there. Make it writable and try again; nothing was lost.";
// A store file that could not be read was kept as it is: its read failing says nothing of what it holds.
inline constexpr std::string_view kUnreadableNotice =
    "{0} cannot be read: this account may not read it. Make it readable and try again; nothing was lost.";
inline constexpr std::string_view kReadFailedNotice =
    "{0} could not be read: the system refused or failed the read, and the file was kept as it is. Try again, or "
    "restart Lumasift if it keeps failing; nothing was lost.";
inline constexpr std::string_view kReadOnlyUnnamedNotice =
    "A file could not be written: this account may not write there. Make the data folder writable and try "
    "again; nothing was lost.";
inline constexpr std::string_view kChangedElsewhereNotice =
    "The review's files in {0} were changed by another Lumasift open on this library. Quit the other one, then "
    "restart Lumasift; nothing was lost.";
// The decision ledger's own ways out: a damaged ledger is kept for a copy to be put back or to be moved
// aside, after which the next scan starts a new one; a ledger another copy bound to its own review comes
// back to this one with a scan once that copy is closed.
inline constexpr std::string_view kDamagedLedgerNotice =
    "The decision ledger {0} is damaged or was changed outside Lumasift, and was kept as it is. Put back a copy "
    "you kept, or move it aside: the next scan starts a new ledger, and the earlier decisions stay in the moved "
    "file.";
// Nothing is left of a ledger that something else stands in place of, unless a copy was kept: moved aside,
// the ledger is gone, and a new one starts only at a scan, which waits for the drafts to be saved or discarded.
inline constexpr std::string_view kLedgerNotRegularNotice =
    "The decision ledger {0} is not a regular file: a folder, a link or a special file stands in its place, so the "
    "decisions saved in it cannot be read. Put back a copy of the ledger you kept and try again. Without a copy, "
    "move it aside, discard any unsaved drafts (\"Discard unsaved review drafts\" under \"Review settings and "
    "sessions\"), then scan again: the scan starts a new ledger without the earlier decisions.";
inline constexpr std::string_view kDecisionsChangedElsewhereNotice =
    "The review's files in {0} were changed by another Lumasift open on this library. Quit the other one, then "
    "scan again here: the saved decisions come back, and nothing was lost.";
// At a start, a ledger bound to another review than the saved one is what another copy leaves, and also what
// a save leaves that stopped between writing the ledger and replacing the saved review: the line is true of
// both, and a scan mends both.
inline constexpr std::string_view kReviewFilesDisagreeNotice =
    "The review's files in {0} do not belong together: the decision ledger is bound to another review than the "
    "saved one. Another Lumasift open on this library, or a save that was interrupted, left them so. Quit any "
    "other Lumasift open on this library, then scan again here: the saved decisions come back, and nothing was "
    "lost.";
// A selection step whose album queue could not be written (a full disk, a queue this account may not
// write) wrote nothing; its requirements were met.
inline constexpr std::string_view kSelectionUnwrittenNotice =
    "Selection could not be saved: the album queue could not be written. The earlier saved selection is "
    "unchanged. No Photos changes.";
inline constexpr std::string_view kAlbumPreparationUnwrittenNotice =
    "Review album selection could not be prepared: the album queue could not be written. Nothing was sent. No "
    "Photos changes.";
// A selection step or an album preparation refused for another cause than what the step needs (a store's file
// or lock file, a full disk, the photo library gone or its access turned off): the step's own text would ask
// for what the user has done already, so the heading says only that nothing changed, above the cause's line.
inline constexpr std::string_view kSelectionNotSavedNotice =
    "Selection was not saved. The earlier saved selection is unchanged. No Photos changes.";
inline constexpr std::string_view kSelectionNotUndoneNotice =
    "Selection was not undone. The saved selection is unchanged. No Photos changes.";
inline constexpr std::string_view kSelectionNotRecoveredNotice =
    "Selection was not recovered. The saved selection is unchanged. No Photos changes.";
inline constexpr std::string_view kAlbumPreparationNotDoneNotice =
    "Review album selection was not prepared. Nothing was sent. No Photos changes.";
inline constexpr std::string_view kAlbumPlanNotSavedNotice =
    "Album plan was not saved. The earlier saved selection is unchanged. No Photos changes.";
inline constexpr std::string_view kDiskFullUnnamedNotice =
    "The disk is full. Free some space and try again; nothing was lost.";
inline constexpr std::string_view kDecisionLedgerMissingNotice =
    "The decision ledger {0} is gone, so the decisions saved with this review are not shown. Put it back to "
    "bring them back; a new scan starts a new ledger without them.";
// The ledger gone while the review shows the decisions read from it (a step refused, or a binding tried again).
inline constexpr std::string_view kDecisionLedgerGoneNotice =
    "The decision ledger {0} is gone, so decisions cannot be saved or undone; those shown stay as they are. Put "
    "it back and try again; nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved review "
    "drafts\" under \"Review settings and sessions\"), then scan again: the scan starts a new ledger without the "
    "decisions it held.";
inline constexpr std::string_view kDecisionLedgerGoneUnboundNotice =
    "The decision ledger {0} is gone, so decisions cannot be shown, saved or undone. Put it back and try again; "
    "nothing was lost. Without it, discard any unsaved drafts (\"Discard unsaved review drafts\" under \"Review "
    "settings and sessions\"), then scan again: the scan starts a new ledger without the decisions it held.";
inline constexpr std::string_view kDecisionsUnboundNotice =
    "Its decisions are not shown because the decision index was not bound to this review when it was saved. A "
    "new scan brings them back.";
// The same review when the ledger holds no decision at all: there is nothing a scan could bring back.
inline constexpr std::string_view kUnboundWithoutDecisionsNotice =
    "No decision was saved with this review: the decision index was not bound to it when it was saved. Scan "
    "again to review the library and save decisions.";
// Under the binding notice of a result whose photos changed in the library between the scan's read and the
// result's binding: its groups no longer stand for the library, and a new scan reads it as it is.
inline constexpr std::string_view kLibraryChangedDuringScanNotice =
    "The photo library {0} changed during the scan: photos it had read were deleted or edited before the scan "
    "ended. Scan again to review the library as it is now; nothing was lost.";
inline constexpr std::string_view kOriginalsUnreadableNotice =
    "The originals of the selected photos can no longer be read from the photo library.";
// The photo library itself changed after the scan: its folder no longer holds it, or holds another library.
// The session over it ended with the change, so the way out is the scanned library back in its folder and a
// scan, which keeps the saved decisions and selections.
inline constexpr std::string_view kLibraryMissingNotice =
    "The photo library {0} is gone: it was deleted or moved away since Lumasift opened it. Put it back in that "
    "folder, then scan again; nothing was lost.";
// No reader of a library follows a link in its database file's place, so the library cannot be read until the
// file stands there again; the library it then reads is the one scanned, so a scan is all that is left to do.
inline constexpr std::string_view kLibraryDatabaseLinkNotice =
    "The database file of the photo library at {0} is a symbolic link, and Lumasift reads a library's database only "
    "from its own file. Put the file the link leads to in the link's place, then scan again; nothing was lost.";
// The window's session with the library lapsed when the library went away, was replaced or had its access changed,
// and only a scan begins a new one: putting the library back does not, so the steps stay refused until then.
// Drafts can't be saved on such a result either, and unsaved ones hold the scan back: the line says how to let
// them go, or the scan it points at would be refused.
inline constexpr std::string_view kLibrarySessionLapsedNotice =
    "The photo library changed since the scan (it went away, another library stood in its folder, or its access "
    "changed), so steps on this result are refused even with the scanned library back. Scan again to go on; nothing "
    "saved was lost. Drafts can't be saved on this result: discard any unsaved drafts first (\"Discard unsaved "
    "review drafts\" under \"Review settings and sessions\").";
inline constexpr std::string_view kLibraryReplacedNotice =
    "The photo library in {0} is not the one that was scanned: another library stands there now. Put the scanned "
    "library back in that folder, then scan again, or restart Lumasift to review the library there now; nothing was "
    "lost.";

// Photos access to the library was turned off while the window was open: every step that reads it is refused.
// {0} is the library's folder, {1} the command that turns access back on, as the access screen shows it (on a
// line of its own, unquoted, so that it can be copied into a shell as it stands). The
// saved decisions stay in their stores, so a scan once access is back shows them again.
inline constexpr std::string_view kLibraryAccessOffNotice =
    "Photos access to the photo library {0} was turned off while Lumasift was open. To turn it back on, run this "
    "command in a terminal, then scan again; your decisions come back and nothing was lost:\n{1}";

// Adding photos to an album needs full Photos access; a session that may read only the selected photos is
// refused it. {0} is the command that allows full access, on a line of its own as the access screen shows it.
inline constexpr std::string_view kAlbumFullAccessNotice =
    "Adding photos to a review album needs full Photos access, and Lumasift may read only the selected photos. To "
    "allow full access, run this command in a terminal, then scan again; nothing was lost:\n{0}";

// The photo library refused an album send because this account may read its database but not write it. {0}
// is the library's folder, {1} what to make writable (the database, its log "-wal" and its shared index
// "-shm", those that refused; SQLite makes the last two with the database's own mode), joined by ", ". The
// first line is for a new album that was not made (the operation is prepared again, so the send starts
// anew); the second for a send stopped after it may have written, whose way on is the reconcile.
inline constexpr std::string_view kAlbumLibraryReadOnlyNotice =
    "The photo library at {0} can be read but not written by this account, so the album was not made. Make these "
    "writable for this account, then press \"Send prepared selection to review album\" again: {1}.";
inline constexpr std::string_view kAlbumLibraryReadOnlyReconcileNotice =
    "The photo library at {0} can be read but not written by this account, so the album send stopped there. Make "
    "these writable for this account, then press \"Reconcile album result\": {1}.";
// The photo library refused an album send and kept nothing of it: the disk that holds it is full, or it could
// not save the change for another cause (an I/O error) before the commit. {0} is the library's folder; the
// first of each pair is for a new album that was not made, the second for a send stopped after it may have
// written.
inline constexpr std::string_view kAlbumLibraryFullNotice =
    "The disk that holds the photo library at {0} is full, so the album was not made. Free some space on it, then "
    "press \"Send prepared selection to review album\" again.";
inline constexpr std::string_view kAlbumLibraryFullReconcileNotice =
    "The disk that holds the photo library at {0} is full, so the album send stopped there. Free some space on it, "
    "then press \"Reconcile album result\".";
inline constexpr std::string_view kAlbumLibraryNotSavedNotice =
    "The photo library at {0} could not save the change and kept nothing of it, so the album was not made. Check "
    "that the disk that holds it can be read and written, then press \"Send prepared selection to review album\" "
    "again.";
inline constexpr std::string_view kAlbumLibraryNotSavedReconcileNotice =
    "The photo library at {0} could not save the change and kept nothing of it, so the album send stopped there. "
    "Check that the disk that holds it can be read and written, then press \"Reconcile album result\".";
// The photo library could not be read when an album change came to it, which then asked nothing of it: its
// database stands but cannot be read, by this account or at all. {0} is the library's folder. Like a library
// gone or replaced, it ends the session, so the way on is a scan.
inline constexpr std::string_view kAlbumLibraryUnreadableNotice =
    "The photo library at {0} could not be read, so this album change was not made. Make it readable by this "
    "account, or put back the library that was scanned, then scan again; nothing was lost.";
// A new album's send left open whose album the library does not hold: it is not made again. {0} is its title.
inline constexpr std::string_view kAlbumNotMadeAgainNotice = "The album was not made again. No Photos changes.";
inline constexpr std::string_view kAlbumNotInLibraryNotice =
    "The photo library does not hold the album \"{0}\" that an earlier send of this selection asked it to make: "
    "the library may not have made it, or the album was deleted since. Lumasift does not make it again on its own, "
    "so that it never stands twice. To send the selection, choose an album under \"Use an existing album\", or "
    "\"Create a new album\" with another title, then prepare and send.";

// The line that names what stood in a store's way in error (a damaged lock file, a folder, a full disk);
// none when error carries no such cause.
std::optional<std::string> storeCauseLine(const std::exception_ptr& error);
// The line of error's cause when it is one of the album queue's own paths (its folder, files or lock files);
// none otherwise.
std::optional<std::string> albumQueueCauseLine(const std::exception_ptr& error, const AlbumQueueStore& queue);
// The line of a library that is gone from its folder or was replaced there; none for any other cause or none.
std::optional<std::string> libraryCauseLine(const std::optional<StoreFileCause>& cause);
// The same, and for a library whose Photos access is off, the line with accessCommand as the way out (none
// when there is no command to show).
std::optional<std::string> libraryCauseLine(const std::optional<StoreFileCause>& cause, const std::string& accessCommand);
// The line for a step refused because the window's session with the library lapsed (error says the session
// needs to be validated again, which only a scan does); none for any other error.
std::optional<std::string> sessionLapsedLine(const std::exception_ptr& error);
// The line for an album step refused because it needs full Photos access (error is permissionRequired), with
// accessCommand as the way out; none for any other error, or when there is no command to show.
std::optional<std::string> fullAccessLine(const std::exception_ptr& error, const std::string& accessCommand);
// The same, or for a send, the line that the library's originals can no longer be read, or that the library
// may be read but not written, with what to make writable.
std::optional<std::string> albumSendCauseLine(const std::exception_ptr& error);
// The notice of a finished send.
std::string albumSentNotice(const AlbumExecutionResult& result);
// key with its one placeholder "{0}" replaced by value.
std::string filledNotice(std::string_view key, const std::string& value);
// notice, with line under it when there is one.
std::string withCauseLine(std::string_view notice, const std::optional<std::string>& line);
// notice, with the library's line under it when there is one and the notice does not carry it yet.
std::string withLibraryLine(std::string notice, const std::optional<std::string>& line);

class ReviewModel : public std::enable_shared_from_this<ReviewModel> {
    struct Private {};

public:
    // The scope-wide groups of identity preparation, in slices side by side, each a chunk at a time between
    // stop checks.
    static constexpr std::int64_t kIdentityChunkSize = 256;
    // The preparation's progress once each of its steps has ended: the identities (their slices fill the
    // share up to here one by one), the binding's checks and receipt, and the saved review's write with
    // the ledger's binding as its last step; the session's install ends it at 1. Shares of the time each
    // step takes on a whole library.
    static constexpr double kIdentitiesPreparedProgress = 0.45;
    static constexpr double kBindingCheckedProgress = 0.85;
    static constexpr double kReviewWrittenProgress = 0.95;

    // Never fails: a store that cannot be read leaves a notice and the model usable. The model is made at
    // once, with its restore running (restoring()): the preferences, the sessions, the recovery journal and
    // the saved review are read on workers and applied in one main-thread step, after which the model is
    // idle on the scan route, or ready with the restored saved review, read-only. A screen shown before
    // that step would show the scan route: show it once restored() completes, or make the model with make().
    static std::shared_ptr<ReviewModel> create(concurrency::TaskContext context, std::shared_ptr<PreviewScanClient> client,
                                               std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                                               std::shared_ptr<TrialDecisionStore> decisionStore = nullptr,
                                               std::optional<std::string> nativeActionContext = std::nullopt,
                                               std::shared_ptr<AlbumExecutionProvider> albumProvider = nullptr);
    // create(), completing once the restore has been applied.
    static concurrency::MainTask<std::shared_ptr<ReviewModel>> make(
        concurrency::TaskContext context, std::shared_ptr<PreviewScanClient> client,
        std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
        std::shared_ptr<TrialDecisionStore> decisionStore = nullptr,
        std::optional<std::string> nativeActionContext = std::nullopt,
        std::shared_ptr<AlbumExecutionProvider> albumProvider = nullptr);
    ReviewModel(Private, concurrency::TaskContext context, std::shared_ptr<PreviewScanClient> client,
                std::shared_ptr<ReviewResultStore> store, ReviewScope scope,
                std::optional<std::string> nativeActionContext, std::shared_ptr<AlbumExecutionProvider> albumProvider);
    ReviewModel(const ReviewModel&) = delete;
    ReviewModel& operator=(const ReviewModel&) = delete;

    // The restore of what the stores hold has not been applied yet; a scan started meanwhile keeps its
    // result, and the saved review is then not shown.
    bool restoring() const { return restore_.restoring(); }
    // Completes once the restore was applied (or the model shut down); never fails.
    concurrency::MainTask<void> restored();

    // ---- published; `changed` announces their changes ----
    const ReviewPhase& phase() const { return phase_; }
    const ReviewRoute& route() const { return route_; }
    // Shared read-only with the result task's worker steps; replaced, never changed in place.
    const std::shared_ptr<const PreviewReport>& report() const { return report_; }
    double progress() const { return scan_.progress(); }
    const std::optional<ScanCoverage>& coverage() const { return scan_.coverage(); }
    const std::optional<double>& completedAt() const { return scan_.completedAt(); }
    bool restoredResult() const { return restoredResult_; }
    const std::optional<std::string>& persistenceNotice() const { return persistenceNotice_; }
    const std::optional<SyntheticCheckpoint>& recovery() const { return scan_.recovery(); }
    const std::optional<std::string>& recoveryNotice() const { return scan_.recoveryNotice(); }
    const std::optional<std::string>& albumGateMessage() const { return album_.gateMessage(); }
    const std::optional<std::string>& decisionBindingNotice() const { return decisions_.bindingNotice(); }
    const std::optional<std::string>& decisionMessage() const { return decisions_.message(); }
    bool decisionSaveInProgress() const { return decisions_.inProgress(); }
    const std::map<std::string, LocalReviewDecision>& decisionDrafts() const { return drafts_.drafts(); }
    const std::map<std::string, LocalReviewDecision>& savedDecisions() const { return drafts_.saved(); }
    bool decisionIndexAvailable() const { return decisions_.indexAvailable(); }
    ResultDecisionFilter decisionFilter() const { return paging_.filter(); }
    FixtureScenario scenario() const { return scenario_; }
    void setScenario(FixtureScenario scenario);
    bool isShutdown() const { return isShutdown_; }
    // From the result's arrival until its binding is done (a native library's result): decisions can be
    // saved once it is false again; the bound groups' saved decisions are read back after that.
    bool resultPreparationInProgress() const { return resultBinding_.preparationInProgress(); }
    // How far that preparation is, from 0 to 1, rising while it runs; 1 once the binding is done.
    double resultPreparationProgress() const { return resultBinding_.preparationProgress(); }
    const std::map<std::string, NativePresentation>& presentations() const { return presentations_.shown(); }
    const std::map<std::string, std::set<std::string>>& selectedAlbumMembers() const { return members_.selections(); }
    const std::map<std::string, std::set<std::string>>& albumDraftBaselines() const { return members_.baselines(); }
    const std::optional<std::int64_t>& selectedAlbumPlanCount() const { return album_.selectedPlanCount(); }
    std::int64_t persistedAlbumMemberCount() const { return album_.persistedMemberCount(); }
    std::int64_t persistedAlbumKeeperCount() const { return album_.persistedKeeperCount(); }
    // Also while a cancelled preparation still runs on its worker: cancelled work is busy until it ends.
    bool albumPlanningInProgress() const { return album_.planningInProgress(); }
    const std::shared_ptr<AlbumPickerModel>& albumPicker() const { return album_.picker(); }
    bool albumExecutionInProgress() const { return album_.executionInProgress(); }
    const AlbumActionState& albumActionState() const { return album_.actionState(); }
    const ReviewPreferences& preferences() const { return preferencesState_.current(); }
    const std::optional<std::string>& preferencesNotice() const { return preferencesState_.notice(); }
    const std::map<std::string, KeeperOverrideReason>& overrideReasons() const { return members_.overrideReasons(); }
    // The group screen's choice; none removes the group's reason.
    void setOverrideReason(const std::string& groupID, std::optional<KeeperOverrideReason> reason);
    const std::vector<ReviewSessionSummary>& reviewSessions() const { return sessions_.list(); }
    const std::optional<std::string>& sessionNotice() const { return sessions_.notice(); }
    std::int64_t resultPage() const { return paging_.resultPage(); }
    std::int64_t memberPage() const { return paging_.memberPage(); }
    ChangeSignal& changed() { return changed_; }

    // ---- readable state ----
    ReviewScope scope() const { return scope_; }
    std::int64_t scansStarted() const { return scan_.scansStarted(); }
    const std::shared_ptr<ImageComparisonModel>& imageComparison() const { return imageComparison_; }
    // The pool the model's blocking work runs on; the screens run their own background work there too.
    concurrency::WorkerPool& workerPool() const { return *context_.pool; }
    std::uint64_t generation() const { return generation_; }
    const std::shared_ptr<NativeReviewCatalog>& nativeCatalog() const { return nativeCatalog_; }
    // The saved review shown, with the open group as its selection: a copy, for checks and tools; a whole-
    // library review is tens of megabytes, so a refresh asks hasSavedSnapshot instead.
    std::optional<SavedReviewResult> savedSnapshot() const;
    bool hasSavedSnapshot() const { return savedReview_ != nullptr; }
    const std::map<std::string, BoundDecisionGroup>& decisionGroups() const { return decisions_.groups(); }
    const std::shared_ptr<AlbumQueueStore>& albumQueueStore() const { return albumQueueStore_; }
    const std::shared_ptr<ReviewPreferencesStore>& preferencesStore() const { return preferencesState_.store(); }
    const std::shared_ptr<DecisionPolicyService>& decisionPolicy() const { return decisionPolicy_; }
    // Task handles the model still holds (running, cancelled but not yet drained, the drain's own aside).
    std::size_t heldTaskCount() const;
    // The group's store view has been read and no newer read of it is due: its store questions are answered
    // from what the stores last verified.
    bool groupStoreViewCurrent(const std::string& groupID) const;
    // No store view is due or being read (the persisted album totals included).
    bool storeViewsSettled() const {
        return storeViews_.settled() && !album_.totalsReading() && !resultBinding_.causeReadTask_;
    }
    // Whether the album queue's totals read has ended (none is running).
    bool albumTotalsSettled() const { return !album_.totalsReading(); }
    // No library group's protection advice is due or being read.
    bool adviceSettled() const { return advice_.settled(); }
    // A navigation save is written or waits on a worker.
    bool navigationSaveInProgress() const { return paging_.navigationSaveInProgress(); }
    // The scan task has not ended: it still scans, or it saves the result it finished (after `ready`).
    bool scanTaskInProgress() const { return scan_.taskInProgress(); }
    // A start was accepted and waits for the open review session to be closed on a worker; the shown
    // result stays as it is until the close succeeds, and stays for good when it fails.
    bool scanStartPending() const { return scan_.startPending(); }
    // For tests: called with false on the worker that reads a new result's saved decisions back, right
    // before it reads the ledger, and with true on the worker that posts the answer to the main thread,
    // once the ledger was read and before the answer is posted.
    void setDecisionReadBackHookForTesting(std::function<void(bool read)> hook) {
        resultBinding_.setReadBackHook(std::move(hook));
    }

    // ---- computed ----
    // Positions by id of the first group with each id; the keys view the report's own strings.
    using GroupIndex = std::unordered_map<std::string_view, std::size_t>;
    static GroupIndex indexGroups(const PreviewReport& report);
    // The index in allGroups() of the first group with that id, from the index built with the report.
    std::optional<std::size_t> groupIndex(std::string_view groupID) const;
    bool hasUnsavedDrafts() const;
    bool canCompareFullImages() const;
    bool localActionsAvailable() const;
    bool canSendPreparedAlbum() const;
    bool isPreparedAlbumGroup(const std::string& groupID) const;
    // The first listed session without an end.
    std::optional<ReviewSessionSummary> activeSession() const { return sessions_.active(); }
    // The phase's status line; while a scan the client refused has failed, its notice.
    std::string_view statusText() const;

    // ---- lifecycle ----
    // Puts every unsaved decision and album selection draft back to its saved state; nothing while a scan,
    // a decision save or album work runs. Writes no store.
    void discardDrafts();
    // Marks the model shut down, moves the generation and cancels the running tasks (their handles stay).
    void beginShutdown();
    // Completes once every task of the model has ended and the client's catalog is released; a second call
    // awaits the same work. Never blocks the main thread and never fails.
    concurrency::MainTask<void> drain();

    // ---- scans ----
    // The reason of the activity a scan holds, from its start on its worker to the end of its task.
    static constexpr std::string_view kScanActivityReason = "Scanning photos";
    // Where scans take their activity; the system's by default. Takes effect from the next scan on.
    void setActivityProvider(std::shared_ptr<power::ActivityProvider> provider) {
        scan_.setActivities(std::move(provider));
    }
    // Starts a new scan; false (changing nothing, or setting the named notice) when refused. With a review
    // session open, true means the start was accepted: the session is closed on a worker first (as the
    // decision task) and the scan begins once it is; a close that fails sets the session notice and leaves
    // everything else as it was, the shown result included.
    bool startScan(bool discardingDrafts = false);
    // Resumes the unfinished synthetic selection; false unless there is one to resume.
    bool resumeScan();
    // Cancels the running scan; nothing unless scanning.
    void cancelScan();
    // Asks for the recovery checkpoint to be read from the client again, on a worker; recovery() and
    // recoveryNotice() change when the read ends.
    void refreshRecovery();
    // No recovery checkpoint read is due or running.
    bool recoverySettled() const { return scan_.recoverySettled(); }

    // ---- preferences and review sessions ----
    // The preferences file (a few hundred bytes, no lock a worker holds) is written on the main thread. The
    // ledger's sessions are read, started and closed on workers: a refused call returns false and sets
    // nothing; a store failure sets the named notice when its task ends and keeps the earlier list.
    // Saves and applies the preferences; false while shut down, scanning or decision or album work runs,
    // or when the store cannot write them.
    bool savePreferences(const ReviewPreferences& preferences);
    // Asks for the session summaries with their member-selection counts, read on a worker; an unreadable
    // ledger or album queue keeps the earlier list.
    void reloadSessions();
    // No session read is due or running.
    bool sessionsSettled() const { return sessions_.readSettled(); }
    // Starts opening a review session with the title, which the ledger trims and checks, as the model's
    // decision task; only on a live ready result while no decision or album work runs.
    bool startSession(const std::string& title);
    // Starts closing the open review session as the model's decision task; false when none is open or work
    // runs.
    bool endSession();

    // ---- results ----
    // For a test's set-up: replaces the bound groups and reads their saved decisions on the calling thread,
    // under the ledger's lock (so never on a marked main thread); a failure blocks saving.
    void applyDecisionBinding(const std::vector<BoundDecisionGroup>& groups);

    // ---- local decisions ----
    // The group's unsaved choice; keepBoth when it has none.
    LocalReviewDecision decisionDraft(const std::string& groupID) const;
    // Only for a bound group while nothing else runs and the result is not restored; clears the message.
    void setDecisionDraft(LocalReviewDecision decision, const std::string& groupID);
    // Whether the ledger accepted a save for the group when last asked (on a worker; until the first answer,
    // whether the group is bound to a verified binding); a failing check gives false.
    bool canSaveDecision(const std::string& groupID);
    // Starts saving the group's draft; false (with the refusal message) when refused.
    bool saveDecision(const std::string& groupID);
    // Whether the group had a change the ledger can undo when last asked; false before the first answer.
    bool canUndoDecision(const std::string& groupID);
    // Starts undoing the group's last change; false, changing nothing, when there is none to undo.
    bool undoDecision(const std::string& groupID);
    // Starts restoring the decision of a history entry as a new change; false, changing nothing, when the
    // group cannot be saved now or has no history. A rejection shows when the task ends.
    bool recoverDecision(const std::string& entryID, const std::string& groupID);
    // The group's decision history, newest first, as last read; empty when not bound, unreadable or not read
    // yet (the read is then asked for and announced when it lands).
    std::vector<LocalDecisionHistoryEntry> decisionHistory(const std::string& groupID);
    // A restored fixture result whose groups were bound and whose saved review carries its binding receipt.
    bool canValidateSavedFixture() const;
    // Scans the restored result's fixture again, keeping drafts, so its decisions can be edited on a fresh
    // bound result; false when there is nothing to validate or the scan does not start.
    bool validateSavedFixture();
    // The group's protection review: from the catalog's metadata and complete-asset evidence for a live
    // ready result whose members miss nothing but companion metadata, else from the loaded presentations
    // without evidence.
    ProtectionReviewAdvice protectionAdvice(const PreviewGroup& group);
    // Drafts "Review later" with every member but the suggested keeper selected, once per group and result,
    // when the review mode and the group's live advice allow it and the group never had a saved decision.
    // Saves nothing.
    void prepareAutomaticSafeDraft(const PreviewGroup& group);
    // Moves between the scan screen, the results and a group, and remembers the open group.
    void navigate(const ReviewRoute& route);

    // ---- results and member paging ----
    // Only a whole-library result is paged; every other scope shows one page holding everything.
    static constexpr std::int64_t kGroupsPerPage = ReviewPaging::kGroupsPerPage;
    static constexpr std::int64_t kMembersPerPage = ReviewPaging::kMembersPerPage;
    // How many of a library's presentations are read at a time: one per core the process may run on, and
    // never fewer than four.
    static std::size_t presentationLanes();
    // Groups with a saved decision, when the decision index was loaded; 0 otherwise.
    std::int64_t decidedGroupCount() const;
    // Never below 0, even when a stale index holds more decisions than the result has groups.
    std::int64_t undecidedGroupCount() const;
    // Groups that pass the decision filter.
    std::int64_t visibleGroupCount() const;
    // At least 1.
    std::int64_t resultPageCount() const;
    // The groups of the current results page that pass the filter, in the order of allGroups().
    std::vector<PreviewGroup> visibleGroups() const;
    // At least 1.
    std::int64_t memberPageCount(const PreviewGroup& group) const;
    // The members of the current member page; the page is the model's, the caller passes the open group.
    std::vector<PreviewMember> visibleMembers(const PreviewGroup& group) const;
    // Only while ready; a filter other than all needs the decision index. Starts again on the first page.
    void setDecisionFilter(ResultDecisionFilter filter);
    // Only for a whole-library result while ready and for a page that exists; otherwise nothing happens.
    void showResultPage(std::int64_t page);
    void showMemberPage(std::int64_t page, const PreviewGroup& group);
    // Loads the full images of two different members on the open group's current member page; anything
    // else (or an image handle that cannot be issued) drops the comparison shown so far.
    void loadFullImageComparison(const std::string& groupID, const std::string& leftKey, const std::string& rightKey);

    // ---- album steps ----
    // Starts saving the group's selection into the album queue as a plan for the target, in a preparation
    // task (the decision checks, the plan and the queue on a worker); false, with the plan-blocked notice, when
    // the model or the selection does not allow it. The plan is published when the task ends. No library call.
    bool saveAlbumPlan(const std::string& groupID, ReviewAlbumTarget target);
    // Without an album provider only saves a new-album plan; with one, prepares an operation for a new album
    // titled "Lumasift Review" in a preparation task, without asking the picker.
    void planReviewAlbum(const std::string& groupID);
    bool canPrepareAlbum(const std::string& groupID) const;
    // Starts preparing an operation for the picker's destination; false when refused.
    bool prepareAlbum(const std::string& groupID);
    // Starts sending the prepared operation (or reconciling it after an open outcome); false when refused.
    bool sendPreparedAlbum();
    // Stops the running send and the running preparation; nothing when neither runs.
    void cancelAlbumOperation();
    // The group's selection could be saved: a saved "Review later" group, not blocked by an exact group,
    // with some but not all of its members selected.
    bool albumSelectionValid(const std::string& groupID) const;
    // Why the group's selection can't be saved whatever the user ticks or decides in this result, for the
    // screen to show beside the save; none when the group can be saved once it is decided and ticked.
    std::optional<std::string_view> albumSelectionBlockedNotice(const std::string& groupID) const;

    // ---- member and keeper selection ----
    // A member key ("assetID|resourceID") names a member of the whole group, not only of the member page.
    // Ticks or unticks a member for the review album of a group; ignored unless local actions exist, no
    // other work runs and the group holds the member. Records the selection before the first unsaved change
    // as the group's baseline and drops that baseline once the selection is back to it.
    void setAlbumMember(const std::string& memberKey, bool selected, const std::string& groupID);
    // Also asks the ledger whether the group is still saved "Review later" under the current binding.
    bool canSaveAlbumSelection(const std::string& groupID);
    // The group belongs to a result waiting to be bound again: what it shows in place of its saved decision,
    // selection and history is no one's choice. Its members can't be ticked until a step binds it.
    bool waitsToBind(const std::string& groupID) const { return bindsAgain(groupID); }
    // Starts writing the group's selection into the album queue on a worker; false, with the failure notice,
    // when the selection cannot be saved. The outcome notice comes when the write ends.
    bool saveAlbumSelection(const std::string& groupID);
    // The group's last saved selection change that undo would reverse; none while other work runs or when
    // any check fails.
    std::optional<std::string> lastAlbumSelectionChangeID(const std::string& groupID);
    bool canUndoAlbumSelection(const std::string& groupID);
    // Starts undoing that change on a worker; false, without a notice, when there is none to undo.
    bool undoAlbumSelection(const std::string& groupID);
    // Starts restoring the selection of an earlier saved change on a worker, against the newest history row
    // as the expected head; false, without a notice, while other work runs or without history.
    bool recoverAlbumSelection(const std::string& groupID, const std::string& changeID);
    // The group's member-selection changes, newest first, as last read; empty when not bound, unreadable or
    // not read yet.
    std::vector<SelectionHistoryEntry> selectionHistory(const std::string& groupID);

private:
    using SessionsRead = ReviewSessions::SessionsRead;
    using SessionSources = ReviewSessions::SessionSources;
    using RecoveryRead = ReviewScanState::RecoveryRead;
    static concurrency::MainTask<void> runScan(concurrency::TaskContext context, std::weak_ptr<ReviewModel> weak,
                                               std::uint64_t generation, bool resume,
                                               std::shared_ptr<PreviewScanClient> client, FixtureScenario scenario);
    // Closes the open review session on a worker, then begins the accepted scan; a failed close only sets
    // the session notice.
    static concurrency::MainTask<void> runSessionCloseForScan(concurrency::TaskContext context,
                                                              std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                                              std::string session, bool resume, bool discardingDrafts);
    static concurrency::MainTask<bool> saveFinishedResult(concurrency::TaskContext context,
                                                          std::weak_ptr<ReviewModel> weak, std::uint64_t generation);
    // Binds the shown result again, as its scan did, then takes the step pressed meanwhile in its group: a
    // decision saved or undone, a member selection saved, a preparation. The group's stores are read first
    // for any but a save, which checks them under the ledger's lock itself.
    struct PressedStep {
        enum class Kind { save, undo, saveSelection, prepare };
        Kind kind = Kind::save;
        std::string groupID;
        LocalReviewDecision decision = LocalReviewDecision::keepBoth;
        // What the step acts on was not the user's choice but what an unbound group shows in place of its saved
        // state (no decision, no selection, no history): once bound, the group shows its saved state and the
        // step is not taken. Only a save of a decision chosen while the result waited acts at once.
        bool standIn = true;
    };
    static concurrency::MainTask<void> runResultBindingAgain(concurrency::TaskContext context,
                                                             std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                                             PressedStep step);
    // The result is looked at again (a group opened, the results shown) while it waits to be bound: what stands
    // at the ledger now is read on a worker, so the line under the binding notice names it once it is another
    // (a ledger moved aside that was unreadable). The binding itself is still only tried again by a step.
    void readBindingCauseAgain();
    static concurrency::MainTask<void> runBindingCauseRead(concurrency::TaskContext context,
                                                           std::weak_ptr<ReviewModel> weak, std::uint64_t generation,
                                                           std::shared_ptr<DecisionPolicyService> policy,
                                                           bool ledgerStood);
    // The pressed step, once the binding it waited for is done.
    void takePressedStep(const PressedStep& step);
    // A step pressed on what an unbound group showed in its saved state's place, once bound: the group shows
    // its saved state, and the step's line says so, with why the step can't be taken on it when it can't.
    void showBoundState(const PressedStep& step);
    // A step of a group waiting to bind may be pressed: the model is idle and may act locally.
    bool bindStepAvailable() const;
    static concurrency::MainTask<void> runShutdown(concurrency::TaskContext context, std::weak_ptr<ReviewModel> weak,
                                                   std::shared_ptr<ImageComparisonModel> comparison,
                                                   std::shared_ptr<AlbumPickerModel> picker,
                                                   std::vector<concurrency::TaskHandle> collected,
                                                   std::vector<concurrency::TaskHandle> others,
                                                   std::shared_ptr<PreviewScanClient> client);
    static concurrency::MainTask<void> awaitTask(concurrency::TaskContext, concurrency::TaskHandle handle);
    using GroupStoreView = ReviewStoreViews::GroupStoreView;
    // A ledger change of one group that a decision task hands to the worker pool.
    struct DecisionChange {
        enum class Kind { save, undo, recover };
        Kind kind = Kind::save;
        BoundDecisionGroup group;
        LocalReviewDecision decision = LocalReviewDecision::keepBoth;  // save: the draft
        std::string changeID;  // undo: the change to reverse; recover: the newest entry, the expected head
        std::string entryID;   // recover: the history entry to restore
    };
    // What the ledger holds for the group after a change that was accepted.
    struct DecisionOutcome {
        std::optional<LocalReviewDecision> decision;
        bool changed = true;
    };
    // After one yield, so the screen shows the running state, the change runs on a worker; its outcome is
    // dropped when the model is gone, the task cancelled or the generation moved on.
    // Runs on a worker; throws what the policy throws when it refuses the change.
    static DecisionOutcome changeLedger(DecisionPolicyService& policy, ReviewResultStore& store,
                                        const DecisionChange& change);
    static concurrency::MainTask<void> runDecisionChange(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                         std::uint64_t generation, DecisionChange change);
    // The preparation task: the picker's destination (or the fixed one) and the model's checks on the main
    // thread; the decision checks, the plan and the saved selection on a worker, published as soon as they
    // are written; then the queue's operation on a worker.
    static concurrency::MainTask<void> runAlbumPreparation(concurrency::TaskContext context,
                                                           std::weak_ptr<ReviewModel> weak, std::string groupID,
                                                           std::optional<AlbumDestination> fixedDestination,
                                                           std::uint64_t preparation, std::uint64_t generation,
                                                           std::shared_ptr<AlbumPickerModel> picker,
                                                           std::string selectionRevision,
                                                           std::optional<ReviewAlbumTarget> planOnly);
    static concurrency::MainTask<void> runAlbumExecution(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                         std::shared_ptr<AlbumWorkflow> workflow,
                                                         AlbumOperationHandle handle, bool reconciling);
    // A send refused before it began because its library binding no longer holds: the library's line under
    // the notice when the library is gone from its folder or was replaced there, else the full-access line
    // when access to it was limited to selected photos since.
    static concurrency::MainTask<void> runAlbumSendRefusal(concurrency::TaskContext context,
                                                           std::weak_ptr<ReviewModel> weak,
                                                           std::shared_ptr<PreviewScanClient> client,
                                                           std::exception_ptr refusal);
    // The model while the preparation numbered `preparation` is still the current one; null otherwise.
    static std::shared_ptr<ReviewModel> currentPreparation(const std::weak_ptr<ReviewModel>& weak,
                                                           std::uint64_t preparation);
    // Starts a preparation task (the picker's destination when none is given); with planOnly, one that only
    // saves the selection as a plan for that target.
    bool startAlbumPreparation(const std::string& groupID, std::optional<AlbumDestination> destination,
                               std::optional<ReviewAlbumTarget> planOnly = std::nullopt);
    // Drops the picker; its cancelled loads are awaited by the drain.
    void retireAlbumPicker();
    // The group of the report with this id, when there is one.
    std::optional<PreviewGroup> reportGroup(const std::string& groupID) const;
    // The model while the scan of `generation` is still current; null otherwise.
    static std::shared_ptr<ReviewModel> current(const std::weak_ptr<ReviewModel>& weak, std::uint64_t generation);

    void initialize(std::shared_ptr<TrialDecisionStore> decisionStore);
    struct RestoreRead;
    // Applies what the restore read: the preferences, the saved review, the sessions and the recovery.
    void applyRestore(RestoreRead& read, SessionsRead sessions, std::chrono::steady_clock::time_point started);
    void restoreSavedReview(RestoreRead& read, std::chrono::steady_clock::time_point started);
    // The line under a notice of the decision binding: the store's own path that stood in the way, with the
    // ledger's own way out when another copy bound it to another review.
    std::optional<std::string> decisionsCauseLine(const std::exception_ptr& error) const;
    // The line under a finished result's binding notice: the decisions' own line, else the library's when
    // photos the scan read changed in it before the result was bound.
    std::optional<std::string> resultBindingCauseLine(const std::exception_ptr& error) const;
    // Asked after an album step failed, on a worker: the line that adding to an album needs full access, with
    // the command that allows it, when Photos access to the library is limited to selected photos now; none
    // otherwise (or when the client cannot tell).
    static concurrency::MainTask<std::optional<std::string>> readFullAccessLine(concurrency::TaskContext context,
                                                                                std::shared_ptr<PreviewScanClient> client);
    // Asked after a step failed, on a worker: the line saying the photo library is gone from its folder, was
    // replaced there or that Photos access to it is off, or none while it stands as scanned (or the client
    // cannot tell).
    static concurrency::MainTask<std::optional<std::string>> readLibraryCauseLine(
        concurrency::TaskContext context, std::shared_ptr<PreviewScanClient> client);
    // Whether cause says another copy changed this model's ledger or saved review folder.
    bool changedElsewhereHere(const std::optional<StoreFileCause>& cause) const;
    // The line under a restored review's binding notice: decisionsCauseLine's, except that a ledger that
    // names another review than the one restored is told in words true of an interrupted save as well.
    std::optional<std::string> restoredBindingCauseLine(const std::exception_ptr& error) const;
    // The line under the restored review's decision notice: the store's own path that stood in the way, or
    // why a review saved without its binding shows no decisions until the next scan (or, when the ledger
    // holds none, that there are none to show).
    std::optional<std::string> restoredDecisionsCauseLine(const std::exception_ptr& error,
                                                          bool ledgerHoldsDecisions) const;
    // Starts reading the persisted totals on a worker; a damaged queue is named when it ends.
    void readAlbumQueueTotals();
    static concurrency::MainTask<void> runAlbumTotalsRead(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                          std::shared_ptr<AlbumQueueStore> queue,
                                                          std::uint64_t totalsWrites);
    // The notice of a failed selection or album step: the album queue's own when its folder, files or lock
    // files stood in the way in error, with the line that names them; the line its last read met when the step
    // was refused before it began (no error), or failed for want of its damaged files, while the queue still
    // refuses to be read; otherwise failed, with the line of any other cause error carries, and libraryLine
    // (the library gone, replaced or its access off) under all. A selection step or a preparation that another
    // cause than its requirements refused (error names one, or libraryLine stands) is headed by what did not
    // happen rather than by failed, which lists the requirements.
    std::string albumStepNotice(std::string_view failed, const std::exception_ptr& error = nullptr,
                                const std::optional<std::string>& libraryLine = std::nullopt) const;
    // A read of the album queue refused with line (none: no line names why): remembered, and shown in place of
    // the album steps' notice when showIt and no open outcome stands there; a read that succeeded since wins.
    void noteAlbumQueueRefused(const std::optional<std::string>& line, bool showIt);
    // Once the album queue reads well again, forgets what its last refused read met, and drops the queue's
    // notice where it still stands.
    void settleAlbumQueueNotice();
    // A decision save or undo, an album execution or an album preparation runs.
    bool storeWorkRunning() const;

    bool startProcedure(bool resume, bool discardingDrafts);
    // The checks every start passes first (shut down, scanning, album work, drafts); true when they refuse.
    bool scanStartRefused(bool discardingDrafts);
    // Drops the old result and its work and begins the scan; the checks and the session close are done.
    void beginScan(bool resume);
    void acceptProgress(std::uint64_t generation, double value);
    // Replaces the report and its index together (none: drops both), so no key outlives its report.
    void setReport(std::shared_ptr<const PreviewReport> report, GroupIndex index);
    void acceptReport(std::shared_ptr<const PreviewReport> report, GroupIndex index, FixtureScenario scenario);
    void scanFailed(const std::exception_ptr& error, const std::optional<std::string>& libraryLine = std::nullopt);
    void stopDecisionWork();
    // Not shut down, ready, not restored, and no decision or member-selection change, album execution or
    // preparation runs.
    bool idleForDecisions() const;
    // The bound group of the id when the model has a decision policy and a saved review store.
    const BoundDecisionGroup* boundGroup(const std::string& groupID) const;
    // The catalog's advice when no member misses more than companion metadata and the catalog can read the
    // members' metadata; none otherwise. A library's advice checks every member against the library: until
    // a worker step has read it (asked for here), none.
    std::optional<ProtectionReviewAdvice> catalogProtectionAdvice(const PreviewGroup& group);
    // Marks a decision change running and starts its task.
    void startDecisionChange(DecisionChange change);
    // Publishes the outcome of a decision change (none: the ledger refused it, failure says why) and ends its
    // task.
    void finishDecisionChange(const DecisionChange& change, const std::optional<DecisionOutcome>& outcome,
                              std::optional<GroupStoreView> view, std::optional<SessionsRead> sessions,
                              const std::exception_ptr& failure = nullptr,
                              const std::optional<std::string>& libraryLine = std::nullopt);
    void cancelAlbumPreparation();
    // Drops the album steps' notice when the user moves on from what it was about (another group, a new
    // result), unless album work runs or an open outcome still needs the user; a queue whose own files stand
    // in the way is named again at once.
    void leaveAlbumStepNotice();
    // Rebuilds the groups that pass the filter and keeps the results page within the pages left; run after
    // every change of the filter or of a saved decision. True when it refreshed the presentations.
    bool refreshDecisionFilter();

    void rebuildAlbumPicker();
    void refreshPresentations();
    // ---- presentations of what is on screen ----
    using PresentationRequest = ReviewPresentations::PresentationRequest;
    struct PresentationLoad;
    // Keeps the presentations of the wanted members that are loaded, drops the rest, and loads the missing
    // ones in the order given: a library's on a worker, installed one by one on the main thread as they
    // arrive; the synthetic ones at once.
    void showPresentations(std::vector<PresentationRequest> wanted);
    // Cancels the running load and moves the presentation generation on, so nothing it still delivers is
    // installed; returns its handle (empty when none ran), for a caller that must wait until it ended.
    concurrency::TaskHandle stopPresentationLoad();
    static concurrency::MainTask<void> runPresentationLoad(concurrency::TaskContext context, PresentationLoad load);
    // Remembers the selection for the saved review; the hint is written on a worker, and moves made meanwhile
    // are coalesced so only the latest is written.
    void saveNavigation(std::optional<std::int64_t> selectedGroup);
    // A page change while the last navigation save was refused tries it again, so a saved review made
    // readable again is seen at the next page change, not only at the next group opened.
    void saveRefusedNavigationAgain();
    static concurrency::MainTask<void> runNavigationSave(concurrency::TaskContext context, std::weak_ptr<ReviewModel> weak,
                                                         std::uint64_t generation);
    // Stops the navigation save before the saved review is replaced and keeps it for the drain.
    void stopNavigationSave();
    // Index in allGroups() of the group the route names, when the report holds it.
    std::optional<std::int64_t> routeGroupIndex(const ReviewRoute& route) const;

    // ---- applying a finished result ----
    using BoundDecisionState = ReviewResultBinding::BoundDecisionState;
    // Shows saved as the saved review, its selection beside it.
    void holdSavedReview(std::shared_ptr<const SavedReviewResult> saved);
    // Publishes the state; none (the read failed, `error` says why, failure is what it threw) blocks saving.
    void installDecisionBinding(std::optional<BoundDecisionState> state, const std::string& error = {},
                                const std::exception_ptr& failure = {});
    // A new result's bound groups, published as soon as the binding is done so decisions can be saved
    // while their saved decisions are read back on a worker.
    void installBoundGroups(std::map<std::string, BoundDecisionGroup> groups);
    // Publishes the read-back's decisions (none: the read failed and saving stops), keeping what the
    // decision changes and drafts made since the bound groups were published.
    void installDecisionReadBack(std::optional<BoundDecisionState> state, const std::string& error,
                                 const std::exception_ptr& failure = {});
    // A step of the running preparation of the result of `generation` ended on a worker.
    void acceptResultProgress(std::uint64_t generation, double value);
    // What the result task's steps hand on, and its worker steps.
    struct ResultApplication;
    struct ResultWorkerStep;

    // ---- member and keeper selection ----
    using AlbumQueueTotals = ReviewAlbumStep::QueueTotals;
    // Selected and kept members over every queued group; throws as reading the queue throws.
    static AlbumQueueTotals albumQueueTotals(AlbumQueueStore& queue);
    // What a change of one group's queued selection works with, taken on the main thread.
    struct SelectionTarget {
        std::string groupID;
        BoundDecisionGroup bound;
        PreviewGroup group;
        std::shared_ptr<NativeReviewCatalog> catalog;
        std::shared_ptr<DecisionPolicyService> policy;
        std::shared_ptr<ReviewResultStore> store;
        std::shared_ptr<AlbumQueueStore> queue;
    };
    // The queue's side of a finished change: the group's selection afterwards, the stored group of a save
    // and the totals, none when reading them back failed after the write.
    struct SelectionWritten {
        std::set<std::string> selection;
        std::optional<AlbumQueuedGroup> saved;
        std::optional<AlbumQueueTotals> totals;
        SessionsRead sessions;                                      // read afterwards; no list when unreadable
        std::exception_ptr totalsFailure;                           // why the totals could not be read back
    };
    enum class SelectionChange { save, undo, recover };
    static AlbumQueuedGroup queueSelection(const SelectionTarget& target, const std::set<std::string>& selection,
                                           const ReviewPreferences& preferences,
                                           std::optional<KeeperOverrideReason> reason);
    // None unless the catalog, the report, the group, its bound group, the policy and both stores exist.
    std::optional<SelectionTarget> selectionTarget(const std::string& groupID) const;
    // The model's checks before an operation is prepared, on the main thread with no store touched; throws
    // when they refuse. The result is what the worker needs to prepare it.
    struct AlbumPreparationInput {
        std::shared_ptr<AlbumWorkflow> workflow;
        std::string groupToken;
        std::shared_ptr<AlbumQueueStore> queue;
        SelectionTarget target;
        std::set<std::string> selection;
        ReviewPreferences preferences;
        std::optional<KeeperOverrideReason> reason;
        ReviewAlbumTarget albumTarget = ReviewAlbumTarget::newReviewAlbum;
        AlbumDestination destination;
    };
    // What saving the plan's selection left: the plan once the queue holds the selection, the totals read
    // back after it, and the refusal or failure that ended it early (with a plan: the totals read).
    struct AlbumPlanSaved {
        std::optional<SelectedAlbumPlan> plan;
        std::optional<AlbumQueueTotals> totals;
        std::exception_ptr failure;
    };
    AlbumPreparationInput beginAlbumOperation(const std::string& groupID, const AlbumDestination& destination);
    // The model's checks of a plan for the target; throws when they refuse. Its input has no workflow.
    AlbumPreparationInput beginAlbumPlan(const std::string& groupID, ReviewAlbumTarget target);
    // On a worker: the decision checks, the plan, the selection saved into the queue and the totals; stops
    // at the first refusal.
    static AlbumPlanSaved saveAlbumPlanSelection(const AlbumPreparationInput& input);
    // open: whether an earlier send of the same selection left the operation's outcome open (past its prepared
    // phase, not completed).
    struct PreparedAlbumOperation {
        AlbumOperationHandle handle;
        bool open = false;
    };
    // On a worker, once the selection is saved: the queue's operation for the group's queued ids and the
    // destination; throws what the queue read or the workflow throws.
    static PreparedAlbumOperation prepareAlbumOperation(const AlbumPreparationInput& input);
    // The queue holds the group's selection as saved for the plan: it is no longer a draft, and the plan's
    // count and the totals read back follow the queue. The group's store view is read again when the
    // preparation ends, so no read of it runs beside the operation's step.
    void publishSavedPlan(const std::string& groupID, const AlbumPlanSaved& saved, ReviewAlbumTarget target);
    // Makes the group's open operation the one to send, as an open outcome to reconcile, unless other album
    // work is prepared, running or open.
    void offerAlbumReconcile(const std::string& groupID, const AlbumOperationHandle& handle);
    // The group's open outcome was settled since by a send that completed its operation (another copy's): the
    // outcome is that send's, the album made, and nothing is left to reconcile.
    void settleOpenAlbumOutcome(const std::string& groupID, const AlbumExecutionResult& sent);
    // Whether cause is the decision ledger's lock file refused for writing or damaged: a send it refused took
    // no step.
    bool refusedByLedgerLock(const StoreFileCause& cause) const;
    // Runs the change as the model's decision task, so every other decision, album and settings action
    // waits for it.
    void startSelectionChange(SelectionChange kind, SelectionTarget target,
                              std::function<SelectionWritten(const SelectionTarget&)> change);
    static concurrency::MainTask<void> runSelectionChange(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                          std::uint64_t generation, SelectionChange kind,
                                                          SelectionTarget target,
                                                          std::function<SelectionWritten(const SelectionTarget&)> change);
    void finishSelectionChange(SelectionChange kind, const std::string& groupID,
                               const std::optional<SelectionWritten>& written, const std::exception_ptr& failure,
                               const std::optional<std::string>& libraryLine = std::nullopt);

    // ---- review sessions ----
    SessionSources sessionSources() const { return {decisionPolicy_, albumQueueStore_}; }
    // A start (with its title) or an end of the open session, then the list read again, on one worker step.
    static concurrency::MainTask<void> runSessionChange(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                        std::uint64_t generation, std::optional<std::string> title,
                                                        std::string closing);
    // The session list, its notice, its read and the running start or end.
    ReviewSessions sessions_;

    // ---- restore ----
    // What the restore reads from, taken when the model is made.
    struct RestoreSources {
        std::shared_ptr<PreviewScanClient> client;
        std::shared_ptr<ReviewResultStore> store;
        std::shared_ptr<ReviewPreferencesStore> preferences;
        std::shared_ptr<DecisionPolicyService> policy;
        ReviewScope scope = ReviewScope::synthetic;
        SessionSources sessions;
    };
    static concurrency::MainTask<void> runRestore(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                  RestoreSources sources);
    static concurrency::MainTask<SessionsRead> runSessionsRestore(concurrency::TaskContext, SessionSources sources);
    // A library's saved decisions, read and checked against the review into read on a worker.
    static concurrency::MainTask<void> runRestoredDecisions(concurrency::TaskContext,
                                                            std::shared_ptr<DecisionPolicyService> policy,
                                                            std::shared_ptr<ReviewResultStore> store,
                                                            std::shared_ptr<const SavedReviewResult> review,
                                                            std::shared_ptr<RestoreRead> read);
    // The restore's task and whether it was applied.
    ReviewRestoreState restore_;

    // ---- store views ----
    // What a read of one group's view works with, taken on the main thread.
    struct GroupStoreTarget {
        std::string groupID;
        BoundDecisionGroup bound;
        std::shared_ptr<DecisionPolicyService> policy;
        std::shared_ptr<ReviewResultStore> store;
        std::optional<SelectionTarget> selection;  // the album queue's side, for a live catalog
        // The group shows an open outcome: the read says whether a send completed it since.
        bool showsOpenOutcome = false;
    };
    // Every question answered on the calling worker; a failing one gives its empty answer.
    static GroupStoreView readGroupStoreView(const GroupStoreTarget& target);
    // The same on a worker; none when the pool refused the work (the view is asked for again later, and a step
    // checks again under the stores' locks).
    static concurrency::MainTask<std::optional<GroupStoreView>> readGroupStoreViewAside(concurrency::TaskContext,
                                                                                        GroupStoreTarget target);
    std::optional<GroupStoreTarget> groupStoreTarget(const std::string& groupID) const;
    // The group's view, asking for a read when there is none or a newer one is due.
    const GroupStoreView* groupStoreView(const std::string& groupID);
    void requestGroupStoreView(const std::string& groupID);
    // The group is opened, prepared or sent from: a view whose read the stores' own paths refused is read
    // again, so the way out, once followed, shows in the group's buttons. A decision or selection change
    // reads the group when it ends.
    void readAgainIfRefused(const std::string& groupID);
    // The group is one of the shown result's, whose binding a store's own path refused: its decision, selection
    // and preparation buttons stay, and the step pressed binds the result again first. Opening the group does
    // not: a binding runs over the whole result, so it is tried again when the user acts.
    bool bindsAgain(const std::string& groupID) const;
    // Starts binding the shown result again when its binding was refused so; false when it was not, or when
    // the model is not idle. The pressed step runs once the binding is done.
    bool bindResultAgain(PressedStep step);
    // Installs a view read under `epoch` (the count of store changes the model made); a view read before a
    // later change is dropped and read again.
    void publishGroupStoreView(const std::string& groupID, GroupStoreView view, std::uint64_t epoch);
    // Every view is out of date after this store change of the model.
    void noteStoreChange();
    // Shows the line of the group's view that names what happened to the library, when the group is shown, or
    // drops the line an earlier read showed (earlierLine) once a read met nothing of the kind.
    void showLibraryLine(const std::string& groupID, const std::optional<std::string>& earlierLine);
    // Drops every view (a new result or session); stopReading (a new scan) also cancels the running read,
    // keeping it for the drain.
    void forgetGroupStoreViews(bool stopReading);
    // The persisted selection of a saved "Review later" group with no selection yet, from its view.
    void applyPersistedSelection(const std::string& groupID);
    static concurrency::MainTask<void> runGroupStoreViewReads(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                              std::uint64_t generation);

    // Every change published also shows a new start of the album queue that a read made meanwhile.
    void announce() {
        noteAlbumQueueStartedAnew();
        changed_.notify();
    }
    // Shows, once per new start of the album queue, that a new, empty queue was started and what it does not
    // know; while album work runs, under that step's notice once it ends.
    void noteAlbumQueueStartedAnew();
    // The line saying so, with the queue file's path.
    std::string albumQueueStartedAnewLine() const;

    concurrency::TaskContext context_;

    // Published.
    ReviewPhase phase_ = ReviewPhase::idle();
    ReviewRoute route_ = ReviewRoute::scan();
    std::shared_ptr<const PreviewReport> report_;
    GroupIndex groupIndex_;
    // The running scan, its progress and finished coverage, the refusal notice and the recovery checkpoint.
    ReviewScanState scan_;
    bool restoredResult_ = false;
    std::optional<std::string> persistenceNotice_;
    // The bound groups, the decision index's availability, the running decision task and the decision
    // steps' message and binding notice.
    ReviewDecisions decisions_;
    // The saved decisions and the drafts that start from them.
    ReviewDecisionDrafts drafts_;
    FixtureScenario scenario_ = FixtureScenario::matches;
    std::shared_ptr<ImageComparisonModel> imageComparison_;
    bool isShutdown_ = false;
    // The running result binding: its task, the preparation's progress and the decisions' read-back.
    ReviewResultBinding resultBinding_;
    concurrency::TaskHandle shutdownTask_;
    std::vector<concurrency::TaskHandle> cancelledWork_;
    // The presentations on screen, their running load with its generation, and the loads a refresh
    // cancelled that may still run.
    ReviewPresentations presentations_;
    // The members selected for the review album per group, their draft baselines and the override reasons.
    ReviewMemberSelection members_;
    // The catalog's protection advice remembered per group, the advice due with its read task, and the
    // groups whose advice offered no automatic draft.
    ReviewAdvice advice_;
    using RememberedAdvice = ReviewAdvice::RememberedAdvice;
    // Whether advice read under these settings may stand for the current catalog and preferences.
    bool adviceCurrent(const RememberedAdvice& read) const {
        return ReviewAdvice::current(read, nativeCatalog_.get(), preferences());
    }
    void requestAdvice(const PreviewGroup& group);
    // Drops the remembered advice, the refusals and the advice still due, and cancels its read, kept for
    // the drain (a new scan).
    void forgetAllAdvice();
    static concurrency::MainTask<void> runAdviceReads(concurrency::TaskContext, std::weak_ptr<ReviewModel> weak,
                                                      std::uint64_t generation);
    std::shared_ptr<AlbumQueueStore> albumQueueStore_;
    std::optional<std::string> nativeActionContext_;
    // The album step's state: its provider, picker, prepared operation, tasks and published totals.
    ReviewAlbumStep album_;
    std::shared_ptr<NativeReviewCatalog> nativeCatalog_;
    std::shared_ptr<PreviewScanClient> client_;
    std::uint64_t generation_ = 0;
    std::shared_ptr<ReviewResultStore> store_;
    // The preferences in effect, their notice and their store.
    ReviewPreferencesState preferencesState_;
    ReviewScope scope_;
    // The saved review shown, read-only and shared (after a restore, with the store's cache and the
    // decision service); the group open in it is the paging's.
    std::shared_ptr<const SavedReviewResult> savedReview_;
    std::shared_ptr<DecisionPolicyService> decisionPolicy_;
    // The pages, the decision filter, the saved review's open group and the navigation save.
    ReviewPaging paging_;
    // The store views, the groups whose read is due, the read task and the store changes so far.
    ReviewStoreViews storeViews_;

    ChangeSignal changed_;
};

}  // namespace lumasift
