#include <exception>

#include "platform/core/ProgrammingError.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/LiveSession/LiveSessionAuthority.h"
#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/OriginalBytes.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

namespace {

// A damaged key goes aside with the queue sealed under it, so the key's lines name the queue's folder ({1})
// beside the key ({0}); both are filled in one pass, so a path that holds a placeholder's text stays as it is.
bool isAlbumQueueKey(const std::filesystem::path& path) { return path.filename() == AlbumQueueStore::kKeyFileName; }

std::string albumQueueKeyLine(std::string_view text, const std::filesystem::path& key) {
    const std::size_t keyAt = text.find("{0}");
    const std::size_t folderAt = text.find("{1}");
    std::string line;
    line.append(text.substr(0, keyAt)).append(key.string());
    line.append(text.substr(keyAt + 3, folderAt - keyAt - 3)).append(key.parent_path().string());
    line.append(text.substr(folderAt + 3));
    return line;
}

std::string causeLine(const StoreFileCause& cause) {
    const std::string path = cause.path().string();
    switch (cause.problem()) {
        case StoreFileProblem::damagedLockFile: return filledNotice(kDamagedLockFileNotice, path);
        case StoreFileProblem::unreadableFolder: return filledNotice(kUnreadableFolderNotice, path);
        case StoreFileProblem::diskFull:
            return path.empty() ? std::string(kDiskFullUnnamedNotice) : filledNotice(kDiskFullNotice, path);
        case StoreFileProblem::notRegularFile:
            if (isAlbumQueueKey(cause.path())) return albumQueueKeyLine(kAlbumQueueKeyNotice, cause.path());
            // No ledger is made again at a save: what stood in its place took the decisions with it.
            if (cause.path().filename() == TrialDecisionStore::kFileName)
                return filledNotice(kLedgerNotRegularNotice, path);
            return filledNotice(kNotRegularFileNotice, path);
        case StoreFileProblem::damagedFile:
            // The ledger's way out is a scan, which starts a new ledger once the damaged one is moved aside.
            if (cause.path().filename() == TrialDecisionStore::kFileName) return filledNotice(kDamagedLedgerNotice, path);
            // A new album queue in its place would not know the albums this one made.
            if (cause.path().filename() == AlbumQueueStore::kFileName) return filledNotice(kDamagedAlbumQueueNotice, path);
            if (isAlbumQueueKey(cause.path())) return albumQueueKeyLine(kAlbumQueueKeyNotice, cause.path());
            return filledNotice(kDamagedFileNotice, path);
        // The album queue's key beside the queue it checks, or the ledger a bound review's groups were read from.
        case StoreFileProblem::missingFile:
            if (isAlbumQueueKey(cause.path())) return albumQueueKeyLine(kAlbumQueueKeyMissingNotice, cause.path());
            if (cause.path().filename() == TrialDecisionStore::kFileName)
                return filledNotice(kDecisionLedgerGoneNotice, path);
            return {};
        case StoreFileProblem::readOnly:
            return path.empty() ? std::string(kReadOnlyUnnamedNotice) : filledNotice(kReadOnlyNotice, path);
        case StoreFileProblem::unreadable:
            // The key checks the queue beside it: unreadable, it leaves that queue unchecked too.
            if (isAlbumQueueKey(cause.path())) return filledNotice(kAlbumQueueKeyUnreadableNotice, path);
            return filledNotice(kUnreadableNotice, path);
        case StoreFileProblem::readFailed: return filledNotice(kReadFailedNotice, path);
        case StoreFileProblem::changedElsewhere: return filledNotice(kChangedElsewhereNotice, path);
        // Only the album queue's execution lock is held for another copy's work.
        case StoreFileProblem::heldElsewhere: return filledNotice(kAlbumQueueHeldElsewhereNotice, path);
        case StoreFileProblem::libraryMissing: return filledNotice(kLibraryMissingNotice, path);
        case StoreFileProblem::libraryReplaced: return filledNotice(kLibraryReplacedNotice, path);
        case StoreFileProblem::libraryDatabaseLink: return filledNotice(kLibraryDatabaseLinkNotice, path);
        // Its line needs the way out as well: libraryCauseLine.
        case StoreFileProblem::libraryAccessOff: return {};
    }
    return {};
}

// Whether path is folder or lies inside it, compared component by component.
bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
    const std::filesystem::path normalPath = path.lexically_normal();
    const std::filesystem::path normalFolder = folder.lexically_normal();
    auto inFolder = normalFolder.begin();
    for (auto part = normalPath.begin(); inFolder != normalFolder.end(); ++part, ++inFolder) {
        if (inFolder->empty()) break;  // a trailing separator
        if (part == normalPath.end() || *part != *inFolder) return false;
    }
    return true;
}

// The heading of a selection step or a preparation refused for another cause than its requirements, which
// its own text (failed) lists: that the step did not happen and nothing changed. Other steps keep failed.
std::string_view otherCauseHeading(std::string_view failed) {
    if (failed == kSelectionSaveFailedNotice) return kSelectionNotSavedNotice;
    if (failed == kSelectionUndoFailedNotice) return kSelectionNotUndoneNotice;
    if (failed == kSelectionRecoveryFailedNotice) return kSelectionNotRecoveredNotice;
    if (failed == kAlbumPreparationFailedNotice || failed == kReviewAlbumPlanBlockedNotice)
        return kAlbumPreparationNotDoneNotice;
    if (failed == kAlbumPlanBlockedNotice) return kAlbumPlanNotSavedNotice;
    return failed;
}

// The way out of a send the library refused, committing nothing, for its cause.
std::string libraryRefusedLine(const LibraryChangeRefusedFailure& refused) {
    using Cause = LibraryChangeRefusedFailure::Cause;
    const bool stopped = refused.code() == AlbumWorkflowError::completionUncertain;
    std::string_view text;
    switch (refused.cause()) {
        case Cause::readOnly: text = stopped ? kAlbumLibraryReadOnlyReconcileNotice : kAlbumLibraryReadOnlyNotice; break;
        case Cause::diskFull: text = stopped ? kAlbumLibraryFullReconcileNotice : kAlbumLibraryFullNotice; break;
        case Cause::notSaved: text = stopped ? kAlbumLibraryNotSavedReconcileNotice : kAlbumLibraryNotSavedNotice; break;
        // The session ended with the library: the way on is the library back and a scan, whatever was sent.
        case Cause::libraryMissing: text = kLibraryMissingNotice; break;
        case Cause::libraryReplaced: text = kLibraryReplacedNotice; break;
        case Cause::libraryUnreadable: text = kAlbumLibraryUnreadableNotice; break;
    }
    std::string files;
    for (const std::filesystem::path& file : refused.files()) {
        if (!files.empty()) files += ", ";
        files += file.string();
    }
    // Filled in one pass, so a path that holds a placeholder's own text stays as it is.
    const std::size_t folder = text.find("{0}");
    const std::size_t list = text.find("{1}");
    std::string line;
    line.append(text.substr(0, folder)).append(refused.folder().string());
    if (list == std::string_view::npos) return line.append(text.substr(folder + 3));
    line.append(text.substr(folder + 3, list - folder - 3)).append(files);
    line.append(text.substr(list + 3));
    return line;
}

}  // namespace

std::string filledNotice(std::string_view key, const std::string& value) {
    std::string text(key);
    text.replace(text.find("{0}"), 3, value);
    return text;
}

std::optional<std::string> storeCauseLine(const std::exception_ptr& error) {
    const std::optional<StoreFileCause> cause = storeFileCause(error);
    if (!cause) return std::nullopt;
    std::string line = causeLine(*cause);
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> libraryCauseLine(const std::optional<StoreFileCause>& cause) {
    if (!cause || (cause->problem() != StoreFileProblem::libraryMissing &&
                   cause->problem() != StoreFileProblem::libraryReplaced &&
                   cause->problem() != StoreFileProblem::libraryDatabaseLink)) {
        return std::nullopt;
    }
    return causeLine(*cause);
}

std::optional<std::string> libraryCauseLine(const std::optional<StoreFileCause>& cause, const std::string& accessCommand) {
    if (!cause || cause->problem() != StoreFileProblem::libraryAccessOff) return libraryCauseLine(cause);
    if (accessCommand.empty()) return std::nullopt;
    // Filled in one pass, so a folder or command that holds a placeholder's own text stays as it is.
    std::string line;
    const std::string_view text = kLibraryAccessOffNotice;
    const std::size_t folder = text.find("{0}");
    const std::size_t command = text.find("{1}");
    line.append(text.substr(0, folder)).append(cause->path().string());
    line.append(text.substr(folder + 3, command - folder - 3)).append(accessCommand);
    line.append(text.substr(command + 3));
    return line;
}

std::optional<std::string> sessionLapsedLine(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Failure<LiveSessionError>& failure) {
        if (failure.code() == LiveSessionError::needsRevalidation) return std::string(kLibrarySessionLapsedNotice);
    } catch (const LiveSessionLapsedFailure&) {
        return std::string(kLibrarySessionLapsedNotice);
    } catch (const Failure<AlbumWorkflowError>& failure) {
        if (failure.code() == AlbumWorkflowError::sessionNeedsRevalidation)
            return std::string(kLibrarySessionLapsedNotice);
    } catch (...) {
        rethrowProgrammingError();
    }
    return std::nullopt;
}

std::optional<std::string> fullAccessLine(const std::exception_ptr& error, const std::string& accessCommand) {
    if (!error || accessCommand.empty()) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const Failure<AlbumWorkflowError>& failure) {
        if (failure.code() != AlbumWorkflowError::permissionRequired) return std::nullopt;
    } catch (...) {
        rethrowProgrammingError();
        return std::nullopt;
    }
    // Filled in one pass, so a command that holds the placeholder's own text stays as it is.
    const std::string_view text = kAlbumFullAccessNotice;
    const std::size_t at = text.find("{0}");
    std::string line(text.substr(0, at));
    line.append(accessCommand).append(text.substr(at + 3));
    return line;
}

std::string withLibraryLine(std::string notice, const std::optional<std::string>& line) {
    // A line the notice already carries (a send names what stood in its way itself) is not repeated.
    if (!line || notice.find(*line) != std::string::npos) return notice;
    return withCauseLine(notice, line);
}

std::optional<std::string> albumQueueCauseLine(const std::exception_ptr& error, const AlbumQueueStore& queue) {
    const std::optional<StoreFileCause> cause = storeFileCause(error);
    if (!cause || !isWithin(cause->path(), queue.folder())) return std::nullopt;
    return causeLine(*cause);
}

std::optional<std::string> albumSendCauseLine(const std::exception_ptr& error) {
    if (auto line = storeCauseLine(error)) return line;
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const LibraryChangeRefusedFailure& refused) {
        return libraryRefusedLine(refused);
    } catch (const AlbumNotInLibraryFailure& missing) {
        return filledNotice(kAlbumNotInLibraryNotice, missing.title());
    } catch (const Failure<OriginalStreamError>& failure) {
        if (failure.code() == OriginalStreamError::resourceUnavailable) return std::string(kOriginalsUnreadableNotice);
    } catch (const Failure<photos::PhotoLibraryError>& failure) {
        if (failure.code() == photos::PhotoLibraryError::notFound ||
            failure.code() == photos::PhotoLibraryError::unreadable) {
            return std::string(kOriginalsUnreadableNotice);
        }
    } catch (...) {
        rethrowProgrammingError();
    }
    return std::nullopt;
}

std::string albumSentNotice(const AlbumExecutionResult& result) {
    if (result.selectedCount == 1)
        return std::string(result.reconciledWithoutWrite ? kAlbumAlreadyHeldOneNotice : kAlbumSentOneNotice);
    return filledNotice(result.reconciledWithoutWrite ? kAlbumAlreadyHeldNotice : kAlbumSentNotice,
                  std::to_string(result.selectedCount));
}

std::string withCauseLine(std::string_view notice, const std::optional<std::string>& line) {
    std::string text(notice);
    if (line) text += "\n" + *line;
    return text;
}

bool ReviewModel::changedElsewhereHere(const std::optional<StoreFileCause>& cause) const {
    if (!cause || cause->problem() != StoreFileProblem::changedElsewhere) return false;
    return (decisionPolicy_ && cause->path() == decisionPolicy_->store().folder()) ||
           (store_ && cause->path() == store_->folder());
}

std::optional<std::string> ReviewModel::decisionsCauseLine(const std::exception_ptr& error) const {
    const std::optional<StoreFileCause> cause = storeFileCause(error);
    // The ledger bound to another review, or the saved review replaced, by another copy: a restart would find
    // the same, a scan binds them to this one again.
    if (changedElsewhereHere(cause)) return filledNotice(kDecisionsChangedElsewhereNotice, cause->path().string());
    if (!cause) return std::nullopt;
    // With no group bound, no decision is shown to stay as it is.
    if (cause->problem() == StoreFileProblem::missingFile &&
        cause->path().filename() == TrialDecisionStore::kFileName && decisions_.groups().empty()) {
        return filledNotice(kDecisionLedgerGoneUnboundNotice, cause->path().string());
    }
    std::string line = causeLine(*cause);
    if (line.empty()) return std::nullopt;
    return line;
}

std::optional<std::string> ReviewModel::restoredBindingCauseLine(const std::exception_ptr& error) const {
    const std::optional<StoreFileCause> cause = storeFileCause(error);
    // At a start the saved review is this copy's own restore and the ledger names another review: another
    // copy left them so, or a save of this one or of another that stopped between its two files. Either way
    // a scan here binds them together again.
    if (changedElsewhereHere(cause)) return filledNotice(kReviewFilesDisagreeNotice, cause->path().string());
    return decisionsCauseLine(error);
}

std::optional<std::string> ReviewModel::resultBindingCauseLine(const std::exception_ptr& error) const {
    if (auto line = decisionsCauseLine(error)) return line;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const LibraryPhotoChangedFailure& changed) {
        return filledNotice(kLibraryChangedDuringScanNotice, changed.folder().string());
    } catch (...) {
        rethrowProgrammingError();
    }
    return std::nullopt;
}

std::optional<std::string> ReviewModel::restoredDecisionsCauseLine(const std::exception_ptr& error,
                                                                   bool ledgerHoldsDecisions) const {
    if (auto line = restoredBindingCauseLine(error)) return line;
    // A review saved while its binding failed (the ledger could not be written, or the library changed
    // meanwhile) has no receipt, or one the ledger no longer holds: its decisions are intact in the ledger
    // and the next scan binds them again.
    bool unbound = savedReview_ && !savedReview_->decisionBinding;
    try {
        if (error) std::rethrow_exception(error);
    } catch (const Failure<DecisionBindingError>& failure) {
        unbound = unbound || failure.code() == DecisionBindingError::staleSnapshot ||
                  failure.code() == DecisionBindingError::unbound;
    } catch (...) {
        rethrowProgrammingError();
    }
    if (unbound) return std::string(ledgerHoldsDecisions ? kDecisionsUnboundNotice : kUnboundWithoutDecisionsNotice);
    return std::nullopt;
}

std::string ReviewModel::albumStepNotice(std::string_view failed, const std::exception_ptr& error,
                                         const std::optional<std::string>& libraryLine) const {
    if (const std::optional<StoreFileCause> cause = storeFileCause(error)) {
        // The queue's own folder, files or lock files are named as the queue; another store's path under the step.
        const bool unwritten = cause->problem() == StoreFileProblem::diskFull ||
                               cause->problem() == StoreFileProblem::readOnly;
        const bool queue = albumQueueStore_ && isWithin(cause->path(), albumQueueStore_->folder());
        if (queue && !unwritten)
            return withLibraryLine(withCauseLine(kAlbumQueueUnverifiedNotice, causeLine(*cause)), libraryLine);
        // The step's requirements held: its own text, which lists them, would point the wrong way. Only a write
        // the queue's own folder or files refused says that the queue could not be written.
        std::string_view heading = otherCauseHeading(failed);
        if (queue && failed == kSelectionSaveFailedNotice) heading = kSelectionUnwrittenNotice;
        if (queue && failed == kAlbumPreparationFailedNotice) heading = kAlbumPreparationUnwrittenNotice;
        if (queue) return withLibraryLine(withCauseLine(heading, causeLine(*cause)), libraryLine);
        // Another store's path, or none: the ledger's and the saved review's own ways out where they are the cause.
        return withLibraryLine(withCauseLine(heading, decisionsCauseLine(error)), libraryLine);
    }
    // What the queue's last read met is named only while the queue still refuses to be read, and only for a
    // step refused before it began (it lacked what the queue could not give) or while the queue's files are
    // refused as damaged: a failure of anything else keeps its own text, unless the library gone, replaced or
    // its access off refused it, whatever it needs.
    if (albumQueueStore_ && albumQueueStore_->readRefused() && (!error || albumQueueStore_->unverified()))
        return withLibraryLine(withCauseLine(kAlbumQueueUnverifiedNotice, album_.albumQueueCauseLine_), libraryLine);
    if (libraryLine) return withLibraryLine(std::string(otherCauseHeading(failed)), libraryLine);
    return std::string(failed);
}

void ReviewModel::noteAlbumQueueRefused(const std::optional<std::string>& line, bool showIt) {
    // A read that succeeded after the refused one has the last word.
    if (!albumQueueStore_ || !albumQueueStore_->readRefused()) {
        settleAlbumQueueNotice();
        return;
    }
    album_.albumQueueCauseLine_ = line;
    if (!showIt || album_.busy() || album_.albumActionState_.kind() == AlbumActionState::Kind::indeterminate) return;
    album_.albumGateMessage_ = withCauseLine(kAlbumQueueUnverifiedNotice, line);
}

void ReviewModel::settleAlbumQueueNotice() {
    if (!albumQueueStore_ || albumQueueStore_->readRefused()) return;
    const std::string shown = withCauseLine(kAlbumQueueUnverifiedNotice, album_.albumQueueCauseLine_);
    album_.albumQueueCauseLine_.reset();
    if (album_.albumGateMessage_ == shown || album_.albumGateMessage_ == kAlbumQueueUnverifiedNotice)
        album_.albumGateMessage_.reset();
}

}  // namespace lumasift
