#pragma once
// The account guard of the isolated read-only QA mode: it accepts only the dedicated local test account,
// signed in at the console, with its own home, and it turns the operator's confirmations and a verified
// library inventory into what the isolated source and album provider check against.
//
// On this platform the test account is the user named "test"; the user ID and home it must have are that
// account's entry in the password database, read into the account context with the running process's own
// identity, so tests hand in any context they need. Whatever part of the context could not be read is
// left absent (or "unknown"), and the checks then fail closed.
//
// Pure functions over the values handed in; no state, no file access; thread-safe.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/Failure.h"
#include "StoreCore/IsolatedQA/ReadOnlyQACorpus.h"

namespace lumasift {

// The test account's entry in the password database.
struct IsolatedTestAccount {
    std::uint32_t uid = 0;
    std::string home;
    bool operator==(const IsolatedTestAccount&) const = default;
};

// The identity of the running process.
struct IsolatedAccountContext {
    std::uint32_t realUID = 0;
    std::uint32_t effectiveUID = 0;
    // The user of the active graphical session (the process's real user where there is none); absent
    // when it cannot be told.
    std::optional<std::uint32_t> consoleUID;
    std::string userName;  // login name of the real user, "unknown" when it cannot be read
    std::string home;      // home of the real user, "unknown" when it cannot be read
    // The entry of the user named "test"; absent when there is none or it cannot be read.
    std::optional<IsolatedTestAccount> testAccount;
    bool operator==(const IsolatedAccountContext&) const = default;
};

// Codes 0 to 6 in this order.
enum class IsolatedTestError {
    wrongAccount,       // the process does not run as the test user
    wrongConsole,       // the test user is not the console user
    wrongHome,          // the home directory is not the test user's
    libraryUnverified,  // library path, digest format, run ID, library confirmation or library context
    cloudUnverified,    // the confirmation that the test user has no cloud photo library is missing
    corpusMismatch,     // counts, identifiers or digests differ from the corpus or the expected digests
    foreignAsset,       // an asset or album member outside the verified evidence is involved
};

template <>
const char* failureName(IsolatedTestError error);

struct VerifiedIsolationApproval {
    std::string runID;         // the run's UUID text, exactly as given (or a new upper-case one)
    std::string corpusSHA256;  // the digest the operator approved
    bool operator==(const VerifiedIsolationApproval&) const = default;
};

// What the isolated album provider relies on about the library. The default value is the empty evidence.
struct IsolatedLibraryEvidence {
    std::string contextID;
    bool noCloudReviewed = false;
    bool systemLibraryReviewed = false;
    std::map<std::string, std::string> originalDigestsByNativeID;
    bool operator==(const IsolatedLibraryEvidence&) const = default;
};

struct IsolatedAccountGuard {
    static constexpr std::string_view kTestUserName = "test";
    // The test account's photo library lives below "<home>/Pictures/" in a folder of the library layer's
    // own name.
    static constexpr std::string_view kPicturesFolder = "/Pictures/";
    static constexpr std::string_view kLibraryFolderName = "Lumasift Photos Library";

    // The system library of a test account with that home: "<home>/Pictures/Lumasift Photos Library".
    static std::string systemLibraryPath(std::string_view home);

    // First failure wins: wrongAccount unless the test account was read and the real and effective user
    // IDs are its ID and the user name is "test"; wrongConsole unless the console user is that ID;
    // wrongHome unless the test account's home is an absolute path without a trailing slash and the
    // context's home is exactly it.
    static void validate(const IsolatedAccountContext& account);

    // First failure wins: the account (validate's error); libraryUnverified unless the library path starts
    // with "<home>/Pictures/", ends with "Lumasift Photos Library" and holds no ".."; libraryUnverified
    // unless the digest is 64 lower-case hexadecimal digits (not compared with the corpus here);
    // cloudUnverified without the no-cloud confirmation; libraryUnverified unless the run ID (or, without
    // one, a new upper-case UUID) is UUID text of either case. The given run ID is returned as given.
    static VerifiedIsolationApproval approve(std::string_view libraryPath, bool noCloudReviewed,
                                             std::string_view corpusSHA256, const IsolatedAccountContext& account,
                                             const std::optional<std::string>& runID);

    // First failure wins: the account (validate's error); corpusMismatch unless there are exactly six
    // assets with distinct native IDs and six digests, and the assets' revisions are the digests as a
    // multiset. Returns evidence of that context with both confirmations set and each native ID mapped to
    // its revision.
    static IsolatedLibraryEvidence matchCorpus(const std::vector<std::string>& digests,
                                               const std::vector<ReadOnlyQAAsset>& assets,
                                               const IsolatedAccountContext& account, std::string contextID);
};

// 36 characters in the 8-4-4-4-12 form with hexadecimal digits of either case.
bool isUuidText(std::string_view text);

}  // namespace lumasift
