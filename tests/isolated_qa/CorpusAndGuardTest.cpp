// The corpus manifest's size, digest and rules, and the account guard's checks in their fixed order.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "StoreCore/Shared/ReviewTypes.h"
#include "tests/isolated_qa/IsolatedFixtures.h"
#include "tests/support/FailureOf.h"

namespace lumasift::testing {
namespace {

std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Loads text as a manifest whose approved digest is its own, so the rules after the digest are reached.
ReadOnlyQACorpus loadOwn(const std::string& manifest) {
    // The second argument replaces the built-in approved digest. Tests that call load() with the
    // bytes alone check against the built-in one.
    return ReadOnlyQACorpus::load(asBytes(manifest), sha256DigestHex(manifest));
}

// Works on its own copy and changes only the first match, so the searched text must first occur at
// the place that is meant. If it is missing, the expectation reports it and replace() then throws,
// which ends the test.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
    const auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return text.replace(at, from.size(), to);
}

TEST(ReadOnlyQACorpus, TheApprovedManifestLoadsItsSixRecordsInOrder) {
    const Bytes manifest = approvedManifest();
    // Stops on an empty manifest, so that a file that was not read is not reported as a wrong
    // digest.
    ASSERT_FALSE(manifest.empty());
    EXPECT_EQ(ReadOnlyQACorpus::load(manifest), approvedCorpus());
    // Each record describes the corpus photo beside the manifest.
    for (const auto& record : approvedCorpus().records) {
        const Bytes photo = readBytes(corpusFolder() / record.file);
        // The size is cast to the signed type of record.bytes to keep the comparison between equal
        // types.
        EXPECT_EQ(static_cast<std::int64_t>(photo.size()), record.bytes) << record.file;
        EXPECT_EQ(sha256DigestHex(photo), record.sha256) << record.file;
    }
}

TEST(ReadOnlyQACorpus, SizeIsCheckedBeforeTheDigestAndOneByteBelowTheLimitPasses) {
    const std::string approved = text(approvedManifest());
    // Trailing white space keeps the document valid JSON.
    const std::string below = approved + std::string(16'383 - approved.size(), ' ');
    // One space more makes 16,384 bytes, the first size that is refused. Its digest is its own and
    // the JSON is still valid, so size is the only reason left.
    const std::string at = below + " ";
    // Confirms the padding. The subtraction above is unsigned, so the approved manifest must not
    // be longer than 16,383 bytes.
    ASSERT_EQ(below.size(), 16'383u);
    EXPECT_EQ(loadOwn(below), approvedCorpus());
    EXPECT_EQ(failureOf<ReviewFailure>([&] { loadOwn(at); }), ReviewFailure::engineRejected);
}

TEST(ReadOnlyQACorpus, OneExtraSpaceFailsOnTheDigestAlthoughItWouldDecode) {
    // The space stands between two JSON tokens: the bytes and so the digest change, while the
    // decoded content stays the same.
    const std::string spaced = replaced(text(approvedManifest()), "\"assetLimit\"", " \"assetLimit\"");
    EXPECT_EQ(failureOf<ReviewFailure>([&] { ReadOnlyQACorpus::load(asBytes(spaced)); }), ReviewFailure::engineRejected);
    // Accepted under its own digest with equal records, which shows that the refusal above came
    // from the digest and not from decoding.
    EXPECT_EQ(loadOwn(spaced), approvedCorpus());
}

TEST(ReadOnlyQACorpus, ADocumentThatDoesNotDecodePassesTheDecodersOwnError) {
    // Text that breaks off is not JSON at all, so the parser's error comes through. The two cases
    // below parse, but hold a field of the wrong type or lack one, and fail in the decoding step
    // with its own error type.
    EXPECT_THROW(loadOwn("{\"schemaVersion\": 1,"), nlohmann::json::exception);
    EXPECT_THROW(loadOwn(replaced(text(approvedManifest()), "\"assetLimit\": 6", "\"assetLimit\": \"6\"")),
                 json::JsonDecodeError);
    EXPECT_THROW(loadOwn(replaced(text(approvedManifest()), "\"bytes\": 668,", "")), json::JsonDecodeError);
}

TEST(ReadOnlyQACorpus, EveryRuleOfTheManifestIsEnforced) {
    const std::string approved = text(approvedManifest());
    // The end of the fifth record. The search takes the first match, so no earlier record may end
    // with these lines.
    const std::string fifthRecordEnd = "\"height\": 16\n    }";
    // Keeps the text up to the end of the fifth record and closes the array and the object again.
    // The result is valid JSON with five records whose asset limit still says 6.
    const std::string withoutLast = approved.substr(0, approved.find(fifthRecordEnd) + fifthRecordEnd.size()) +
                                    "\n  ]\n}\n";
    // Each text parses, decodes and matches its own digest, so only the rule it breaks can refuse
    // it. The asset limit and the number of records are each put wrong with the other left at six,
    // so neither can stand in for the other.
    const std::vector<std::pair<std::string, std::string>> broken = {
        {"schema version 2", replaced(approved, "\"schemaVersion\": 1", "\"schemaVersion\": 2")},
        {"not synthetic only", replaced(approved, "\"syntheticOnly\": true", "\"syntheticOnly\": false")},
        {"asset limit 5", replaced(approved, "\"assetLimit\": 6", "\"assetLimit\": 5")},
        {"five records", withoutLast},
        {"a file named twice", replaced(approved, "\"QA-02.png\"", "\"QA-01.png\"")},
    };
    for (const auto& [name, manifest] : broken) {
        EXPECT_EQ(failureOf<ReviewFailure>([&] { loadOwn(manifest); }), ReviewFailure::engineRejected) << name;
    }
    // A digest listed twice is for the users of the corpus to catch.
    const std::string twice = replaced(approved, approvedCorpus().records[1].sha256, approvedCorpus().records[0].sha256);
    // Loading checks that file names differ but lets equal digests through, so code that relies on
    // distinct digests has to check them itself.
    EXPECT_EQ(loadOwn(twice).records[1].sha256, approvedCorpus().records[0].sha256);
}

// --- The account guard ---

TEST(IsolatedAccountGuard, TheFirstFailingCheckOfAccountConsoleAndHomeWins) {
    // The change is applied to a fresh, valid test account; an expected value of nullopt means
    // that validate() must accept the result.
    struct Case {
        const char* name;
        std::function<void(IsolatedAccountContext&)> change;
        std::optional<IsolatedTestError> expected;
    };
    // Single faults come first, then mixed ones that pin the order. The relative home and the root
    // home are set in the account entry as well, so the two still agree and only the form of the
    // path can be refused. The trailing slash fails because the homes are compared as text.
    const std::vector<Case> cases = {
        {"the test account", [](auto&) {}, std::nullopt},
        {"another real user", [](auto& c) { c.realUID = 1000; }, IsolatedTestError::wrongAccount},
        {"another effective user", [](auto& c) { c.effectiveUID = 0; }, IsolatedTestError::wrongAccount},
        {"another name", [](auto& c) { c.userName = "tester"; }, IsolatedTestError::wrongAccount},
        {"no test account entry", [](auto& c) { c.testAccount.reset(); }, IsolatedTestError::wrongAccount},
        {"the test account under another ID", [](auto& c) { c.testAccount->uid = 1000; }, IsolatedTestError::wrongAccount},
        {"nobody at the console", [](auto& c) { c.consoleUID.reset(); }, IsolatedTestError::wrongConsole},
        {"another console user", [](auto& c) { c.consoleUID = 1000; }, IsolatedTestError::wrongConsole},
        {"home with a trailing slash", [](auto& c) { c.home = "/home/test/"; }, IsolatedTestError::wrongHome},
        {"home unknown", [](auto& c) { c.home = "unknown"; }, IsolatedTestError::wrongHome},
        {"relative test home", [](auto& c) { c.home = c.testAccount->home = "home/test"; }, IsolatedTestError::wrongHome},
        {"root as home", [](auto& c) { c.home = c.testAccount->home = "/"; }, IsolatedTestError::wrongHome},
        {"wrong console and home",
         [](auto& c) {
             // Console and home are both wrong here, and the console error must win.
             c.consoleUID = 0;
             c.home = "/root";
         },
         IsolatedTestError::wrongConsole},
        {"everything wrong",
         [](auto& c) {
             // The name is checked before the console and the home, so this fault alone decides
             // the error.
             c.userName = "root";
             c.consoleUID.reset();
             c.home = "/";
         },
         IsolatedTestError::wrongAccount},
    };
    for (const auto& c : cases) {
        // A new copy for each case, so that changes do not add up.
        IsolatedAccountContext context = testAccount();
        c.change(context);
        if (c.expected) {
            EXPECT_EQ(failureOf<IsolatedTestError>([&] { IsolatedAccountGuard::validate(context); }), *c.expected)
                << c.name;
        } else {
            EXPECT_NO_THROW(IsolatedAccountGuard::validate(context)) << c.name;
        }
    }
}

TEST(IsolatedAccountGuard, ApprovalAcceptsOnlyTheTestLibraryAWellFormedDigestTheNoCloudConfirmationAndAUuid) {
    const std::string library = "/home/test/Pictures/Lumasift Photos Library";
    // The allowed library path is derived from the home folder, and approval compares the given
    // path with it.
    EXPECT_EQ(IsolatedAccountGuard::systemLibraryPath(kTestHome), library);
    const std::string digest(ReadOnlyQACorpus::expectedDigest);
    // Lower case on purpose: a run ID that is passed in must come back unchanged, while one that
    // is made here is in upper case.
    const std::string lowerRun = "1f0c5a2e-7b7d-4c1e-9f00-3a6b2d9e8c41";

    const auto approval = IsolatedAccountGuard::approve(library, true, digest, testAccount(), lowerRun);
    EXPECT_EQ(approval, (VerifiedIsolationApproval{lowerRun, digest}));
    // Without a run ID a new one is made, in upper case.
    EXPECT_TRUE(isUpperUuid(IsolatedAccountGuard::approve(library, true, digest, testAccount(), std::nullopt).runID));
    // The digest is only checked for its form here.
    const std::string other(64, '0');
    EXPECT_EQ(IsolatedAccountGuard::approve(library, true, other, testAccount(), lowerRun).corpusSHA256, other);

    // One set of arguments for approve(); the account is not among them because it is valid in all
    // these cases.
    struct Case {
        const char* name;
        std::string path;
        bool noCloud;
        std::string digest;
        std::optional<std::string> run;
        IsolatedTestError expected;
    };
    // The parent step leads to the right folder but is refused, as the path is judged by its text.
    // Two cases with two faults pin the order: path, then no-cloud confirmation, then run ID. An
    // empty run ID is not the same as none: std::nullopt asks for a new one, while an empty string
    // is refused as malformed.
    const std::vector<Case> cases = {
        {"parent step", "/home/test/Pictures/../Pictures/Lumasift Photos Library", true, digest, lowerRun,
         IsolatedTestError::libraryUnverified},
        {"two dots in a name", "/home/test/Pictures/a..b/Lumasift Photos Library", true, digest, lowerRun,
         IsolatedTestError::libraryUnverified},
        {"another home", "/home/tester/Pictures/Lumasift Photos Library", true, digest, lowerRun,
         IsolatedTestError::libraryUnverified},
        {"another library folder", "/home/test/Pictures/Other Library", true, digest, lowerRun,
         IsolatedTestError::libraryUnverified},
        {"upper-case digest", library, true, "A" + digest.substr(1), lowerRun, IsolatedTestError::libraryUnverified},
        {"63 digits", library, true, digest.substr(1), lowerRun, IsolatedTestError::libraryUnverified},
        {"65 digits", library, true, digest + "0", lowerRun, IsolatedTestError::libraryUnverified},
        {"no-cloud missing", library, false, digest, lowerRun, IsolatedTestError::cloudUnverified},
        {"bad path before no-cloud", "/tmp/Lumasift Photos Library", false, digest, lowerRun,
         IsolatedTestError::libraryUnverified},
        {"empty run ID", library, true, digest, std::string(), IsolatedTestError::libraryUnverified},
        {"run ID no UUID", library, true, digest, std::string("run-1"), IsolatedTestError::libraryUnverified},
        {"no-cloud before run ID", library, false, digest, std::string("run-1"), IsolatedTestError::cloudUnverified},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf<IsolatedTestError>(
                      [&] { IsolatedAccountGuard::approve(c.path, c.noCloud, c.digest, testAccount(), c.run); }),
                  c.expected)
            << c.name;
    }
    // The account comes first.
    IsolatedAccountContext elsewhere = testAccount();
    // Path, confirmation, digest and run ID are wrong in the call below too, so the console error
    // shows that the account is checked before any of them.
    elsewhere.consoleUID.reset();
    EXPECT_EQ(failureOf<IsolatedTestError>([&] { IsolatedAccountGuard::approve("/", false, "", elsewhere, ""); }),
              IsolatedTestError::wrongConsole);
}

TEST(IsolatedAccountGuard, CorpusMatchIgnoresOrderAndRefusesAnyOtherMultisetOfDigests) {
    const auto evidence = IsolatedAccountGuard::matchCorpus(corpusDigests(), corpusInventory(), testAccount(), "ctx");
    EXPECT_EQ(evidence.contextID, "ctx");
    EXPECT_TRUE(evidence.noCloudReviewed);
    EXPECT_TRUE(evidence.systemLibraryReviewed);
    ASSERT_EQ(evidence.originalDigestsByNativeID.size(), 6u);
    // Asset 3 must carry the digest of the third record, at index 2, which shows that each ID
    // keeps the digest of its own photo.
    EXPECT_EQ(evidence.originalDigestsByNativeID.at("ASSET-3/L0/001"), approvedCorpus().records[2].sha256);

    auto fiveAssets = corpusInventory();
    fiveAssets.pop_back();
    auto idTwice = corpusInventory();
    // The six digests are still right, but two assets share an ID; a map by ID would silently keep
    // only five of them.
    idTwice[1].nativeID = idTwice[0].nativeID;
    auto otherDigest = corpusInventory();
    // Well formed but not a corpus digest, so it is the comparison that refuses it and not the
    // form rule.
    otherDigest[0].revision = std::string(64, 'e');
    auto digestTwice = corpusInventory();
    // Still six assets, each with an expected digest, but the first photo's is missing and the
    // second's appears twice. Asking only whether each digest is known would let this pass, so the
    // number of times each occurs has to match.
    digestTwice[0].revision = digestTwice[1].revision;
    auto fiveDigests = corpusDigests();
    fiveDigests.pop_back();
    // Each pair holds the expected digests and the inventory found. A missing photo is tried from
    // both sides, so neither list may be longer than the other.
    const std::vector<std::pair<std::vector<std::string>, std::vector<ReadOnlyQAAsset>>> mismatches = {
        {corpusDigests(), fiveAssets},  {fiveDigests, corpusInventory()}, {corpusDigests(), idTwice},
        {corpusDigests(), otherDigest}, {corpusDigests(), digestTwice},
    };
    for (std::size_t i = 0; i < mismatches.size(); ++i) {
        EXPECT_EQ(failureOf<IsolatedTestError>([&] {
                      IsolatedAccountGuard::matchCorpus(mismatches[i].first, mismatches[i].second, testAccount(), "ctx");
                  }),
                  IsolatedTestError::corpusMismatch)
            << i;
    }
    IsolatedAccountContext another = testAccount();
    // Only the name is wrong. With both lists empty there is no corpus to match either, so getting
    // wrongAccount shows that the account is checked first.
    another.userName = "root";
    EXPECT_EQ(failureOf<IsolatedTestError>([&] { IsolatedAccountGuard::matchCorpus({}, {}, another, "ctx"); }),
              IsolatedTestError::wrongAccount);
}

}  // namespace
}  // namespace lumasift::testing
