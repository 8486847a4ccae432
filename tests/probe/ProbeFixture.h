#pragma once
// A private photo library and probe folder for one test: the library is made with the library layer's
// editor and opened as its own instance; the model posts to a manual main executor that the test drains.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Lumasift_Direct/Probe/PhotoAccess.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

class ProbeTest : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dir / "Library";
        editor = std::make_unique<photos::LibraryEditor>(photos::LibraryEditor::create(folder));
        library = photos::PhotoLibrary::open(folder);
        probeFolder = dir / "Support" / "LumasiftStoreProbe";
        access = PhotoAccess::create(executor, library, probeFolder);
    }

    void TearDown() override {
        access.reset();
        // No data request may outlive the test's library (none was made when SetUp failed).
        if (library) {
            EXPECT_TRUE(executor->runUntil([&] { return library->runningDataRequests() == 0; }));
        }
    }

    // An asset with one resource per type identifier (bytes of its own), adjusted by the caller.
    std::string add(std::function<void(photos::NewAsset&)> adjust = nullptr,
                    std::vector<std::string> types = {"public.jpeg"}, std::string bytes = "jpeg bytes") {
        photos::NewAsset asset;
        for (const auto& type : types) {
            photos::NewResource resource;
            resource.uniformTypeIdentifier = type;
            resource.bytes = Bytes(bytes.begin(), bytes.end());
            asset.resources.push_back(std::move(resource));
        }
        if (adjust) adjust(asset);
        return editor->addAsset(asset);
    }

    std::optional<nlohmann::json> validation() const {
        std::ifstream in(access->validationFile());
        if (!in) return std::nullopt;
        return nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(in), {}));
    }

    // Runs the main executor until the model's resource summary leaves the reading text.
    bool awaitRead() {
        return executor->runUntil([&] { return access->resourceSummary().rfind("Reading one local original", 0) != 0; });
    }

    TempFolder dir;
    std::filesystem::path folder;
    std::filesystem::path probeFolder;
    std::unique_ptr<photos::LibraryEditor> editor;
    std::shared_ptr<photos::PhotoLibrary> library;
    std::shared_ptr<concurrency::ManualMainExecutor> executor = std::make_shared<concurrency::ManualMainExecutor>();
    std::shared_ptr<PhotoAccess> access;
};

}  // namespace lumasift::testing
