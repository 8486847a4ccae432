#pragma once
// What stood in a store's way when the trouble is one of its own paths: a lock file that is not a small
// regular file, a folder that cannot be made, opened or set private, a disk that is full, a store file that
// is no regular file or is damaged, a path this account may not write, a store file this account may not
// read or whose read failed, or files another copy of the application changed or a lock it holds. The cause rides
// on the failure the store reports anyway (a Failure<E> of its own enum, or a std::system_error), so every
// caller that tells failures apart by their code keeps working, and the review model can tell the user
// which path is wrong and what to do about it.
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "platform/core/Failure.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

enum class StoreFileProblem {
    damagedLockFile,   // path: the lock file; removing it mends the store
    unreadableFolder,  // path: the store's folder
    diskFull,          // path: the folder that could not be written
    notRegularFile,    // path: the store's file, where a folder, a link or a special file stands
    damagedFile,       // path: the store's file, kept as it is; it fails its checks
    missingFile,       // path: a store's file that is gone while the file it checks is still there
    readOnly,          // path: the file or folder this account may not write
    unreadable,        // path: the store's file, which this account may not read (EACCES, EPERM); kept as it is
    readFailed,        // path: the store's file, whose read failed otherwise (EIO, EMFILE, ...); kept as it is
    changedElsewhere,  // path: the store's folder, whose files another copy of the application changed
    heldElsewhere,     // path: the store's folder, whose lock another copy of the application holds for its work
    libraryMissing,    // path: the photo library's folder, deleted or moved away since the scan
    libraryReplaced,   // path: the photo library's folder, which now holds another library than the one scanned
    libraryDatabaseLink,  // path: the photo library's folder, whose database file is now a symbolic link
    // path: the photo library's folder, which this application may no longer read: Photos access was
    // turned off (denied, restricted or not determined) since the session began.
    libraryAccessOff,
};

class StoreFileCause {
public:
    StoreFileCause(StoreFileProblem problem, std::filesystem::path path) : problem_(problem), path_(std::move(path)) {}
    virtual ~StoreFileCause() = default;

    StoreFileProblem problem() const noexcept { return problem_; }
    const std::filesystem::path& path() const noexcept { return path_; }

private:
    StoreFileProblem problem_;
    std::filesystem::path path_;
};

// A store's own failure with the path behind it; caught as Failure<E> or as StoreFileCause.
template <typename E>
class CausedFailure : public Failure<E>, public StoreFileCause {
public:
    CausedFailure(E code, StoreFileCause cause, std::string detail = {})
        : Failure<E>(code, std::move(detail)), StoreFileCause(std::move(cause)) {}
};

template <typename E>
[[noreturn]] void failWithCause(E code, StoreFileCause cause, std::string detail = {}) {
    throw CausedFailure<E>(code, std::move(cause), std::move(detail));
}

// A file-system error with the path behind it; caught as std::system_error or as StoreFileCause.
class StoreFileSystemError : public std::system_error, public StoreFileCause {
public:
    StoreFileSystemError(int errorNumber, const char* what, StoreFileCause cause)
        : std::system_error(errorNumber, std::generic_category(), what), StoreFileCause(std::move(cause)) {}
};

// A store's "cannot be opened or locked" failure: code, with the cause of error kept when it has one.
template <typename E>
[[noreturn]] void failUnavailable(E code, const std::system_error& error) {
    if (const auto* cause = dynamic_cast<const StoreFileCause*>(&error)) failWithCause(code, *cause, error.what());
    fail(code, error.what());
}

// An error of type T, as it was thrown, with the path behind it; caught as T or as StoreFileCause.
template <typename T>
class CausedError : public T, public StoreFileCause {
public:
    CausedError(const T& error, StoreFileCause cause) : T(error), StoreFileCause(std::move(cause)) {}
};

// Called inside a catch block: a JSON decoder's or parser's error is thrown again as the same type with
// cause; for any other error it returns, and the caller goes on handling it.
inline void rethrowDecodingWithCause(const StoreFileCause& cause) {
    try {
        throw;
    } catch (const json::JsonDecodeError& error) {
        throw CausedError<json::JsonDecodeError>(error, cause);
    } catch (const json::Json::parse_error& error) {
        throw CausedError<json::Json::parse_error>(error, cause);
    } catch (const json::Json::type_error& error) {
        throw CausedError<json::Json::type_error>(error, cause);
    } catch (const json::Json::out_of_range& error) {
        throw CausedError<json::Json::out_of_range>(error, cause);
    } catch (const json::Json::invalid_iterator& error) {
        throw CausedError<json::Json::invalid_iterator>(error, cause);
    } catch (const json::Json::other_error& error) {
        throw CausedError<json::Json::other_error>(error, cause);
    } catch (...) {
    }
}

// Whether errorNumber says this account may not read there: EACCES or EPERM.
bool isReadDenied(int errorNumber);

// A failed read of the store file at path, as the file system's own error with the cause: unreadable when
// this account may not read it, readFailed for any other errno. A read that fails says nothing of what
// the file holds, so it is never taken for damage.
[[noreturn]] void failReading(int errorNumber, const char* what, const std::filesystem::path& path);

// A store's reading of its own file at path, done by read. What it refuses in the file (a decode, a check, a
// code that does not match: a failure that is no file-system error, no programming error and names no
// cause yet) is thrown again as the same type, with a damagedFile cause naming path; a failure of a type not
// known here becomes Failure<E>(code). A file-system error that names no cause yet is the read's own
// failure and is thrown again as failReading does; everything else passes through unchanged.
template <typename E, typename Read>
decltype(auto) readNamingDamage(const std::filesystem::path& path, E code, Read&& read) {
    const StoreFileCause damaged(StoreFileProblem::damagedFile, path);
    try {
        return read();
    } catch (const StoreFileCause&) {
        throw;
    } catch (const std::system_error& error) {
        const std::error_category& category = error.code().category();
        if (category == std::generic_category() || category == std::system_category())
            failReading(error.code().value(), error.what(), path);
        throw;
    } catch (const CancellationError&) {
        throw;
    } catch (const Failure<E>& failure) {
        throw CausedFailure<E>(failure.code(), damaged, failure.detail());
    } catch (const std::exception& failure) {
        rethrowDecodingWithCause(damaged);
        rethrowProgrammingError();
        throw CausedFailure<E>(code, damaged, failure.what());
    }
}

// Whether errorNumber says the file system has no room left for this user: ENOSPC or EDQUOT.
bool isDiskFull(int errorNumber);
// Whether errorNumber says this account may not write there: EACCES, EPERM or EROFS.
bool isWriteDenied(int errorNumber);

// The cause error carries; for a system error that says the disk is full (or that writing was denied) but
// names no path, a diskFull (readOnly) cause with an empty path. Nothing for any other error, or for none.
std::optional<StoreFileCause> storeFileCause(const std::exception_ptr& error);

}  // namespace lumasift
