#pragma once
// The perceptual hash's self-test ("--self-test-phash"): a few pictures the engine draws itself, encoded
// in the formats a scan reads, hashed through the scan's decoder and compared with the hash each picture
// has had since the hash format was fixed. A build whose decoders or hash steps drifted fails it.
//
// Scratch folder: when given, each encoding is written there as a new file, read back, hashed and
// removed, so the check also covers the file round trip a scan makes; nothing else is kept there. The
// folder is made (mode 0700) when missing. Without one the encodings are hashed in memory.
// Thread rules: none (no shared state). Errors: none; every failure is the outcome's line.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/Bytes.h"

namespace lumasift::engine {

struct PhashSelfTestCase {
    std::string name;
    std::string extension;  // of the scratch file
    std::function<Bytes()> encode;
    std::uint64_t expected = 0;
};

// The shipped cases: PNG and JPEG encodings of the engine's generated pictures.
std::vector<PhashSelfTestCase> phashSelfTestCases();

struct PhashSelfTestOutcome {
    bool passed = false;
    std::string line;  // one line, ending in "\n"
};

// Stops at the first case that fails (not decoded, another hash, or a scratch file that cannot be made
// or read), naming it in the line.
PhashSelfTestOutcome runPhashSelfTest(const std::vector<PhashSelfTestCase>& cases,
                                      const std::optional<std::filesystem::path>& scratchFolder);

}  // namespace lumasift::engine
