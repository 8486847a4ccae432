#pragma once
// A fresh store folder per test, ledgers built in memory with fixed identities, and sealed ledger files
// written by hand, for the tests of the decision ledger, its history and the review sessions.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Decisions/TrialLedger.h"
#include "StoreCore/Shared/Hex.h"
#include "tests/storecore_saved_review/StoreFolderFixture.h"

namespace lumasift::testing {

inline constexpr const char* kLedgerID = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kSalt = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

// A record key made of one repeated hexadecimal digit.
inline std::string groupKey(char digit) { return std::string(64, digit); }

inline const std::string kA = groupKey('a');
inline const std::string kB = groupKey('b');
inline constexpr const char* kSession = "AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE";
inline constexpr auto kKeep = LocalReviewDecision::keepBoth;
inline constexpr auto kLater = LocalReviewDecision::reviewLater;
inline constexpr auto kSave = LocalDecisionHistoryKind::save;
inline constexpr auto kUndo = LocalDecisionHistoryKind::undo;

inline TrialLedger emptyLedger(ReviewScope scope = ReviewScope::synthetic) {
    TrialLedger ledger;
    ledger.schemaVersion = 3;
    ledger.scope = scope;
    ledger.ledgerID = kLedgerID;
    ledger.salt = kSalt;
    ledger.history.emplace();
    return ledger;
}

// The document with "integrity" set to the SHA-256 of its canonical text: a well-sealed file of any content.
inline json::Json sealed(json::Json document) {
    document.erase("integrity");
    document["integrity"] = sha256DigestHex(json::canonical(document));
    return document;
}

class DecisionStoreFixture : public StoreFolderFixture {
protected:
    void SetUp() override {
        StoreFolderFixture::SetUp();
        folder_ = root_ / "PhotosLibrary-v1" / "Trial";
        file_ = folder_ / "decision-trial-v1.json";
    }
    void putText(const std::string& text) {
        std::filesystem::create_directories(folder_);
        put(file_, text);
    }
    void putDocument(const json::Json& document) { putText(json::canonical(document)); }

    std::filesystem::path folder_, file_;
};

}  // namespace lumasift::testing
