// The store probe's window over its model and a real library of the library layer.
#include <QLabel>
#include <QPushButton>

#include "Lumasift_Direct/Probe/PhotoAccess.h"
#include "Lumasift_Direct/Probe/ProbeView.h"
#include "platform/concurrency/MainExecutor.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "tests/qa_windows/QAWindowsFixture.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {
namespace {

// Drives the probe window through one session: nothing asked yet, a loaded preview, an original
// read, then a refusal. A temporary library with three assets stands behind the access object, and
// the view shows what that object holds. Asynchronous results arrive through a manually pumped
// executor, so each step triggers an action, runs the executor until the access object has
// changed, and calls refreshNow() before it looks at the labels.
std::string text(QLabel* label) { return label->text().toStdString(); }

TEST(ProbeView, CountsAndTheReadButtonAppearOnlyWithAPreview) {
    offscreenApplication();
    TempFolder dir;
    auto editor = photos::LibraryEditor::create(dir / "Library");
    const std::string original = "lumasift probe original bytes, read once";
    // Each asset gets one resource with the same 40 bytes, so the size and digest expected after
    // the read hold whichever asset is chosen.
    auto add = [&](bool favorite, bool edited, photos::MediaType type) {
        photos::NewAsset asset;
        asset.mediaType = type;
        asset.isFavorite = favorite;
        asset.hasAdjustments = edited;
        photos::NewResource resource;
        resource.type = type == photos::MediaType::video ? photos::ResourceType::video : photos::ResourceType::photo;
        resource.bytes = Bytes(original.begin(), original.end());
        asset.resources.push_back(resource);
        editor.addAsset(asset);
    };
    add(true, false, photos::MediaType::image);
    add(false, true, photos::MediaType::image);
    add(false, false, photos::MediaType::video);
    editor.setAuthorization(photos::AuthorizationStatus::authorized);
    auto library = photos::PhotoLibrary::open(dir / "Library");
    auto executor = std::make_shared<concurrency::ManualMainExecutor>();
    auto access = PhotoAccess::create(executor, library, dir / "Support" / "LumasiftStoreProbe");

    screens::ProbeView view(access, std::vector<std::string>{"en"});
    EXPECT_GE(view.minimumWidth(), 680);
    EXPECT_GE(view.minimumHeight(), 340);
    QLabel* counts = child<QLabel>(view, "probe-preview-counts");
    QPushButton* read = child<QPushButton>(view, "probe-read-original");
    QPushButton* allow = child<QPushButton>(view, "probe-allow");
    QLabel* status = child<QLabel>(view, "probe-status");
    QLabel* summary = child<QLabel>(view, "probe-resource-summary");
    EXPECT_EQ(text(child<QLabel>(view, "probe-title")), "Lumasift — Store feasibility probe");
    EXPECT_EQ(allow->text().toStdString(), "Allow Photos and show read-only preview");
    EXPECT_EQ(text(status), "Photos permission has not been requested.");
    EXPECT_EQ(text(summary), "No original resource has been read.");
    EXPECT_EQ(text(child<QLabel>(view, "probe-footnote")),
              "No Full Disk Access request. Permission can be denied. Existing direct-sale app is separate.");
    // isHidden() asks for the widget's own hidden state, not whether its window is on screen, so
    // these checks work without showing the view.
    EXPECT_TRUE(counts->isHidden());
    EXPECT_TRUE(read->isHidden());
    EXPECT_TRUE(renderTo(view, QSize(760, 420), "probe-initial"));

    access->loadPreview();
    view.refreshNow();
    EXPECT_FALSE(counts->isHidden());
    EXPECT_FALSE(read->isHidden());
    // Of the three assets added above, the first is the favorite, the second is the edited one and
    // the third is a plain video, hence 3, 1 and 1.
    EXPECT_EQ(text(counts),
              "Visible assets: 3 · sample: 3 · favorites: 1 · edited: 1 · Live Photos: 0 · RAW resources: 0");
    read->click();
    // The click merely starts the read. Its summary is awaited by prefix, so a wrong size or
    // digest fails in the comparison below with both texts printed, not as a timeout here.
    ASSERT_TRUE(executor->runUntil([&] { return access->resourceSummary().rfind("Original read: ", 0) == 0; }));
    view.refreshNow();
    EXPECT_EQ(text(summary),
              "Original read: 40 bytes; SHA-256 15e4cf1510e91f4c48ac99f763b45572545ce3ea0d53272f0b3b73fbec7f8e07");
    EXPECT_TRUE(renderTo(view, QSize(760, 420), "probe-preview"));

    // A refused request takes the counts and the read button away again.
    editor.setAuthorization(photos::AuthorizationStatus::denied);
    allow->click();
    ASSERT_TRUE(executor->runUntil([&] { return !access->preview(); }));
    view.refreshNow();
    EXPECT_TRUE(counts->isHidden());
    EXPECT_TRUE(read->isHidden());
    EXPECT_EQ(text(status), "Photos access denied or restricted. No scan performed.");
    // Gives up the test's own reference first; the library must then come down to no running data
    // requests.
    access.reset();
    EXPECT_TRUE(executor->runUntil([&] { return library->runningDataRequests() == 0; }));
}

}  // namespace
}  // namespace lumasift::testing
