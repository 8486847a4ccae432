#pragma once
// Shared values of the isolated QA tests: the test account as a context, the approved corpus read from
// the repository, and the library inventory that matches it.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"
#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"
#include "StoreCore/IsolatedQA/ReadOnlyQACorpus.h"

namespace lumasift::testing {

inline constexpr std::uint32_t kTestUID = 1234;
inline constexpr const char* kTestHome = "/home/test";

// The running test account: real, effective and console user, name and home all right.
inline IsolatedAccountContext testAccount() {
    IsolatedAccountContext context;
    context.realUID = kTestUID;
    context.effectiveUID = kTestUID;
    context.consoleUID = kTestUID;
    context.userName = "test";
    context.home = kTestHome;
    context.testAccount = IsolatedTestAccount{kTestUID, kTestHome};
    return context;
}

inline std::filesystem::path sourceTree() {
    const char* dir = std::getenv("LUMASIFT_SOURCE_DIR");
    return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path(LUMASIFT_SOURCE_TREE);
}

inline std::filesystem::path corpusFolder() { return sourceTree() / "StoreCore" / "IsolatedQA" / "corpus"; }

inline Bytes readBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline Bytes approvedManifest() { return readBytes(corpusFolder() / "read-only-qa-corpus.json"); }

// The approved corpus's six records, written out by hand from the manifest (digests by sha256sum).
inline ReadOnlyQACorpus approvedCorpus() {
    return {{
        {"QA-01.png", "cdfb08216142c78a66fbb3d1f5d28063d913b837204a3e32b1aaf5dc51538b6d", 1470, 32, 24},
        {"QA-02.png", "5fc6448ef619b1476c46e8340f2808510407967b2e4f022dd0403b6e51c88c48", 1476, 24, 32},
        {"QA-03.png", "4e0c50e7c54cf8dbf4fbbf5c6dbea2165f3e823875ed98fe8288e77c17b80591", 668, 40, 30},
        {"QA-04.png", "72b12253592d6ae1e30b7d900ce93a02ec85d3286c7295cb33e2731695bc0a7a", 118, 30, 40},
        {"QA-05.png", "f9ec979a2ce222318b3b1701a84dcef07318fda327b93b971e09497082007000", 1685, 48, 16},
        {"QA-06.png", "094eae27da4edcf9341bd98ca1db5ec4e13442e759e81727e59ee7a97c8f43e0", 1467, 16, 48},
    }};
}

inline std::vector<std::string> corpusDigests() {
    std::vector<std::string> out;
    for (const auto& record : approvedCorpus().records) out.push_back(record.sha256);
    return out;
}

// The library holding exactly the corpus: asset n is "ASSET-<n>/L0/001", listed in reverse order so that
// nothing relies on inventory order; each revision is the original's digest.
inline std::vector<ReadOnlyQAAsset> corpusInventory() {
    std::vector<ReadOnlyQAAsset> out;
    const auto records = approvedCorpus().records;
    for (std::size_t i = records.size(); i-- > 0;) {
        const auto& r = records[i];
        out.push_back({"ASSET-" + std::to_string(i + 1) + "/L0/001", r.file, r.sha256, r.width, r.height, true});
    }
    return out;
}

}  // namespace lumasift::testing
