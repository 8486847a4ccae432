#pragma once
// A private photo library and Application Support folder for one test: the library is made with the
// library layer's editor, opened as its own instance, and the environment points the scripting helper
// and the runtime cache at them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "tests/library_read/TestSupport.h"

namespace lumasift::testsupport {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        support = dir.path() / "Support";
        std::filesystem::create_directories(support);
        ::setenv("LUMASIFT_APP_SUPPORT", support.c_str(), 1);
        folder = dir.path() / "Library";
        ::setenv("LUMASIFT_PHOTO_LIBRARY", folder.c_str(), 1);
        editor = std::make_unique<photos::LibraryEditor>(photos::LibraryEditor::create(folder));
        editor->setAuthorization(photos::AuthorizationStatus::authorized);
        library = photos::PhotoLibrary::open(folder);
        cache = support / "LumasiftStoreProbe" / "Runtime-TEST" / "Library-1";
    }

    // An ordinary photo with one resource of the given bytes.
    std::string addPhoto(const std::string& bytes, std::optional<double> created, std::string uti = "public.jpeg",
                         std::function<void(photos::NewAsset&)> adjust = nullptr) {
        photos::NewAsset asset;
        asset.pixelWidth = 4;
        asset.pixelHeight = 3;
        asset.creationDate = created;
        asset.modificationDate = 1'600'000'000.0;
        photos::NewResource resource;
        resource.uniformTypeIdentifier = std::move(uti);
        resource.originalFilename = "IMG_0001.JPG";
        resource.bytes = Bytes(bytes.begin(), bytes.end());
        asset.resources.push_back(std::move(resource));
        if (adjust) adjust(asset);
        return editor->addAsset(asset);
    }

    // Regular files anywhere below the cache folder.
    std::vector<std::string> cacheFiles() const {
        std::vector<std::string> names;
        if (!std::filesystem::exists(cache)) return names;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(cache)) {
            if (entry.is_regular_file()) names.push_back(entry.path().filename().string());
        }
        return names;
    }

    TempFolder dir;
    std::filesystem::path support;
    std::filesystem::path folder;
    std::filesystem::path cache;
    std::unique_ptr<photos::LibraryEditor> editor;
    std::shared_ptr<photos::PhotoLibrary> library;
};

// The bundle folder of the same build, <build>/Lumasift.app, found from this test binary at
// <build>/tests/library_read.
inline std::filesystem::path builtBundle() {
    const auto self = std::filesystem::read_symlink("/proc/self/exe");
    return self.parent_path().parent_path().parent_path() / "Lumasift.app";
}

// The scripting helper of the same build, where the bundle holds it.
inline std::filesystem::path photosScriptHelper() { return builtBundle() / "Contents" / "MacOS" / "photos-script"; }

}  // namespace lumasift::testsupport
