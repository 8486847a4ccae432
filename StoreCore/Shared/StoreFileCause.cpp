/*
 * Sorts errno values and ties failures to a cause. failReading throws a read's errno with a cause
 * and its path. storeFileCause goes the other way, from a caught exception back to its cause.
 */
#include "StoreCore/Shared/StoreFileCause.h"

#include <cerrno>
#include <exception>

namespace lumasift {

bool isDiskFull(int errorNumber) { return errorNumber == ENOSPC || errorNumber == EDQUOT; }

bool isWriteDenied(int errorNumber) { return errorNumber == EACCES || errorNumber == EPERM || errorNumber == EROFS; }

bool isReadDenied(int errorNumber) { return errorNumber == EACCES || errorNumber == EPERM; }

void failReading(int errorNumber, const char* what, const std::filesystem::path& path) {
    const StoreFileProblem problem = isReadDenied(errorNumber) ? StoreFileProblem::unreadable : StoreFileProblem::readFailed;
    throw StoreFileSystemError(errorNumber, what, StoreFileCause(problem, path));
}

std::optional<StoreFileCause> storeFileCause(const std::exception_ptr& error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const StoreFileCause& cause) {
        // Tried before std::system_error because a StoreFileSystemError is both: EACCES from
        // failReading comes back as unreadable with its path, not as readOnly with an empty one.
        return cause;
    } catch (const std::system_error& system) {
        const std::error_category& category = system.code().category();
        // Only in these two categories is the value taken as an errno; another category may give
        // the same number another meaning.
        if (category == std::generic_category() || category == std::system_category()) {
            if (isDiskFull(system.code().value())) return StoreFileCause(StoreFileProblem::diskFull, {});
            if (isWriteDenied(system.code().value())) return StoreFileCause(StoreFileProblem::readOnly, {});
        }
    } catch (...) {
    }
    return std::nullopt;
}

}  // namespace lumasift
