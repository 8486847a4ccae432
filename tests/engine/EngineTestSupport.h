#pragma once
// Shared helpers of the engine tests: resource requests, a PNG writer for the near
// fixture, the application's report validation, and in-process engine calls.
#include <cstdint>
#include <string>
#include <vector>

#include "LumasiftStoreEngine/core/Engine.h"
#include "platform/core/CanonicalJson.h"
#include "tests/support/TempFolder.h"

namespace lumasift::engine::testing {

using json::Json;
using lumasift::testing::TempFolder;

void writeFile(const std::string& path, const std::string& bytes);
std::string readFile(const std::string& path);

// Metadata that knows all ten fields (no title and keywords values, known to be absent).
Json completeMetadata(const std::string& captureDate = "2026-01-01T00:00:00Z");
// A resource object for bytes written at dir/cachePath.
Json resourceFor(const std::string& dir, const std::string& assetID, const std::string& cachePath,
                 const std::string& bytes, Json metadata = completeMetadata());

// RGB 8-bit PNG.
std::string encodePng(int width, int height, const std::vector<std::uint8_t>& rgb);
// The five near-fixture images: t = 0..4 (2 and 3 byte-identical checkerboards; 0, 1, 4 the disc).
std::string nearFixturePng(int t);
// Metadata of near-fixture asset t (capture 00:00:00, :10, :20, :30 and 00:10:00).
Json nearFixtureMetadata(int t);

// Decodes and validates the report with the application's own code; returns "" when it passes, else
// the failure.
std::string validateReport(const Json& report);

struct Call {
    int status = 0;
    Json reply;
};
// Runs the engine in this process with the request fed through a file.
Call runInProcess(const std::vector<std::string>& arguments, const std::string& request,
                  const AnalysisOptions& options = {});

// The bundled executable, from LUMASIFT_BINARY_DIR.
std::string engineExecutable();

}  // namespace lumasift::engine::testing
