/*
 * Checks how titles and keywords get from an outside runner process into a photo's metadata, both
 * by calling the reader directly and by opening a selection on a library source. The tests fill a
 * library through its editor, point the reader at a runner file and compare the values it returns,
 * keyed by asset id, or the text of its failure. With a source, openSelection has to come before a
 * snapshot, because the runner runs while the selection opens and later snapshots merge the answer
 * kept from then. Fault knobs make the test runner misbehave, and a manual clock stands in for
 * real time where a time-out is tested.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "Lumasift_Direct/Library/DirectPhotosScripting.h"
#include "Lumasift_Direct/Library/PhotoKitLibrarySource.h"
#include "platform/concurrency/Clock.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/SavedReview/PreviewScanClient.h"
#include "tests/library_read/LibraryFixture.h"

namespace lumasift {
namespace {

using namespace std::chrono_literals;

// Adds to the library fixture a reader pointed at the test's own runner, a source wired to that
// reader, and a way to inject faults into it.
class ScriptingTest : public testsupport::LibraryTest {
protected:
    // Leaves the library to read unset. Callers that go through a source fill it in with the
    // folder the source hands them; direct calls leave it to the reader's default. The short grace
    // keeps tests that stop a stuck runner from waiting long.
    DirectPhotosScripting::ReadOptions helper() const {
        DirectPhotosScripting::ReadOptions options;
        options.runner = testsupport::photosScriptHelper();
        options.killGrace = 200ms;
        return options;
    }
    // A source over the fixture's library that reads titles and keywords through the helper, as the
    // application's does.
    PhotoKitLibrarySource::Options scriptedSource() const {
        // The lambda below captures this, so a source built from these options must not outlive
        // the fixture.
        PhotoKitLibrarySource::Options options;
        options.library = library;
        options.scripted = [this](const std::filesystem::path& folder, concurrency::CancellationToken token) {
            DirectPhotosScripting::ReadOptions read = helper();
            read.library = folder;
            // The first argument is the time-out in seconds, as the message checked in the
            // time-out test shows.
            return DirectPhotosScripting::read(30, std::move(token), read);
        };
        return options;
    }
    // Starts from default knobs on each call instead of changing the set in force, so a fault from
    // an earlier call does not carry over. A function that changes nothing therefore clears the
    // faults, which some tests use to let the next read succeed.
    void setKnobs(const std::function<void(photos::FaultKnobs&)>& change) {
        photos::FaultKnobs knobs;
        change(knobs);
        editor->setFaultKnobs(knobs);
    }
};

TEST_F(ScriptingTest, ScriptTextIsTheFixedProgram) {
    // These numbers pin the program text and its arguments, so a deliberate change to the script
    // has to be made here too.
    EXPECT_EQ(DirectPhotosScripting::script.size(), 161u);
    EXPECT_EQ(DirectPhotosScripting::arguments().size(), 4u);
    EXPECT_EQ(DirectPhotosScripting::arguments()[1], "JavaScript");
}

TEST_F(ScriptingTest, TitlesAndKeywordsMergeIntoTheSnapshot) {
    const auto titled = addPhoto("a", 1.0);
    const auto plain = addPhoto("b", 2.0);
    editor->setTitle(titled, std::string("Sunset"));
    editor->setKeywords(titled, {"beach"});

    const auto metadata = DirectPhotosScripting::read(30, {}, helper());
    ASSERT_TRUE(metadata);
    // Two, not one: the photo without a title or keywords is reported as well, which is what later
    // makes its empty title a known one.
    EXPECT_EQ(metadata->values.size(), 2u);

    PhotoKitLibrarySource source(scriptedSource());
    // Runs the reader and keeps its answer. Without this call the snapshots below would have no
    // titles to merge.
    source.openSelection({});
    // The 64 is the largest original accepted, in bytes; the photo's content here is the single
    // byte "a".
    const auto snapshot = source.snapshot({titled, "images", false, false, false, false}, cache, 64, {});
    EXPECT_EQ(snapshot.metadata.title, "Sunset");
    EXPECT_EQ(snapshot.metadata.keywords, std::vector<std::string>{"beach"});
    const auto& known = snapshot.metadata.knownFields;
    EXPECT_NE(std::find(known.begin(), known.end(), "title"), known.end());
    // An item without a name has a known empty title.
    EXPECT_EQ(source.snapshot({plain, "images", false, false, false, false}, cache, 64, {}).metadata.title, "");
}

// Where the library offers keywords too, the reader's list (taken when the selection opened) stands in the
// library's place among the known fields, and the library's own list is left unread; an asset the reader
// did not report still gets the library's.
TEST_F(ScriptingTest, WhereTheLibraryOffersKeywordsTheReadersListTakesItsPlace) {
    // With this on, both the library and the reader could supply keywords, so the test can tell
    // which of them did.
    editor->setKeywordsAvailable(true);
    const auto reported = addPhoto("a", 1.0, "public.jpeg", [](photos::NewAsset& a) { a.keywords = {"beach", "sea"}; });
    editor->setTitle(reported, std::string("Sunset"));
    const LibraryAssetDescriptor descriptor{reported, "images", false, false, false, false};

    // The baseline is a source with no reader at all. Its known fields show where the library puts
    // keywords in the list.
    PhotoKitLibrarySource::Options plainOptions;
    plainOptions.library = library;
    plainOptions.scripted = std::nullopt;
    PhotoKitLibrarySource plain(plainOptions);
    plain.openSelection({});
    const auto fromLibrary = plain.snapshot(descriptor, cache, 64, {}).metadata;
    ASSERT_EQ(fromLibrary.keywords, (std::vector<std::string>{"beach", "sea"}));
    auto expectedKnown = fromLibrary.knownFields;
    // The lists are compared in order further down, so this expects keywords to keep the position
    // the library gives them and the title to be added at the end.
    expectedKnown.emplace_back("title");

    PhotoKitLibrarySource source(scriptedSource());
    source.openSelection({});
    // Tells the two origins apart: had the snapshot asked the library, it would show this new text
    // in place of beach and sea.
    editor->setKeywords(reported, {"changed after the reader ran"});
    const auto read = source.snapshot(descriptor, cache, 64, {}).metadata;
    EXPECT_EQ(read.keywords, (std::vector<std::string>{"beach", "sea"}));
    EXPECT_EQ(read.title, "Sunset");
    EXPECT_EQ(read.knownFields, expectedKnown);

    // Added after the selection opened, so the kept answer has no entry for it. Its keywords come
    // from the library, and its title stays unknown instead of counting as known and empty.
    const auto later = addPhoto("b", 2.0, "public.jpeg", [](photos::NewAsset& a) { a.keywords = {"new"}; });
    const auto unreported = source.snapshot({later, "images", false, false, false, false}, cache, 64, {}).metadata;
    EXPECT_EQ(unreported.keywords, std::vector<std::string>{"new"});
    EXPECT_TRUE(unreported.knows("keywords"));
    EXPECT_FALSE(unreported.knows("title"));
}

// The scan's titles and keywords are those of the library it reads, whatever library the environment names: with
// the environment naming another library, and with it naming none that stands.
TEST_F(ScriptingTest, TheDefaultReaderReadsTheLibraryTheScanReads) {
    const auto titled = addPhoto("a", 1.0);
    editor->setTitle(titled, std::string("Sunset"));
    const std::filesystem::path other = dir.path() / "Other";
    {
        // A second library with no photos, given access so that a mistaken read of it would show
        // up as a wrong answer. The block destroys its editor before the reads start.
        auto otherEditor = photos::LibraryEditor::create(other);
        otherEditor.setAuthorization(photos::AuthorizationStatus::authorized);
    }
    // Puts the environment back even when a failed ASSERT leaves the test early. The variables
    // belong to the whole process, so they would otherwise reach the tests that run after this
    // one.
    struct Restore {
        const std::filesystem::path& folder;
        ~Restore() {
            ::unsetenv("LUMASIFT_PHOTOS_SCRIPT_RUNNER");
            ::setenv("LUMASIFT_PHOTO_LIBRARY", folder.c_str(), 1);
        }
    } restore{folder};
    ::setenv("LUMASIFT_PHOTOS_SCRIPT_RUNNER", testsupport::photosScriptHelper().c_str(), 1);
    // The first folder holds a real but empty library, the second is never created.
    for (const std::filesystem::path& named : {other, dir.path() / "Nowhere"}) {
        SCOPED_TRACE(named);
        ::setenv("LUMASIFT_PHOTO_LIBRARY", named.c_str(), 1);
        PhotoKitLibrarySource::Options options;
        options.library = library;  // options.scripted: the default reader
        PhotoKitLibrarySource source(options);
        source.openSelection({});
        const auto metadata = source.scriptMetadata();
        ASSERT_TRUE(metadata);
        // One entry can only stand for the photo added above, since the other library is empty.
        ASSERT_EQ(metadata->values.size(), 1u);
        EXPECT_EQ(metadata->values.at(titled).title, "Sunset");
    }
}

TEST_F(ScriptingTest, TheApplicationFindsTheRunnerTheBuildPlacedInItsBundle) {
    // The application runs as <bundle>/Contents/MacOS/<program>, and its runner is the file beside it.
    const auto application = testsupport::builtBundle() / "Contents" / "MacOS" / "Lumasift";
    const auto runner = DirectPhotosScripting::runnerBeside(application);
    EXPECT_EQ(runner, testsupport::builtBundle() / "Contents/MacOS/photos-script");
    ::unsetenv("LUMASIFT_PHOTOS_SCRIPT_RUNNER");
    // Without the variable the runner is looked for beside the running program, which here is the
    // test binary. On Linux /proc/self/exe is a link to that binary.
    EXPECT_EQ(DirectPhotosScripting::runnerPath(),
              DirectPhotosScripting::runnerBeside(std::filesystem::read_symlink("/proc/self/exe")));

    const auto titled = addPhoto("a", 1.0);
    editor->setTitle(titled, std::string("Sunset"));
    auto options = helper();
    // Runs the file from the bundle for real, so the test shows that it works and not merely that
    // its path is right.
    options.runner = runner;
    const auto metadata = DirectPhotosScripting::read(30, {}, options);
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->values.at(titled).title, "Sunset");
}

TEST_F(ScriptingTest, ATitleThatIsNotUtf8CostsNoOtherItemItsMetadata) {
    // Titles are stored as given; the invalid byte reads as U+FFFD (EF BF BD) and the rest arrives.
    const auto broken = addPhoto("a", 1.0);
    const auto fine = addPhoto("b", 2.0);
    // The byte FF cannot occur in UTF-8. The escape ends before the exclamation mark, which is not
    // a hex digit, so exactly one bad byte stands between "caf" and "!".
    editor->setTitle(broken, std::string("caf\xff!"));
    editor->setKeywords(broken, {"beach"});
    editor->setTitle(fine, std::string("Sunset"));
    // Valid text of more than one byte per letter has to come through unchanged beside the broken
    // title.
    editor->setKeywords(fine, {"sea", "\xc3\xa9t\xc3\xa9"});
    const auto metadata = DirectPhotosScripting::read(30, {}, helper());
    ASSERT_TRUE(metadata);
    EXPECT_EQ(metadata->values.at(broken).title, "caf\xef\xbf\xbd!");
    EXPECT_EQ(metadata->values.at(broken).keywords, std::vector<std::string>{"beach"});
    EXPECT_EQ(metadata->values.at(fine).title, "Sunset");
    EXPECT_EQ(metadata->values.at(fine).keywords, (std::vector<std::string>{"sea", "\xc3\xa9t\xc3\xa9"}));
}

// A read that fails is named, never taken for a library without titles or keywords: the scan stops at the
// selection with a notice naming the library, why the read failed and a way on that works: a reader that
// could not start is named with what is wrong with its file, one that ended with a status with what it said.
TEST_F(ScriptingTest, AReadThatFailsIsNamedAndTheScanStopsSayingSo) {
    const auto id = addPhoto("a", 1.0);
    addPhoto("b", 2.0);
    editor->setTitle(id, std::string("Sunset"));
    // A notice has three parts joined by line breaks: this headline, the reason taken from the
    // failed read, and a way out that depends on the kind of failure.
    const std::string headline = "The titles and keywords of the photo library at " + folder.string() +
                                 " could not be read, so this scan stopped without a result: its photos would have "
                                 "been compared without them.";
    // Goes with an answer that arrived but could not be used, where the library is the thing to
    // look at.
    const std::string listWayOut =
        "Check that the library opens with the library tool's list command, mend what it "
        "names, then scan again. No photo was changed.";
    // Goes with a reader that ended with a status and left words to act on.
    const std::string saidWayOut = "Mend what the reader said, then scan again. No photo was changed.";
    // Goes with a reader that could not start, and also with one that ended with a status but said
    // nothing: with no words to follow, the file itself is to be replaced.
    const auto restoreWayOut = [](const std::filesystem::path& runner) {
        return "Put Lumasift's titles and keywords reader back at " + runner.string() +
               " as a file this account may run (installing Lumasift again does so), then scan again. No photo was "
               "changed.";
    };
    const std::string answerRefused = "The titles and keywords reader's answer is not a list of the library's photos.";
    const auto helperPath = testsupport::photosScriptHelper();
    const auto missing = dir.path() / "no-such-runner";
    const auto notExecutable = dir.path() / "not-executable-runner";
    const auto silent = dir.path() / "silent-runner";
    const auto wordy = dir.path() / "wordy-runner";
    const auto writeFile = [](const std::filesystem::path& path, const std::string& text, std::filesystem::perms mode) {
        // The stream is a temporary, so the file is closed at the end of this statement. Linux
        // refuses to execute a file that is still open for writing.
        std::ofstream(path) << text;
        std::filesystem::permissions(path, mode);
    };
    const auto ownerAll = std::filesystem::perms::owner_all;
    // Longer than the 300 bytes that are kept, so the cut falls inside this word.
    const std::string longWord(400, 'x');
    // One way for a read to go wrong, or one that must not. The loop applies the knobs, lays out
    // the file, reads directly, reads through a source and then follows the way out.
    struct Case {
        const char* name;
        std::function<void(photos::FaultKnobs&)> knobs;
        std::function<void()> arrange;        // lays out the runner's file
        std::filesystem::path runner;         // empty: the helper
        std::string line;                     // none: the read succeeds
        std::string wayOut;
        std::function<void()> followWayOut;  // does what the way out says; none: nothing to follow here
    };
    // The rows share one library, and their order does not carry faults along, because the loop
    // sets fresh knobs for each row.
    const Case cases[] = {
        {"no runner", [](photos::FaultKnobs&) {}, [] {}, missing,
         "The titles and keywords reader " + missing.string() + " could not be started: there is no file there.",
         restoreWayOut(missing), [&] { std::filesystem::copy_file(helperPath, missing); }},
        {"a runner this account may not run", [](photos::FaultKnobs&) {},
         [&] { writeFile(notExecutable, "#!/bin/sh\nexit 0\n", std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_write); },
         notExecutable,
         "The titles and keywords reader " + notExecutable.string() +
             " could not be started: this account may not run that file.",
         restoreWayOut(notExecutable),
         [&] {
             // The file that cannot be run is already there, so a plain copy would fail without
             // the overwrite option.
             std::filesystem::copy_file(helperPath, notExecutable, std::filesystem::copy_options::overwrite_existing);
             // Set outright, so that the result can be run whatever the copy does with the mode of
             // a file that was already there.
             std::filesystem::permissions(notExecutable, ownerAll);
         }},
        {"non-zero exit", [](photos::FaultKnobs& k) { k.scriptExitCode = 3; }, [] {}, {},
         "The titles and keywords reader " + helperPath.string() +
             " ended with status 3.\nThe reader said: photos-script: script error (injected)",
         saidWayOut, [&] { setKnobs([](photos::FaultKnobs&) {}); }},
        {"non-zero exit without a word", [](photos::FaultKnobs&) {},
         [&] { writeFile(silent, "#!/bin/sh\nexit 4\n", ownerAll); }, silent,
         "The titles and keywords reader " + silent.string() + " ended with status 4.", restoreWayOut(silent),
         [&] { std::filesystem::copy_file(helperPath, silent, std::filesystem::copy_options::overwrite_existing); }},
        // The last line with words on it, control characters as blanks, cut after 300 bytes.
        {"non-zero exit with a long last line", [](photos::FaultKnobs&) {},
         [&] {
             // The doubled backslashes leave \t and \n for the shell's printf to turn into a tab
             // and line ends. The output then closes with an empty line and a line of blanks, both
             // passed over in the search for the last line with words. The tab becomes a blank, so
             // "tab here " takes 9 bytes and 300 - 9 = 291 of the 400 letters remain before the
             // ellipsis.
             writeFile(wordy, "#!/bin/sh\necho first >&2\nprintf 'tab\\there " + longWord + "\\n\\n  \\n' >&2\nexit 5\n",
                       ownerAll);
         },
         wordy,
         "The titles and keywords reader " + wordy.string() + " ended with status 5.\nThe reader said: tab here " +
             longWord.substr(0, 300 - 9) + "\u2026",
         saidWayOut, {}},
        {"malformed JSON", [](photos::FaultKnobs& k) { k.scriptMalformedJson = true; }, [] {}, {}, answerRefused,
         listWayOut, {}},
        {"arrays of different lengths", [](photos::FaultKnobs& k) { k.scriptMismatchedLengths = true; }, [] {}, {},
         answerRefused, listWayOut, {}},
        {"duplicate ids", [](photos::FaultKnobs& k) { k.scriptDuplicateIds = true; }, [] {}, {}, answerRefused,
         listWayOut, {}},
        {"noise on standard error", [](photos::FaultKnobs& k) { k.scriptStderrNoise = true; }, [] {}, {}, "", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        setKnobs(c.knobs);
        c.arrange();
        auto options = helper();
        if (!c.runner.empty()) options.runner = c.runner;
        // Words on standard error alone are no failure: with a good exit and a good answer both
        // photos are reported.
        if (c.line.empty()) {
            const auto metadata = DirectPhotosScripting::read(30, {}, options);
            ASSERT_TRUE(metadata);
            EXPECT_EQ(metadata->values.size(), 2u);
            continue;
        }
        try {
            (void)DirectPhotosScripting::read(30, {}, options);
            ADD_FAILURE() << "the read gave an answer";
        } catch (const DirectPhotosScripting::ReadFailure& failure) {
            // Compared as a whole, because the same text has to reappear as the middle part of the
            // notice below.
            EXPECT_EQ(std::string(failure.what()), c.line);
        }

        PhotoKitLibrarySource::Options sourceOptions;
        sourceOptions.library = library;
        // Copies the options with this row's runner path. The way out puts a working file at that
        // same path or clears the fault, so the same source can simply open again.
        sourceOptions.scripted = [options](const std::filesystem::path& folder, concurrency::CancellationToken token) {
            DirectPhotosScripting::ReadOptions read = options;
            read.library = folder;
            return DirectPhotosScripting::read(30, std::move(token), read);
        };
        PhotoKitLibrarySource source(sourceOptions);
        std::string notice;
        try {
            (void)source.openSelection({});
            ADD_FAILURE() << "the selection opened without titles";
        } catch (const ScanRefusedError& refused) {
            notice = refused.notice();
        }
        EXPECT_EQ(notice, headline + "\n" + c.line + "\n" + c.wayOut);
        // A failed opening keeps no answer that a later snapshot could merge by mistake.
        EXPECT_FALSE(source.scriptMetadata());
        // Every line of it is shown in Thai too, the reader's path and words as they are.
        const std::string thai = ReviewLocalization::localized(notice, ReviewLanguage::thai, {});
        // The three phrases come from the headline, the way out and the status line. Finding one
        // would mean that a line fell through untranslated, and the check does not tie the test to
        // the Thai wording.
        EXPECT_EQ(thai.find("could not"), std::string::npos) << thai;
        EXPECT_EQ(thai.find("then scan again"), std::string::npos) << thai;
        EXPECT_EQ(thai.find("ended with"), std::string::npos) << thai;
        // The way out, done as it says, lets the next scan read the titles.
        if (c.followWayOut) {
            c.followWayOut();
            // Opens on the source that has just failed, so a refused opening must not leave it
            // unusable.
            ASSERT_NO_THROW((void)source.openSelection({}));
            ASSERT_TRUE(source.scriptMetadata());
            EXPECT_EQ(source.scriptMetadata()->values.at(id).title, "Sunset");
        }
    }
}

TEST_F(ScriptingTest, SlowRunnerIsKilledAtTheTimeOut) {
    addPhoto("a", 1.0);
    // The runner waits 60 seconds of real time, while the time-out runs on the manual clock, so
    // nothing but the advance below should end the read early.
    setKnobs([](photos::FaultKnobs& k) { k.scriptDelay = 60s; });
    // The clock and the timers are declared before the future. If an assertion leaves the test
    // early, the future is destroyed first and waits for the read, which still uses both.
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    auto options = helper();
    options.timers = &timers;
    const auto started = std::chrono::steady_clock::now();
    auto reading = std::async(std::launch::async, [&] { return DirectPhotosScripting::read(600, {}, options); });
    // Advancing before the time-out is registered would count its 600 seconds from the later time,
    // and it would then not be due when the test expects it.
    ASSERT_TRUE(testsupport::waitUntil([&] { return timers.pendingCount() == 1; }));
    clock.advance(599s);
    // The time-out runs inside advance() when it is due: still pending, it has not fired.
    EXPECT_EQ(timers.pendingCount(), 1u);
    // A wait of zero merely asks whether the read has ended, at 599 of its 600 seconds.
    EXPECT_EQ(reading.wait_for(0s), std::future_status::timeout);
    clock.advance(1s);
    try {
        (void)reading.get();
        ADD_FAILURE() << "the read gave an answer";
    } catch (const DirectPhotosScripting::ReadFailure& failure) {
        EXPECT_EQ(std::string(failure.what()),
                  "The titles and keywords reader was stopped after 600 seconds without an answer.");
    }
    // Half of the runner's 60 second delay, so the runner was stopped and not waited for.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // A runner that finishes in time leaves no time-out behind to fire later.
    setKnobs([](photos::FaultKnobs&) {});
    EXPECT_TRUE(DirectPhotosScripting::read(600, {}, options));
    EXPECT_EQ(timers.pendingCount(), 0u);
}

TEST_F(ScriptingTest, CancellingTheReadTerminatesTheRunner) {
    addPhoto("a", 1.0);
    setKnobs([](photos::FaultKnobs& k) { k.scriptDelay = 60s; });
    concurrency::ManualClock clock;
    concurrency::TimerService timers(clock);
    auto options = helper();
    options.timers = &timers;
    concurrency::CancellationSource cancel;
    const auto started = std::chrono::steady_clock::now();
    auto reading =
        std::async(std::launch::async, [&] { return DirectPhotosScripting::read(600, cancel.token(), options); });
    // The pending time-out shows that the read is under way, so the cancellation meets a running
    // read and not one still to begin.
    ASSERT_TRUE(testsupport::waitUntil([&] { return timers.pendingCount() == 1; }));
    cancel.cancel();
    // A cancelled read gives an empty answer and does not throw. The manual clock never moved, so
    // the time-out cannot be what ended it.
    EXPECT_FALSE(reading.get());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);

    // Through the source: cancelling while the selection opens ends the script, and the selection still
    // opens (a cancelled read is no failure) unless the caller's own cancellation check stops it later.
    PhotoKitLibrarySource::Options sourceOptions;
    sourceOptions.library = library;
    sourceOptions.scripted = [options](const std::filesystem::path& folder, concurrency::CancellationToken token) {
        DirectPhotosScripting::ReadOptions read = options;
        read.library = folder;
        return DirectPhotosScripting::read(600, std::move(token), read);
    };
    PhotoKitLibrarySource source(sourceOptions);
    concurrency::CancellationSource scan;
    // openSelection waits for the runner, so it needs a thread of its own while this one cancels.
    auto opening = std::async(std::launch::async, [&] { return source.openSelection(scan.token()); });
    ASSERT_TRUE(testsupport::waitUntil([&] { return timers.pendingCount() == 1; }));
    scan.cancel();
    auto cursor = opening.get();
    EXPECT_FALSE(source.scriptMetadata());
    // The token is still cancelled, so the scan stops at its first request for a page although the
    // selection opened.
    EXPECT_THROW(cursor->next(10, scan.token()), CancellationError);
}

}  // namespace
}  // namespace lumasift
