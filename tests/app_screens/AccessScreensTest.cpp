// The access screens offscreen: each phase's text and buttons in English and Thai, the allow button
// driving the request, limited access waiting for "Continue with Selected Photos" and then showing the
// banner, the privacy settings opened through the desktop's handler or explained where there is none,
// and a return to the application re-checking access.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QtCore/qtestsupport_core.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Lumasift_Direct/App/AccessModel.h"
#include "Lumasift_Direct/App/AccessScreens.h"
#include "Lumasift_Direct/App/Application.h"
#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "platform/photos/LibraryDatabase.h"
#include "platform/photos/LibraryEditor.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/sqlite/Sqlite.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "tests/app_entry/AppEntryFixture.h"
#include "tests/app_screens/AppScreensFixture.h"
#include "tests/support/OpenDescriptors.h"

namespace lumasift {
namespace {

using Phase = CustomerPhotosAccessModel::Phase;
using testing::find;
using testing::shown;
using testing::waitFor;

// Every button of the access screen, by object name.
const std::vector<std::string> kButtons = {
    "customer-photos-allow",       "customer-photos-continue-limited", "customer-photos-settings",
    "customer-photos-check-again", "customer-photos-try-again",        "customer-photos-open-settings",
};

// Builds the access screen over a model from the base fixture, in the language given by the test
// parameter. A test picks a status or a library folder, clicks buttons by object name and reads
// back the texts and the visible buttons. The desktop is replaced by an opener that records each
// address and answers as the test has chosen.
class AccessScreensTest : public testing::AppScreensTest, public ::testing::WithParamInterface<ReviewLanguage> {
protected:
    // The expected text goes through the same translation lookup as the application's, so a
    // translation missing from it would not show up in these comparisons. A few Thai texts are
    // therefore also checked against literals or against the English.
    std::string local(std::string_view english) const { return ReviewLocalization::localized(english, GetParam(), {}); }
    // The model is started first, since the gate view is built over it. Whatever must shape the
    // start, such as failures_, has to be set before this call.
    screens::CustomerPhotosGateView& openGate(PhotosAccessStatus status) {
        startModel(status);
        return showGate();
    }
    // The gate over the library layer's authorizer of the library in `folder`, opened as at a start.
    screens::CustomerPhotosGateView& openGate(const std::filesystem::path& folder) {
        // Opening must also return for a folder that does not exist: the library test below starts
        // the gate over one and expects a screen that names it.
        startModel(std::make_shared<SystemPhotosAuthorizer>(photos::PhotoLibrary::open(folder)));
        return showGate();
    }
    // Shows the gate for the model as it stands. The returned view belongs to gate_ and lasts
    // until TearDown() or the next gate.
    screens::CustomerPhotosGateView& showGate() {
        screens::AccessScreenOptions options;
        options.language = GetParam();
        // The same in both runs: the language under test goes in through the option above.
        options.preferredLanguages = std::vector<std::string>{"en-US"};
        // Answers within the click, so a test can look for the help text straight afterwards.
        // handlerInstalled_ is read at that moment and can be switched between clicks.
        options.opener = [this](const QUrl& url, std::function<void(bool)> done) {
            opened_.push_back(url.toString().toStdString());
            done(handlerInstalled_);
        };
        gate_ = std::make_unique<screens::CustomerPhotosGateView>(model_, lifecycle_, options);
        gate_->resize(900, 660);
        gate_->show();
        return *gate_;
    }
    // The gate goes first because it was built over the model and the lifecycle that the base
    // fixture looks after. Tests call this between rows as well, and with no gate open the reset
    // does nothing.
    void TearDown() override {
        gate_.reset();
        testing::AppScreensTest::TearDown();
    }

    // Finds hidden buttons too, so a button's text can be read in a phase that does not show it. A
    // missing button gives an empty text, which fails the comparison instead of crashing.
    std::string buttonText(const char* name) {
        auto* button = find<QPushButton>(*gate_, name);
        return button ? button->text().toStdString() : std::string();
    }
    // The names come in the order of kButtons, so expected lists must keep that order: settings
    // before check-again, try-again before open-settings.
    std::vector<std::string> shownButtons() {
        std::vector<std::string> names;
        for (const std::string& name : kButtons) {
            if (shown(*gate_, name.c_str())) names.push_back(name);
        }
        return names;
    }

    std::unique_ptr<screens::CustomerPhotosGateView> gate_;
    // Each address the screen tried to open, whether or not a handler took it.
    std::vector<std::string> opened_;
    // What the opener reports back. False by default, which is the case where the screen has to
    // explain what to run.
    bool handlerInstalled_ = false;
};

// Goes through the phases that need the user first, then through the failures that name a file or
// folder, and last reads the texts of the buttons.
TEST_P(AccessScreensTest, EachPhaseShowsItsTextAndItsButtons) {
    struct Case {
        PhotosAccessStatus status;
        // Compositions to fail. It matters only for authorized, the one status here that composes
        // at the start: with 1 it ends in failed instead of a session.
        int failures;
        Phase phase;
        std::vector<std::string> buttons;
        std::string message;
    };
    const std::vector<Case> cases = {
        {PhotosAccessStatus::notDetermined,
         0,
         Phase::needsAccess,
         {"customer-photos-allow"},
         "Lumasift needs read access to your Photos library to find exact copies and similar moments. Nothing is "
         "uploaded or deleted."},
        {PhotosAccessStatus::limited,
         0,
         Phase::limitedNeedsConfirmation,
         {"customer-photos-continue-limited", "customer-photos-open-settings"},
         "Photos access is limited to selected photos. Only those photos will be scanned. You can allow full access "
         "in System Settings › Privacy & Security › Photos."},
        {PhotosAccessStatus::denied,
         0,
         Phase::denied,
         {"customer-photos-settings", "customer-photos-check-again"},
         "Photos access is off. Turn on Lumasift in System Settings › Privacy & Security › Photos, then try again."},
        {PhotosAccessStatus::restricted,
         0,
         Phase::restricted,
         {"customer-photos-settings", "customer-photos-check-again"},
         "Photos access is restricted on this Mac (for example by Screen Time or a device profile)."},
        {PhotosAccessStatus::authorized,
         1,
         Phase::failed,
         {"customer-photos-try-again", "customer-photos-open-settings"},
         "The Photos library could not be opened. Check access in System Settings and try again."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.phase));
        // Set before the gate opens, because the composition runs during the start.
        failures_ = c.failures;
        screens::CustomerPhotosGateView& gate = openGate(c.status);
        ASSERT_EQ(model_->phase(), c.phase);
        EXPECT_EQ(testing::text(gate, "customer-photos-access-status"), local(c.message));
        EXPECT_EQ(testing::text(gate, "customer-photos-title"), local("Photos Access"));
        EXPECT_EQ(shownButtons(), c.buttons);
        EXPECT_FALSE(shown(gate, "customer-photos-progress"));
        // The help belongs to a click on a settings button that found no handler, so it must be
        // absent on a fresh screen.
        EXPECT_FALSE(shown(gate, "customer-photos-settings-help"));
        EXPECT_EQ(gate.sessionView(), nullptr);
        // Ends this row's gate and model before the next row starts its own.
        TearDown();
    }
    // A data folder that cannot be made or written is named instead of sending the user to the Photos access.
    failures_ = 1;
    // Together with the failure set above, this gives the failed phase a cause the user can mend,
    // and the text names the folder in place of the general advice.
    unwritableFolder_ = "/data/Lumasift";
    {
        screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::authorized);
        ASSERT_EQ(model_->phase(), Phase::failed);
        // Both languages are written out here, so the place of the path within the Thai sentence
        // is checked against a literal and not against the lookup.
        EXPECT_EQ(testing::text(gate, "customer-photos-access-status"),
                  GetParam() == ReviewLanguage::thai
                      ? "Lumasift สร้างหรือเขียนโฟลเดอร์ข้อมูลของตัวเอง /data/Lumasift ไม่ได้ ทำให้โฟลเดอร์นี้เขียนได้ "
                        "แล้วลองอีกครั้ง"
                      : "Lumasift could not create or write its data folder /data/Lumasift. Make the folder "
                        "writable, then try again.");
        // The privacy settings cannot mend it: only the way out the text names is offered.
        EXPECT_EQ(shownButtons(), std::vector<std::string>{"customer-photos-try-again"});
        TearDown();
    }
    // Cleared so that the next failure is explained by the library record and not by this folder.
    unwritableFolder_.reset();
    // So is a library record that cannot be trusted, with the way out.
    failures_ = 1;
    // A record that does not fit the folder it lies in. This form carries one path, and the text
    // names that path alone.
    recordFailure_.emplace(LibraryDataFolderError::recordMismatch, "/data/Lumasift/PhotosLibrary-v1/photo-library-v1.json",
                           "recorded for another library");
    {
        screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::authorized);
        ASSERT_EQ(model_->phase(), Phase::failed);
        EXPECT_EQ(testing::text(gate, "customer-photos-access-status"),
                  GetParam() == ReviewLanguage::thai
                      ? "ไฟล์ระบุคลังรูปภาพของ Lumasift /data/Lumasift/PhotosLibrary-v1/photo-library-v1.json "
                        "ไม่ตรงกับโฟลเดอร์ของไฟล์นี้แล้ว จึงไม่ได้เปิดผลการตรวจและไม่มีการเปลี่ยนแปลงใด ๆ "
                        "ใส่ไฟล์เดิมที่เคยอยู่ตรงนั้นกลับคืน หรือย้ายไฟล์นี้ไปไว้ที่อื่น แล้วลองอีกครั้ง"
                      : "Lumasift's library record /data/Lumasift/PhotosLibrary-v1/photo-library-v1.json no longer "
                        "matches its folder, so no review was opened and nothing was changed. Put back the record "
                        "that was there, or move this one aside, then try again.");
        // As with the folder, opening the privacy settings would not help, so the retry stands
        // alone.
        EXPECT_EQ(shownButtons(), std::vector<std::string>{"customer-photos-try-again"});
        TearDown();
    }
    // Two records at odds: the one that disagrees is named, and named again as the one to move aside.
    failures_ = 1;
    // The form with two paths: the first is the record to move aside, the second the one it
    // disagrees with. The text needs the first path twice and the second once, so swapped
    // arguments would show.
    recordFailure_.emplace(LibraryDataFolderError::recordMismatch, "/data/Lumasift/Libraries/shared-folder-owner-v1.json",
                           "/data/Lumasift/PhotosLibrary-v1/photo-library-v1.json", "one was changed");
    {
        screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::authorized);
        ASSERT_EQ(model_->phase(), Phase::failed);
        EXPECT_EQ(testing::text(gate, "customer-photos-access-status"),
                  GetParam() == ReviewLanguage::thai
                      ? "ไฟล์ระบุคลังรูปภาพของ Lumasift /data/Lumasift/Libraries/shared-folder-owner-v1.json "
                        "ไม่ตรงกับ /data/Lumasift/PhotosLibrary-v1/photo-library-v1.json "
                        "จึงไม่ได้เปิดผลการตรวจและไม่มีการเปลี่ยนแปลงใด ๆ ใส่ไฟล์เดิมที่เคยอยู่ตรงนั้นกลับคืน หรือย้าย "
                        "/data/Lumasift/Libraries/shared-folder-owner-v1.json ไปไว้ที่อื่น แล้วลองอีกครั้ง"
                      : "Lumasift's library record /data/Lumasift/Libraries/shared-folder-owner-v1.json does not "
                        "agree with /data/Lumasift/PhotosLibrary-v1/photo-library-v1.json, so no review was opened "
                        "and nothing was changed. Put back the record that was there, or move "
                        "/data/Lumasift/Libraries/shared-folder-owner-v1.json aside, then try again.");
        EXPECT_EQ(shownButtons(), std::vector<std::string>{"customer-photos-try-again"});
        TearDown();
    }
    // No special cause is left for the gate opened below.
    recordFailure_.reset();

    // The texts of the buttons, in the screen's language.
    openGate(PhotosAccessStatus::denied);
    // The access screen keeps its buttons in every phase and changes only which are visible, so
    // one denied gate is enough to read the hidden ones too.
    EXPECT_EQ(buttonText("customer-photos-allow"), local("Allow Photos Access"));
    EXPECT_EQ(buttonText("customer-photos-continue-limited"), local("Continue with Selected Photos"));
    EXPECT_EQ(buttonText("customer-photos-settings"), local("Open System Settings"));
    EXPECT_EQ(buttonText("customer-photos-check-again"), local("Check Again"));
    EXPECT_EQ(buttonText("customer-photos-try-again"), local("Try Again"));
    // A literal, because the comparisons above would also pass if the lookup gave English back for
    // Thai.
    if (GetParam() == ReviewLanguage::thai) {
        EXPECT_EQ(buttonText("customer-photos-check-again"), "ตรวจอีกครั้ง");
    }
    auto* symbol = gate_->findChild<screens::SymbolView*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), "photo.stack");
    // The view's own lower bounds, which keep the window from being made too small for its
    // content.
    EXPECT_GE(gate_->accessView()->minimumWidth(), 560);
    EXPECT_GE(gate_->accessView()->minimumHeight(), 420);
}

// The texts of the part of the window that are not shown whole: a wrapping text shorter than its lines at
// its width, or any text reaching out of the window.
std::vector<std::string> cutTexts(QWidget& part, QWidget& window) {
    std::vector<std::string> cut;
    for (QLabel* label : part.findChildren<QLabel*>()) {
        // A hidden or empty label has nothing to cut. Visibility is asked relative to the window,
        // so a label inside a hidden parent is skipped as well.
        if (!label->isVisibleTo(&window) || label->text().isEmpty()) continue;
        // The label's position is relative to its parent, so it is mapped into the window's
        // coordinates before being compared with the window's rectangle.
        const QRect inWindow(label->mapTo(&window, QPoint(0, 0)), label->size());
        // A wrapping label adapts to its width and loses text in height: if its text needs 60
        // pixels at the present width and it is 40 high, lines are missing. A label that does not
        // wrap loses text in width, so that is held against its size hint.
        const bool shortened = label->wordWrap() ? label->height() < label->heightForWidth(label->width())
                                                 : label->width() < label->sizeHint().width();
        if (shortened || !window.rect().contains(inWindow)) cut.push_back(label->text().toStdString());
    }
    return cut;
}

TEST_P(AccessScreensTest, EveryTextIsShownWholeInTheSmallestWindow) {
    // Polls because the layout reaches its final sizes while events are processed. The list is
    // refilled in each try, so a failure prints the texts that were still cut at the end.
    const auto expectWhole = [&](QWidget& part) {
        std::vector<std::string> cut;
        EXPECT_TRUE(waitFor([&] { return (cut = cutTexts(part, *gate_)).empty(); })) << ::testing::PrintToString(cut);
    };
    // Each phase's text, the longest of them spanning several lines.
    const std::vector<std::pair<PhotosAccessStatus, int>> starts = {{PhotosAccessStatus::notDetermined, 0},
                                                                    {PhotosAccessStatus::limited, 0},
                                                                    {PhotosAccessStatus::denied, 0},
                                                                    {PhotosAccessStatus::restricted, 0},
                                                                    {PhotosAccessStatus::authorized, 1}};
    // The greatest number of lines seen over all the phases.
    int lines = 0;
    for (const auto& [status, failures] : starts) {
        SCOPED_TRACE(static_cast<int>(status));
        failures_ = failures;
        openGate(status);
        expectWhole(*gate_->accessView());
        auto* text = find<QLabel>(*gate_, "customer-photos-access-status");
        // Whole lines by integer division: a label 40 high with a line spacing of 17 counts as 2.
        lines = std::max(lines, text->height() / text->fontMetrics().lineSpacing());
        // Centred, at most 460 wide.
        EXPECT_LE(text->width(), 460);
        // One pixel of slack for the halves lost in integer division. A label 459 wide in a parent
        // 900 wide starts at 220, its middle comes out as 220 + 229 = 449, and the parent's is
        // 450.
        EXPECT_LE(std::abs(text->x() + text->width() / 2 - text->parentWidget()->width() / 2), 1);
        TearDown();
    }
    // At least one text must have wrapped, otherwise the check for missing lines would have had
    // nothing to measure.
    EXPECT_GE(lines, 2);
    // The help shown where no settings pane opens, below the text of a denied access.
    openGate(PhotosAccessStatus::denied);
    // handlerInstalled_ is still false, so the click brings up the help, which makes the content
    // taller.
    find<QPushButton>(*gate_, "customer-photos-settings")->click();
    ASSERT_TRUE(shown(*gate_, "customer-photos-settings-help"));
    expectWhole(*gate_->accessView());
    TearDown();

    // The banner of a limited session and its help.
    screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::limited);
    find<QPushButton>(gate, "customer-photos-continue-limited")->click();
    settle();
    // Brings the view up to the model's new phase now, without waiting for its own update.
    gate.refreshNow();
    ASSERT_NE(gate.sessionView(), nullptr);
    find<QPushButton>(gate, "customer-photos-banner-settings")->click();
    ASSERT_TRUE(shown(gate, "customer-photos-banner-settings-help"));
    // Only the banner is measured: the access screen has given way to the session view, whose
    // texts are not the subject here.
    expectWhole(*find(gate, "customer-photos-limited-banner"));
}

TEST_P(AccessScreensTest, AllowShowsOnlyProgressWhileAskingAndThenTheReviewWindow) {
    screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::notDetermined);
    // The click starts the request at once, so the phase is requesting before any event has been
    // processed.
    find<QPushButton>(gate, "customer-photos-allow")->click();
    EXPECT_EQ(model_->phase(), Phase::requesting);
    gate.refreshNow();
    // With no button left, a second request cannot be clicked while the first is unanswered.
    EXPECT_TRUE(shownButtons().empty());
    EXPECT_TRUE(shown(gate, "customer-photos-progress"));
    EXPECT_EQ(testing::text(gate, "customer-photos-access-status"), local("Waiting for Photos access…"));

    // Covers the answer, the composition and the restore of the review, which take several turns
    // of the event loop.
    ASSERT_TRUE(waitFor([&] { return gate.sessionView() != nullptr; }));
    EXPECT_EQ(authorizer_->requests, 1);
    EXPECT_FALSE(gate.accessView()->isVisible());
    EXPECT_TRUE(gate.sessionView()->isVisible());
    // With full access the banner is not merely hidden, it does not exist.
    EXPECT_EQ(gate.findChild<QWidget*>("customer-photos-limited-banner"), nullptr);
    // The review window registered its session with the quit handshake when it was shown.
    EXPECT_EQ(lifecycle_.session(), model_->session());
    ASSERT_NE(gate.sessionView()->review(), nullptr);
    EXPECT_EQ(gate.sessionView()->review()->context(), screens::ReviewContext::fixtures);
}

TEST_P(AccessScreensTest, LimitedAccessWaitsForContinueAndThenShowsTheBanner) {
    screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::notDetermined);
    // Set before the click, since the answer is taken when the request resumes.
    authorizer_->answer = PhotosAccessStatus::limited;
    find<QPushButton>(gate, "customer-photos-allow")->click();
    // This waits for the model only, so the view is refreshed by hand before its buttons are read.
    ASSERT_TRUE(waitFor([&] { return model_->phase() == Phase::limitedNeedsConfirmation; }));
    gate.refreshNow();
    EXPECT_EQ(shownButtons(),
              (std::vector<std::string>{"customer-photos-continue-limited", "customer-photos-open-settings"}));
    // The answer alone must not open a session: limited access given in the dialog still needs the
    // second step.
    EXPECT_EQ(gate.sessionView(), nullptr);

    find<QPushButton>(gate, "customer-photos-continue-limited")->click();
    settle();
    gate.refreshNow();
    ASSERT_NE(gate.sessionView(), nullptr);
    ASSERT_TRUE(shown(gate, "customer-photos-limited-banner"));
    EXPECT_EQ(testing::text(gate, "customer-photos-limited-text"),
              local("Only the photos you selected are available. Allow full access in System Settings › Privacy & "
                    "Security › Photos to scan the whole library."));
    EXPECT_EQ(buttonText("customer-photos-banner-settings"), local("Open System Settings"));
    auto* banner = find(gate, "customer-photos-limited-banner");
    // Searched within the banner, because the access screen has a symbol of its own that a search
    // from the gate could find first.
    auto* symbol = banner->findChild<screens::SymbolView*>();
    ASSERT_NE(symbol, nullptr);
    EXPECT_EQ(symbol->symbol(), "photo.on.rectangle");

    // The banner's button opens the settings too; without a handler it says what to run.
    find<QPushButton>(gate, "customer-photos-banner-settings")->click();
    // The banner opens the same address as the settings button of the access screen.
    EXPECT_EQ(opened_, std::vector<std::string>{screens::PhotosPrivacySettings::kURL});
    EXPECT_TRUE(shown(gate, "customer-photos-banner-settings-help"));
    EXPECT_EQ(testing::text(gate, "customer-photos-banner-settings-help"), local(screens::privacySettingsHelp()));
}

TEST_P(AccessScreensTest, OpenSettingsUsesTheDesktopHandlerOrSaysWhatToRun) {
    screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::denied);
    // First the case with a handler: the address is handed over and no help appears.
    handlerInstalled_ = true;
    find<QPushButton>(gate, "customer-photos-settings")->click();
    EXPECT_EQ(opened_, std::vector<std::string>{"lumasift-settings:privacy/photos"});
    EXPECT_FALSE(shown(gate, "customer-photos-settings-help"));

    handlerInstalled_ = false;
    // The same button again after the handler has gone. The answer is asked for on each click, not
    // remembered from the first.
    find<QPushButton>(gate, "customer-photos-settings")->click();
    // Attempts are counted, so the refused one is there too.
    EXPECT_EQ(opened_.size(), 2u);
    ASSERT_TRUE(shown(gate, "customer-photos-settings-help"));
    const std::string help = testing::text(gate, "customer-photos-settings-help");
    EXPECT_EQ(help, local(screens::privacySettingsHelp()));
    // The command names the tool where this build made it and the library this process reads.
    const std::string command = screens::privacySettingsCommand(screens::libraryToolPath(), photos::defaultLibraryPath());
    // On a line of its own and unquoted, so that the selected line pastes into a shell as it stands.
    EXPECT_TRUE(help.ends_with(":\n" + command)) << help;
    // An absolute path keeps the pasted command working from any folder.
    EXPECT_TRUE(screens::libraryToolPath().is_absolute());
    // The Thai help must differ from the English source, which the comparison through the lookup
    // could not prove.
    if (GetParam() == ReviewLanguage::thai) {
        EXPECT_NE(help, screens::privacySettingsHelp());
    }
}

// The command is pasted into a shell as it stands: each path is one word, however it is spelled.
TEST(PrivacySettingsCommand, EachPathIsOneShellWord) {
    // The two paths as given and the whole command expected from them.
    struct Case {
        const char* tool;
        const char* library;
        const char* command;
    };
    // Plain paths stay as they are, and a space brings single quotes around the path. Inside those
    // the dollar sign, the backslash and the backquotes are ordinary characters. The apostrophe in
    // Ann's cannot stand there, so the quote is closed, an escaped apostrophe is added and the
    // quote is opened again. Doubled backslashes are C++ spelling for one. The last row shows that
    // relative paths are kept relative.
    const Case cases[] = {
        {"/b/platform/photos_tool/lumasift-library", "/home/a/Pictures/lib",
         "/b/platform/photos_tool/lumasift-library --library /home/a/Pictures/lib authorize authorized"},
        {"/b/lumasift-library", "/home/a/Pictures/Lumasift Photos Library",
         "/b/lumasift-library --library '/home/a/Pictures/Lumasift Photos Library' authorize authorized"},
        {"/my build/lumasift-library", "/home/a/Ann's $HOME \\ `x`",
         "'/my build/lumasift-library' --library '/home/a/Ann'\\''s $HOME \\ `x`' authorize authorized"},
        {"lumasift-library", "rel/lib", "lumasift-library --library rel/lib authorize authorized"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.library);
        EXPECT_EQ(screens::privacySettingsCommand(c.tool, c.library), c.command);
    }
}

TEST_P(AccessScreensTest, ReturningToTheApplicationReChecksAccess) {
    screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::denied);
    // Access turned on in the settings while the application was in the background.
    authorizer_->current = PhotosAccessStatus::authorized;
    // Leaving the application must not read the status: it is already authorized here, yet the
    // phase stays denied until the return.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(model_->phase(), Phase::denied);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    settle();
    EXPECT_EQ(model_->phase(), Phase::ready);
    ASSERT_TRUE(waitFor([&] { return gate.sessionView() != nullptr; }));
    // Coming back reads the status and does not ask the library for access.
    EXPECT_EQ(authorizer_->requests, 0);
}

TEST_P(AccessScreensTest, CheckAgainAndTryAgainReadTheStatusAgain) {
    screens::CustomerPhotosGateView& gate = openGate(PhotosAccessStatus::restricted);
    // Any new status is followed, not only a grant: from restricted the screen moves to the one
    // with the allow button.
    authorizer_->current = PhotosAccessStatus::notDetermined;
    find<QPushButton>(gate, "customer-photos-check-again")->click();
    gate.refreshNow();
    EXPECT_EQ(shownButtons(), std::vector<std::string>{"customer-photos-allow"});
    TearDown();

    // One failure, used up by the start, so the click on Try Again composes successfully.
    failures_ = 1;
    screens::CustomerPhotosGateView& failed = openGate(PhotosAccessStatus::authorized);
    ASSERT_EQ(model_->phase(), Phase::failed);
    find<QPushButton>(failed, "customer-photos-try-again")->click();
    settle();
    failed.refreshNow();
    EXPECT_NE(failed.sessionView(), nullptr);
}

// A library that is gone, cannot be read, or can be read but not written is named with its folder (and the
// files of its database that cannot be written) instead of asking for access the library cannot give, whether
// it is found so at start, on a return to the application or while access is asked; following the way out and
// opening Lumasift again opens the session. The database is made unreadable by putting something else in its
// place, and the folder or a file read-only by the library layer's injected refusal (the tests run as root, so
// file modes would not do).
TEST_P(AccessScreensTest, AMissingUnreadableOrUnwritableLibraryIsNamedAndItsWayOutOpensTheSession) {
    namespace fs = std::filesystem;
    using photos::AuthorizationStatus;
    const fs::path library = folder_.path() / "Photos Library";
    // Taken from the library layer, so the test damages the very file that layer opens.
    const fs::path database = photos::db::databasePath(library);
    // Outside the library folder, so the database survives whatever is done to that folder and can
    // also serve as the target of a link.
    const fs::path aside = folder_.path() / "database-aside";
    auto make = [&](AuthorizationStatus status) { photos::LibraryEditor::create(library).setAuthorization(status); };
    auto putAside = [&] { fs::rename(database, aside); };
    // The place may hold a file, a folder or a link by now, and remove_all clears each of them. It
    // removes a link itself and not what the link leads to, so the database set aside is
    // untouched.
    auto putBack = [&] {
        fs::remove_all(database);
        fs::rename(aside, database);
    };
    // The texts are kept in English with the path filled in, and go through local() when they are
    // compared.
    const std::string missing = "No photo library was found at " + library.string() +
                                ". Make it with the library tool or point LUMASIFT_PHOTO_LIBRARY at your library, then "
                                "open Lumasift again.";
    // For a database that cannot be opened as a file at all, as when a folder stands in its place.
    const std::string unreadable = "The photo library at " + library.string() +
                                   " cannot be read by this account. Make it readable, then open Lumasift again.";
    const std::string unwritable = "The photo library at " + library.string() +
                                   " can be read but not written by this account, and Lumasift must write in that "
                                   "folder to open the library and to add review albums. Make the folder writable "
                                   "for this account, then open Lumasift again.";
    const std::string databaseLink = "The database file of the photo library at " + library.string() +
                                     " is a symbolic link, and Lumasift reads a library's database only from its own "
                                     "file. Put the file the link leads to in the link's place, then open Lumasift "
                                     "again.";
    // For a file that opens but is not a library's database. It differs from the unreadable text
    // because the cure is another file, not other permissions.
    const std::string notALibrary = "The database file of the photo library at " + library.string() +
                                    " can be read, but it holds no photo library or is damaged. Put the library's own "
                                    "database file back in its place, or point LUMASIFT_PHOTO_LIBRARY at your "
                                    "library, then open Lumasift again.";
    const std::string linkLoop = "The photo library's path " + library.string() +
                                 " leads through symbolic links that loop, so no folder stands at its end. Point the "
                                 "link at your library's folder, or point LUMASIFT_PHOTO_LIBRARY at your library, "
                                 "then open Lumasift again.";
    // Where the library is moved when its usual path becomes a link.
    const fs::path real = folder_.path() / "Real Library";
    // The shared-memory file SQLite keeps beside a database in write-ahead mode.
    const fs::path shm = database.string() + "-shm";
    // Here the folder is writable and one file is not, so the text ends with that file's path. A
    // refusal on the whole folder has its own text above.
    auto unwritableFile = [&](const fs::path& file) {
        return "The photo library at " + library.string() +
               " can be read but not written by this account, and Lumasift must write its database to add review "
               "albums. Make these writable for this account, then open Lumasift again: " +
               file.string() + ".";
    };
    // A read-only folder, mount or file, which does not refuse root: injected under the library's database.
    struct Lift {
        // Lifts the refusal even when a failed assertion leaves the test early, since it would
        // otherwise stay in force for later tests.
        ~Lift() { photos::db::setWriteRefusalForTesting({}, std::nullopt); }
    } lift;
    // Gives back an action instead of refusing at once: the table is built before any row runs,
    // and the refusal must begin only in its own row. Path and error are captured by value because
    // they are parameters of a call that has long returned by then.
    auto refuseWrites = [](const fs::path& path, int error) {
        return [path, error] { photos::db::setWriteRefusalForTesting(path, error); };
    };
    auto allowWrites = [] { photos::db::setWriteRefusalForTesting({}, std::nullopt); };
    // The moment the damage is noticed, which also decides whether it is done before or after the
    // gate opens.
    enum class Seen { atStart, onCheckAgain, onAllow };
    // A row prepares the library, damages it, checks what the screen says and then follows the
    // advice to a working session.
    struct Case {
        const char* name;
        std::function<void()> before;  // the library as it is at start
        std::function<void()> damage;  // what happens to it (at start: before the gate opens)
        Seen seen;
        Phase phase;
        std::string message;
        std::function<void()> wayOut;
        bool asks;  // the library made again asks for access before the session opens
    };
    // The starting status follows from where the damage is seen. Rows seen on Check Again begin as
    // denied, because that button is shown then, so their way out must also grant access. Rows
    // seen at the start are mostly authorized already and need only the repair. The row seen on
    // Allow begins undecided, which is what shows the allow button.
    const std::vector<Case> cases = {
        {"never made", [] {}, [] {}, Seen::atStart, Phase::libraryMissing, missing,
         [&] { make(AuthorizationStatus::notDetermined); }, true},
        {"deleted while access is asked", [&] { make(AuthorizationStatus::notDetermined); },
         [&] { fs::remove_all(library); }, Seen::onAllow, Phase::libraryMissing, missing,
         [&] { make(AuthorizationStatus::notDetermined); }, true},
        {"deleted, seen on Check Again", [&] { make(AuthorizationStatus::denied); }, [&] { fs::remove_all(library); },
         Seen::onCheckAgain, Phase::libraryMissing, missing, [&] { make(AuthorizationStatus::authorized); }, false},
        {"a file that is no database", [&] { make(AuthorizationStatus::authorized); },
         [&] {
             putAside();
             // The stream is a temporary and closes at the end of the statement, so the text is in
             // the file before the gate opens it.
             std::ofstream(database) << "not a photo library";
         },
         Seen::atStart, Phase::libraryUnreadable, notALibrary, putBack, false},
        {"a database without a library's tables, seen on Check Again", [&] { make(AuthorizationStatus::denied); },
         [&] {
             putAside();
             // A valid SQLite database without the library's tables: being a database is not
             // enough, and the message is the same as for plain text.
             sqlite::Database(database).exec("CREATE TABLE notes(text TEXT)");
         },
         Seen::onCheckAgain, Phase::libraryUnreadable, notALibrary,
         [&] {
             // The real database must be back before the editor opens the library, or the status
             // would have nowhere to go.
             putBack();
             photos::LibraryEditor::open(library).setAuthorization(AuthorizationStatus::authorized);
         },
         false},
        {"a folder in its place, seen on Check Again", [&] { make(AuthorizationStatus::denied); },
         [&] {
             putAside();
             // A folder cannot be opened as a database file, so this counts as unreadable and not
             // as a damaged library.
             fs::create_directory(database);
         },
         Seen::onCheckAgain, Phase::libraryUnreadable, unreadable,
         [&] {
             putBack();
             photos::LibraryEditor::open(library).setAuthorization(AuthorizationStatus::authorized);
         },
         false},
        // The library's path a link to itself: the link stands, no folder does.
        {"its path a link that loops", [&] { make(AuthorizationStatus::authorized); },
         [&] {
             // The real library is moved away first, which frees its path for the link that points
             // to itself.
             fs::rename(library, real);
             fs::create_symlink(library, library);
         },
         Seen::atStart, Phase::libraryMissing, linkLoop,
         [&] {
             // Removes the link itself. The new one leads to the moved library, so the row also
             // shows that a library folder reached through a working link does open.
             fs::remove(library);
             fs::create_symlink(real, library);
         },
         false},
        {"its database file a link to the file moved elsewhere", [&] { make(AuthorizationStatus::authorized); },
         [&] {
             putAside();
             // The link leads to an intact database and is refused all the same: unlike the
             // folder, the database file may not be a link.
             fs::create_symlink(aside, database);
         },
         Seen::atStart, Phase::libraryUnreadable, databaseLink, putBack, false},
        {"on a read-only mount", [&] { make(AuthorizationStatus::authorized); }, refuseWrites(library, EROFS),
         Seen::atStart, Phase::libraryUnwritable, unwritable, allowWrites, false},
        {"its folder made read-only, seen on Check Again", [&] { make(AuthorizationStatus::denied); },
         refuseWrites(library, EACCES), Seen::onCheckAgain, Phase::libraryUnwritable, unwritable,
         [&] {
             // The refusal is lifted first, because storing the new status writes to the library.
             allowWrites();
             photos::LibraryEditor::open(library).setAuthorization(AuthorizationStatus::authorized);
         },
         false},
        {"its database file made read-only", [&] { make(AuthorizationStatus::authorized); },
         refuseWrites(database, EACCES), Seen::atStart, Phase::libraryUnwritable, unwritableFile(database), allowWrites,
         false},
        {"its database's shared index made read-only, seen on Check Again", [&] { make(AuthorizationStatus::denied); },
         refuseWrites(shm, EPERM), Seen::onCheckAgain, Phase::libraryUnwritable, unwritableFile(shm),
         [&] {
             allowWrites();
             photos::LibraryEditor::open(library).setAuthorization(AuthorizationStatus::authorized);
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The row before may leave its library to be let go of on one of the library's own threads, whose last
        // connection deletes the database's log as it closes: the folder is removed once nothing is open in it.
        ASSERT_TRUE(waitFor([&] { return !testing::descriptorIn(library); }));
        // Each of the three places may hold something from the row before, or nothing, which
        // remove_all accepts. Where the library path is a link only the link goes, so the real
        // folder is removed on its own.
        fs::remove_all(library);
        fs::remove_all(aside);
        fs::remove_all(real);
        c.before();
        // Damage seen at the start has to be in place before the library is opened. The other rows
        // open a working library first.
        if (c.seen == Seen::atStart) c.damage();
        screens::CustomerPhotosGateView& gate = openGate(library);
        if (c.seen == Seen::onCheckAgain) {
            c.damage();
            // The screen was built over the undamaged library, so the click has to notice what has
            // changed since.
            find<QPushButton>(gate, "customer-photos-check-again")->click();
        } else if (c.seen == Seen::onAllow) {
            // The allow button is already on the screen when the library disappears, so the
            // request meets a library that has gone.
            c.damage();
            find<QPushButton>(gate, "customer-photos-allow")->click();
        }
        // Waits out both passing phases, so the phase compared below is the one the gate comes to
        // rest in.
        ASSERT_TRUE(waitFor([&] { return model_->phase() != Phase::requesting && model_->phase() != Phase::preparing; }));
        EXPECT_EQ(model_->phase(), c.phase);
        gate.refreshNow();
        EXPECT_EQ(testing::text(gate, "customer-photos-access-status"), local(c.message));
        EXPECT_TRUE(shownButtons().empty()) << "neither access nor a retry can bring the library back";
        EXPECT_EQ(gate.sessionView(), nullptr);
        // Not only is no session shown, none was composed behind the screen.
        EXPECT_TRUE(sessions_.empty());
        // The gate and its model go before the repair, matching the advice to open the application
        // again.
        TearDown();

        c.wayOut();
        // A fresh gate over the same folder stands for the next launch.
        screens::CustomerPhotosGateView& reopened = openGate(library);
        // A library made anew as undecided has lost any earlier grant, so access is asked before
        // the session can open.
        if (c.asks) {
            ASSERT_EQ(model_->phase(), Phase::needsAccess);
            find<QPushButton>(reopened, "customer-photos-allow")->click();
        }
        ASSERT_TRUE(waitFor([&] { return reopened.sessionView() != nullptr; }));
        EXPECT_EQ(model_->phase(), Phase::ready);
        TearDown();
    }
}

// Runs each parameterized test once per language.
INSTANTIATE_TEST_SUITE_P(Languages, AccessScreensTest, ::testing::Values(ReviewLanguage::english, ReviewLanguage::thai),
                         [](const ::testing::TestParamInfo<ReviewLanguage>& info) {
                             // The language's name becomes the end of the test's name, so a
                             // failure shows which language it belongs to.
                             return std::string(reviewLanguageName(info.param));
                         });

}  // namespace
}  // namespace lumasift
