/*
 * Turns an account context, the operator's confirmations and an asset inventory into approval and
 * evidence values, or throws Failure<IsolatedTestError> at the first rule that does not hold.
 * approve and matchCorpus both begin with validate, so an account error comes before their own
 * refusals. Neither calls the other and nothing is kept in between: the caller carries the
 * returned values on.
 */
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"

#include <algorithm>
#include <set>

#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift {

template <>
const char* failureName(IsolatedTestError error) {
    switch (error) {
        case IsolatedTestError::wrongAccount: return "isolated.wrongAccount";
        case IsolatedTestError::wrongConsole: return "isolated.wrongConsole";
        case IsolatedTestError::wrongHome: return "isolated.wrongHome";
        case IsolatedTestError::libraryUnverified: return "isolated.libraryUnverified";
        case IsolatedTestError::cloudUnverified: return "isolated.cloudUnverified";
        case IsolatedTestError::corpusMismatch: return "isolated.corpusMismatch";
        case IsolatedTestError::foreignAsset: return "isolated.foreignAsset";
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return "isolated";
}

namespace {

[[noreturn]] void refuse(IsolatedTestError error) { throw Failure<IsolatedTestError>(error); }

bool isHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool isUuidText(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The 8-4-4-4-12 form puts the dashes at 8, 8+1+4 = 13, 18 and 23, which leaves 24 to 35
        // for the last twelve digits. Version and variant digits are not examined.
        const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !isHexDigit(text[i])) return false;
    }
    return true;
}

// kPicturesFolder brings both slashes, so a home without a trailing slash joins cleanly:
// "/home/test" gives "/home/test/Pictures/Lumasift Photos Library".
std::string IsolatedAccountGuard::systemLibraryPath(std::string_view home) {
    return std::string(home) + std::string(kPicturesFolder) + std::string(kLibraryFolderName);
}

void IsolatedAccountGuard::validate(const IsolatedAccountContext& account) {
    const auto& test = account.testAccount;
    // The test for an absent entry must come first, because the comparisons after it dereference
    // the optional.
    if (!test || account.realUID != test->uid || account.effectiveUID != test->uid || account.userName != kTestUserName) {
        refuse(IsolatedTestError::wrongAccount);
    }
    // An absent console user compares unequal to every ID, so it is refused here too.
    if (account.consoleUID != test->uid) refuse(IsolatedTestError::wrongConsole);
    const std::string& home = test->home;
    // The size test rejects an empty home before front() and back() are called on it, and also the
    // bare root "/".
    if (home.size() < 2 || home.front() != '/' || home.back() == '/' || account.home != home) {
        refuse(IsolatedTestError::wrongHome);
    }
}

VerifiedIsolationApproval IsolatedAccountGuard::approve(std::string_view libraryPath, bool noCloudReviewed,
                                                        std::string_view corpusSHA256,
                                                        const IsolatedAccountContext& account,
                                                        const std::optional<std::string>& runID) {
    validate(account);
    const std::string prefix = account.home + std::string(kPicturesFolder);
    // A text check only. Without the search for "..", a path could start below Pictures, climb out
    // of it and still end in the right name.
    if (!libraryPath.starts_with(prefix) || !libraryPath.ends_with(kLibraryFolderName) ||
        libraryPath.find("..") != std::string_view::npos) {
        refuse(IsolatedTestError::libraryUnverified);
    }
    if (!isLowerHex64(corpusSHA256)) refuse(IsolatedTestError::libraryUnverified);
    if (!noCloudReviewed) refuse(IsolatedTestError::cloudUnverified);
    // A new ID is made only when none was given; a given but empty one stays empty and fails the
    // next check.
    std::string run = runID ? *runID : newUuid();
    if (!isUuidText(run)) refuse(IsolatedTestError::libraryUnverified);
    return {std::move(run), std::string(corpusSHA256)};
}

IsolatedLibraryEvidence IsolatedAccountGuard::matchCorpus(const std::vector<std::string>& digests,
                                                          const std::vector<ReadOnlyQAAsset>& assets,
                                                          const IsolatedAccountContext& account, std::string contextID) {
    validate(account);
    constexpr auto kCount = static_cast<std::size_t>(ReadOnlyQACorpus::kAssetCount);
    if (assets.size() != kCount || digests.size() != kCount) refuse(IsolatedTestError::corpusMismatch);
    std::set<std::string> ids;
    std::vector<std::string> revisions;
    for (const auto& asset : assets) {
        // Two assets with one native ID would collapse into a single entry of the evidence map
        // below.
        if (!ids.insert(asset.nativeID).second) refuse(IsolatedTestError::corpusMismatch);
        revisions.push_back(asset.revision);
    }
    std::vector<std::string> expected = digests;
    std::sort(revisions.begin(), revisions.end());
    std::sort(expected.begin(), expected.end());
    // Sorting copies makes the order irrelevant but keeps repeats: revisions a, a, b do not match
    // digests a, b, b.
    if (revisions != expected) refuse(IsolatedTestError::corpusMismatch);

    IsolatedLibraryEvidence evidence;
    evidence.contextID = std::move(contextID);
    evidence.noCloudReviewed = true;
    evidence.systemLibraryReviewed = true;
    for (const auto& asset : assets) evidence.originalDigestsByNativeID[asset.nativeID] = asset.revision;
    return evidence;
}

}  // namespace lumasift
