#include <exception>

#include "platform/core/ProgrammingError.h"
#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Review/DecisionBindingError.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/Shared/NativeAsset.h"
#include "StoreCore/Shared/OriginalBytes.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

namespace {


std::string causeLine(const StoreFileCause& cause) {
    const std::string path = cause.path().string();
    switch (cause.problem()) {
        case StoreFileProblem::damagedLockFile: return filledNotice(kDamagedLockFileNotice, path);
        case StoreFileProblem::unreadableFolder: return filledNotice(kUnreadableFolderNotice, path);
        case StoreFileProblem::diskFull:
            return path.empty() ? std::string(kDiskFullUnnamedNotice) : filledNotice(kDiskFullNotice, path);
        case StoreFileProblem::notRegularFile: return filledNotice(kNotRegularFileNotice, path);
        case StoreFileProblem::damagedFile:
            // The ledger's way out is a scan, which starts a new ledger once the damaged one is moved aside.
            if (cause.path().filename() == TrialDecisionStore::kFileName) return filledNotice(kDamagedLedgerNotice, path);
            return filledNotice(kDamagedFileNotice, path);
        case StoreFileProblem::readOnly:
            return path.empty() ? std::string(kReadOnlyUnnamedNotice) : filledNotice(kReadOnlyNotice, path);
        case StoreFileProblem::changedElsewhere: return filledNotice(kChangedElsewhereNotice, path);
        case StoreFileProblem::libraryMissing: return filledNotice(kLibraryMissingNotice, path);
        case StoreFileProblem::libraryReplaced: return filledNotice(kLibraryReplacedNotice, path);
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

std::string queueCauseLine(const StoreFileCause& cause, const AlbumQueueStore& queue) {
    if ((cause.problem() == StoreFileProblem::notRegularFile || cause.problem() == StoreFileProblem::damagedFile) &&
        cause.path().lexically_normal() == queue.keyURL().lexically_normal()) {
        std::string line = filledNotice(kAlbumQueueKeyNotice, cause.path().string());
        line.replace(line.find("{1}"), 3, queue.folder().string());
        return line;
    }
    return causeLine(cause);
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
    if (!cause ||
        (cause->problem() != StoreFileProblem::libraryMissing && cause->problem() != StoreFileProblem::libraryReplaced)) {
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

std::string withLibraryLine(std::string notice, const std::optional<std::string>& line) {
    // A line the notice already carries (a send names what stood in its way itself) is not repeated.
    if (!line || notice.find(*line) != std::string::npos) return notice;
    return withCauseLine(notice, line);
}

std::optional<std::string> albumQueueCauseLine(const std::exception_ptr& error, const AlbumQueueStore& queue) {
    const std::optional<StoreFileCause> cause = storeFileCause(error);
    if (!cause || !isWithin(cause->path(), queue.folder())) return std::nullopt;
    return queueCauseLine(*cause, queue);
}

std::optional<std::string> albumSendCauseLine(const std::exception_ptr& error) {
    if (auto line = storeCauseLine(error)) return line;
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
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

std::optional<std::string> ReviewModel::decisionsCauseLine(const std::exception_ptr& error) const {
    const std::optional<StoreFileCause> cause = storeFileCause(error);
    // The ledger bound to another review by another copy: a restart would find the same, a scan binds it
    // to this one again.
    if (cause && cause->problem() == StoreFileProblem::changedElsewhere && decisionPolicy_ &&
        cause->path() == decisionPolicy_->store().folder()) {
        return filledNotice(kDecisionsChangedElsewhereNotice, cause->path().string());
    }
    if (cause) return causeLine(*cause);
    return std::nullopt;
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
    if (auto line = decisionsCauseLine(error)) return line;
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

std::string ReviewModel::albumStepNotice(std::string_view failed, const std::exception_ptr& error) const {
    if (albumQueueStore_ && albumQueueStore_->unverified()) {
        // A queue file or key refused as damaged names itself; else the cause found when the queue was read.
        const std::optional<StoreFileCause> cause = storeFileCause(error);
        if (cause && isWithin(cause->path(), albumQueueStore_->folder()))
            return withCauseLine(kAlbumQueueUnverifiedNotice, queueCauseLine(*cause, *albumQueueStore_));
        return withCauseLine(kAlbumQueueUnverifiedNotice, album_.albumQueueCauseLine_);
    }
    if (const std::optional<StoreFileCause> cause = storeFileCause(error)) {
        // The queue's own folder or lock files are named as the queue; another store's path under the step.
        const bool unwritten = cause->problem() == StoreFileProblem::diskFull ||
                               cause->problem() == StoreFileProblem::readOnly;
        const bool queue = albumQueueStore_ && isWithin(cause->path(), albumQueueStore_->folder());
        if (queue && !unwritten) return withCauseLine(kAlbumQueueUnverifiedNotice, causeLine(*cause));
        // A queue that could not be written refused a step whose requirements held: the step's own text,
        // which lists them, would point the wrong way.
        std::string_view heading = failed;
        if (queue && failed == kSelectionSaveFailedNotice) heading = kSelectionUnwrittenNotice;
        if (queue && failed == kAlbumPreparationFailedNotice) heading = kAlbumPreparationUnwrittenNotice;
        return withCauseLine(heading, causeLine(*cause));
    }
    if (album_.albumQueueCauseLine_) return withCauseLine(kAlbumQueueUnverifiedNotice, album_.albumQueueCauseLine_);
    return std::string(failed);
}

}  // namespace lumasift
