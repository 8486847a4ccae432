#pragma once
// A recovery journal in a private folder with a clock the test sets, and helpers that read, write and
// re-seal its checkpoint file the way a foreign writer would.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Crypto.h"
#include "platform/core/Hex.h"
#include "StoreCore/Recovery/SyntheticRecoveryJournal.h"
#include "tests/support/FailureOf.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

// 2026-01-01T00:00:00Z.
inline constexpr std::int64_t kNewYear2026 = 1767225600;

inline std::string readText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void putText(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class JournalFixture : public ::testing::Test {
protected:
    JournalFixture() {
        journal_.clock = [this] { return now_; };
    }

    // The stored file with one change made to its members and the integrity computed again, as a writer
    // that knows the format would leave it.
    void reseal(const std::function<void(json::Json& members)>& change) {
        json::Json members = json::parse(readText(journal_.fileURL()));
        members.erase("integrity");
        change(members);
        const std::string digest = hexLower(crypto::sha256(json::canonical(members)));
        members["integrity"] = digest;
        putText(journal_.fileURL(), json::canonical(members));
    }

    TempFolder root_;
    std::filesystem::path folder_ = root_ / "Recovery-v1";
    std::int64_t now_ = kNewYear2026;
    SyntheticRecoveryJournal journal_{folder_};
};

}  // namespace lumasift::testing
