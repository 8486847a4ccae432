/*
 * Exercises a recovery journal that keeps the progress of one synthetic scan as a JSON checkpoint,
 * guarded by a lock file. begin() creates a run with a first attempt, and the lease taken from a
 * checkpoint names that run and attempt. Many tests drive the journal to a stage, try an operation
 * and compare the file before and after. Others bring in damaged files, competing threads and
 * processes, and killed writers. An unfinished run blocks begin(), so a test that needs a fresh
 * run first finalizes the old one or removes its file.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/concurrency/StoreLockCheck.h"
#include "platform/core/Hex.h"
#include "StoreCore/Shared/JsonDecode.h"
#include "tests/storecore_recovery/JournalFixture.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/StoreFileDamage.h"

using namespace lumasift;
using namespace lumasift::testing;
namespace fs = std::filesystem;

namespace {

// States are built through the journal's own operations and not from hand-written files, so a
// fault in an early operation also shows in the tests of later stages.
class SyntheticRecoveryJournalTest : public JournalFixture {
protected:
    // A journal of `count` slots driven to the stage asked for; returns the lease of its current attempt
    // (the retired attempt's for paused).
    RecoveryLease driveTo(RecoveryStage stage, std::int64_t count = 30) {
        SyntheticCheckpoint checkpoint = journal_.begin(count);
        // advance() keeps the attempt, so this one lease serves for every batch and for finalize.
        // pause() draws a new attempt, which is why the lease returned for paused is already
        // refused.
        RecoveryLease lease = checkpoint.lease();
        if (stage == RecoveryStage::processing) return lease;
        if (stage == RecoveryStage::paused) {
            journal_.pause(lease);
            return lease;
        }
        // The last batch is cut to the slots that are left: 30 slots give 0 to 25 and then 25 to
        // 30. Reaching the count is what moves the stage to finalizing; there is no separate call
        // for it.
        for (std::int64_t from = 0; from < count; from += 25) journal_.advance(lease, from, std::min(count, from + 25));
        if (stage == RecoveryStage::complete) journal_.finalize(lease, [] {});
        return lease;
    }

    // Runs an operation that must fail with a ScanRecoveryError and returns its code. Comparing
    // the text of the file catches an operation that writes first and refuses afterwards, even if
    // the new checkpoint would still load.
    ScanRecoveryError refusal(const std::function<void()>& body) {
        const std::string before = readText(journal_.fileURL());
        const ScanRecoveryError code = failureOf<ScanRecoveryError>(body);
        EXPECT_EQ(readText(journal_.fileURL()), before) << "a refused operation changed the file";
        return code;
    }
};

}  // namespace

TEST_F(SyntheticRecoveryJournalTest, BeginWritesTheCanonicalCheckpointInAPrivateFolder) {
    const SyntheticCheckpoint first = journal_.begin(1000);
    EXPECT_EQ(first.cursor, 0);
    EXPECT_EQ(first.stage, RecoveryStage::processing);
    EXPECT_NE(first.runID, first.attemptID);

    // The file as written by hand from the format: sorted keys, no spaces, dates to the second with "Z",
    // and the SHA-256 of the fifteen other members.
    const std::string members =
        R"({"actionsAuthorized":false,"attemptID":")" + first.attemptID +
        R"(","cursor":0,"profileVersion":1,"resumeCount":0,"revalidationRequired":true,"runID":")" + first.runID +
        R"(","schemaVersion":1,"scope":"synthetic_only","selectionCount":1000,"selectionFingerprint":")"
        R"(f6c2d2724914e7ca058e6f24c12c7308a1d74263d0cf0142ef6b1660229f20cb","skippedCount":0,"stage":"processing",)"
        R"("startedAt":"2026-01-01T00:00:00Z","updatedAt":"2026-01-01T00:00:00Z"})";
    // The digest covers the members without itself, so it is computed first and inserted
    // afterwards. Sorted order puts integrity between cursor and profileVersion, hence the
    // insertion point.
    std::string expected = members;
    expected.insert(expected.find(R"("profileVersion")"),
                    R"("integrity":")" + hexLower(crypto::sha256(members)) + R"(",)");
    // Compares the bytes, so a change of key order or spacing fails here although load() would
    // still accept such a file.
    EXPECT_EQ(readText(journal_.fileURL()), expected);
    EXPECT_EQ(journal_.load(), first);

    // lstat reports on the entry itself and not on the target of a link. The mask 07777 drops the
    // file type but keeps setuid, setgid and sticky, so none of those may be set either.
    struct stat status {};
    ASSERT_EQ(::lstat(folder_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0700u);
    ASSERT_EQ(::lstat((folder_ / ".recovery-lock").c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 07777, 0600u);
    EXPECT_EQ(status.st_size, 0);
}

// Walks a table of stages and operations. Each row starts from a checkpoint built for it alone, so
// the order of the rows does not matter. A row ends in one of three ways: a stage is written, the
// call is accepted with no write, or it is refused with the file untouched.
TEST_F(SyntheticRecoveryJournalTest, StageTransitionsAndTheirRefusals) {
    using Op = std::function<void(SyntheticRecoveryJournal&, const RecoveryLease&)>;
    const Op begin = [](auto& j, auto&) { j.begin(30); };
    const Op beginZero = [](auto& j, auto&) { j.begin(0); };
    const Op resume = [](auto& j, auto&) { j.resume(); };
    const Op check = [](auto& j, auto& lease) { j.checkLease(lease); };
    const Op advanceFirst = [](auto& j, auto& lease) { j.advance(lease, 0, 25); };
    const Op advanceLast = [](auto& j, auto& lease) { j.advance(lease, 25, 30); };
    const Op pause = [](auto& j, auto& lease) { j.pause(lease); };
    const Op finalize = [](auto& j, auto& lease) { j.finalize(lease, [] {}); };
    // The lease the stored checkpoint names, whatever its stage.
    const Op pauseStored = [](auto& j, auto&) { j.pause(j.load()->lease()); };
    // After a pause the file names an attempt that was not handed to the caller. Using this stored
    // lease, here and in pauseStored, separates two reasons for a refusal: the attempt matches, so
    // it must be the paused stage that makes it stale.
    const Op checkStored = [](auto& j, auto&) { j.checkLease(j.load()->lease()); };

    // to: the stage written; neither to nor refused: accepted without a write.
    struct Case {
        const char* name;
        std::optional<RecoveryStage> from;  // none: no file
        Op op;
        std::optional<RecoveryStage> to;
        std::optional<ScanRecoveryError> refused;
        std::int64_t cursor = -1;  // the cursor afterwards, when checked
        bool newAttempt = false;   // begin, resume and pause draw a new attempt
    };
    const auto P = RecoveryStage::processing;
    const auto S = RecoveryStage::paused;
    const auto F = RecoveryStage::finalizing;
    const auto C = RecoveryStage::complete;
    const auto none = std::nullopt;
    const auto stale = ScanRecoveryError::staleAttempt;
    // With a run in progress, begin(0) reports resumeRequired and not invalid, so the existing
    // checkpoint counts before the number of slots does. A resume at finalizing stays there and
    // keeps cursor 30, because no slots are left to scan.
    const std::vector<Case> cases = {
        {"no file: begin", none, begin, P, none, 0, true},
        {"no file: begin with 0 slots", none, beginZero, none, ScanRecoveryError::invalid},
        {"no file: resume", none, resume, none, ScanRecoveryError::unavailable},
        {"no file: check", none, check, none, stale},
        {"processing: begin", P, begin, none, ScanRecoveryError::resumeRequired},
        {"processing: begin with 0 slots", P, beginZero, none, ScanRecoveryError::resumeRequired},
        {"processing: advance", P, advanceFirst, P, none, 25, false},
        {"processing: pause", P, pause, S, none, 0, true},
        {"processing: resume", P, resume, P, none, 0, true},
        {"processing: finalize before the last batch", P, finalize, none, stale},
        {"processing: check", P, check, none, none},
        {"paused: begin", S, begin, none, ScanRecoveryError::resumeRequired},
        {"paused: resume", S, resume, P, none, 0, true},
        {"paused: advance", S, advanceFirst, none, stale},
        {"paused: pause", S, pause, none, stale},
        {"paused: pause with the stored attempt", S, pauseStored, none, stale},
        {"paused: check with the stored attempt", S, checkStored, none, stale},
        {"paused: finalize", S, finalize, none, stale},
        {"paused: check", S, check, none, stale},
        {"finalizing: begin", F, begin, none, ScanRecoveryError::resumeRequired},
        {"finalizing: advance", F, advanceLast, none, stale},
        {"finalizing: pause", F, pause, S, none, 30, true},
        {"finalizing: resume", F, resume, F, none, 30, true},
        {"finalizing: check", F, check, none, none},
        {"finalizing: finalize", F, finalize, C, none, 30, false},
        {"complete: begin", C, begin, P, none, 0, true},
        {"complete: resume", C, resume, none, ScanRecoveryError::unavailable},
        {"complete: check", C, check, none, stale},
        {"complete: pause", C, pause, none, stale},
        {"complete: finalize", C, finalize, none, stale},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the unfinished run of an earlier row would make the begin() in driveTo
        // fail with resumeRequired.
        fs::remove(journal_.fileURL());
        RecoveryLease lease;
        std::optional<SyntheticCheckpoint> before;
        if (c.from) {
            lease = driveTo(*c.from);
            before = journal_.load();
            ASSERT_EQ(before->stage, *c.from);
        }
        if (c.refused) {
            if (c.from) {
                EXPECT_EQ(refusal([&] { c.op(journal_, lease); }), *c.refused);
            } else {
                // There is no file whose text refusal() could compare, so the check is that the
                // refused call did not create one.
                EXPECT_EQ(failureOf<ScanRecoveryError>([&] { c.op(journal_, lease); }), *c.refused);
                EXPECT_FALSE(fs::exists(journal_.fileURL()));
            }
            continue;
        }
        // Moves the time on, so that a write shows in updatedAt. In a row with neither result, the
        // whole checkpoint must equal the earlier one although time has passed.
        ++now_;
        c.op(journal_, lease);
        const SyntheticCheckpoint after = *journal_.load();
        if (!c.to) {
            EXPECT_EQ(after, before);
            continue;
        }
        EXPECT_EQ(after.stage, *c.to);
        EXPECT_EQ(after.updatedAt, now_);
        EXPECT_EQ(after.cursor, c.cursor);
        if (!before) continue;
        // begin over a completed run starts a new one; every other change keeps the run.
        EXPECT_EQ(after.runID != before->runID, *c.from == C);
        EXPECT_EQ(after.attemptID != before->attemptID, c.newAttempt);
        // Each lambda has a type of its own, so target_type() recognises the resume operation
        // without another column in the table. A begin over a completed run fits the same formula
        // because both counts are 0: driveTo does not resume.
        EXPECT_EQ(after.resumeCount, before->resumeCount + (c.op.target_type() == resume.target_type() ? 1 : 0));
    }
}

TEST_F(SyntheticRecoveryJournalTest, BatchesAreExactlyTheNextTwentyFiveSlots) {
    const RecoveryLease lease = journal_.begin(1000).lease();
    SyntheticCheckpoint checkpoint = journal_.advance(lease, 0, 25);
    EXPECT_EQ(checkpoint.skippedCount, 1);
    EXPECT_EQ(checkpoint.stage, RecoveryStage::processing);
    // Brings the cursor from 25 to 975, which leaves exactly one batch, 975 to 1000.
    for (std::int64_t from = 25; from < 975; from += 25) journal_.advance(lease, from, from + 25);

    // In turn: a batch already recorded, one slot short, one slot too many, an empty range, a
    // start beyond the cursor, and a start so large that adding 25 to it would overflow.
    for (auto [from, to] : {std::pair<std::int64_t, std::int64_t>{950, 975},
                            {975, 999},
                            {975, 1001},
                            {975, 975},
                            {1000, 1025},
                            {std::numeric_limits<std::int64_t>::max(), 0}}) {
        SCOPED_TRACE(std::to_string(from) + " to " + std::to_string(to));
        EXPECT_EQ(refusal([&] { journal_.advance(lease, from, to); }), ScanRecoveryError::staleAttempt);
    }
    checkpoint = journal_.advance(lease, 975, 1000);
    EXPECT_EQ(checkpoint.cursor, 1000);
    EXPECT_EQ(checkpoint.skippedCount, 58);
    // Skipped and available slots make up the whole selection: 1000 - 58 = 942.
    EXPECT_EQ(checkpoint.availableCount(), 942);
    EXPECT_EQ(checkpoint.stage, RecoveryStage::finalizing);
    EXPECT_EQ(journal_.load(), checkpoint);

    // An odd selection ends on a short batch.
    journal_.finalize(lease, [] {});
    // The finalized run is what allows this second begin(). 1010 slots make forty full batches and
    // one of 10, so 1000 to 1025 runs past the end, while 1000 to 1010 completes the scan.
    const RecoveryLease odd = journal_.begin(1010).lease();
    for (std::int64_t from = 0; from < 1000; from += 25) journal_.advance(odd, from, from + 25);
    EXPECT_EQ(refusal([&] { journal_.advance(odd, 1000, 1025); }), ScanRecoveryError::staleAttempt);
    EXPECT_EQ(journal_.advance(odd, 1000, 1010).stage, RecoveryStage::finalizing);
}

TEST_F(SyntheticRecoveryJournalTest, ResumeRetiresEveryEarlierAttempt) {
    const RecoveryLease first = journal_.begin(1000).lease();
    for (std::int64_t from = 0; from < 250; from += 25) journal_.advance(first, from, from + 25);
    journal_.pause(first);

    // The run keeps its ID and its cursor, but the attempt is new. The first lease is therefore
    // refused even for 250 to 275, exactly the batch that is due.
    const SyntheticCheckpoint resumed = journal_.resume();
    EXPECT_EQ(resumed.stage, RecoveryStage::processing);
    EXPECT_EQ(resumed.cursor, 250);
    EXPECT_EQ(resumed.resumeCount, 1);
    EXPECT_EQ(resumed.runID, first.runID);
    EXPECT_EQ(refusal([&] { journal_.advance(first, 250, 275); }), ScanRecoveryError::staleAttempt);

    // A second resume while the first is still processing takes the run over.
    const SyntheticCheckpoint again = journal_.resume();
    EXPECT_EQ(again.resumeCount, 2);
    EXPECT_EQ(refusal([&] { journal_.advance(resumed.lease(), 250, 275); }), ScanRecoveryError::staleAttempt);
    EXPECT_EQ(refusal([&] { journal_.pause(resumed.lease()); }), ScanRecoveryError::staleAttempt);
    EXPECT_EQ(journal_.advance(again.lease(), 250, 275).cursor, 275);
}

TEST_F(SyntheticRecoveryJournalTest, ResumeCountStopsAtOneMillion) {
    driveTo(RecoveryStage::paused);
    // Puts the count straight into the file under a matching digest instead of resuming 999,999
    // times. The next resume gives 1,000,000, the last value accepted.
    reseal([](json::Json& members) { members["resumeCount"] = 999'999; });
    EXPECT_EQ(journal_.resume().resumeCount, 1'000'000);
    // The resume drew a new attempt, so its lease is read back from the file. A paused run can
    // otherwise be resumed, so the refusal below comes from the count and not from the stage.
    journal_.pause(journal_.load()->lease());
    EXPECT_EQ(refusal([&] { journal_.resume(); }), ScanRecoveryError::unavailable);
}

// finalize publishes first and records the completion second. A failure between the two leads to a
// second publication on the next try, so the callback must tolerate being run more than once for
// the same result.
TEST_F(SyntheticRecoveryJournalTest, FinalizeRetriesAfterAThrowingPublicationAndAnUnrecordedCompletion) {
    const RecoveryLease lease = driveTo(RecoveryStage::finalizing);
    int published = 0;
    // A type of its own shows that finalize lets the callback's exception out unchanged and does
    // not turn it into a journal error.
    struct DiskFull : std::runtime_error {
        DiskFull() : std::runtime_error("disk full") {}
    };
    const std::string before = readText(journal_.fileURL());
    EXPECT_THROW(journal_.finalize(lease,
                                   [&] {
                                       ++published;
                                       throw DiskFull();
                                   }),
                 DiskFull);
    EXPECT_EQ(readText(journal_.fileURL()), before);

    // The result goes out but the completion cannot be written.
    journal_.beforeCommit = [] { throw std::runtime_error("no space"); };
    // The callback has already run when the commit fails, which publicationIncomplete reports. The
    // file still says finalizing, so the same lease stays good for another try.
    EXPECT_EQ(failureOf<ScanRecoveryError>([&] { journal_.finalize(lease, [&] { ++published; }); }),
              ScanRecoveryError::publicationIncomplete);
    EXPECT_EQ(readText(journal_.fileURL()), before);
    EXPECT_EQ(published, 2);

    journal_.beforeCommit = nullptr;
    journal_.finalize(lease, [&] { ++published; });
    EXPECT_EQ(published, 3);
    EXPECT_EQ(journal_.load()->stage, RecoveryStage::complete);
    // Done once: the same lease publishes nothing again.
    EXPECT_EQ(refusal([&] { journal_.finalize(lease, [&] { ++published; }); }), ScanRecoveryError::staleAttempt);
    EXPECT_EQ(published, 3);
}

TEST_F(SyntheticRecoveryJournalTest, FinalizeBeforeTheLastBatchOrAfterAPauseNeverPublishes) {
    bool published = false;
    RecoveryLease lease = driveTo(RecoveryStage::processing);
    journal_.advance(lease, 0, 25);
    EXPECT_EQ(refusal([&] { journal_.finalize(lease, [&] { published = true; }); }), ScanRecoveryError::staleAttempt);
    journal_.advance(lease, 25, 30);
    // All 30 slots are recorded by now, but the pause retires the lease, so a finished scan alone
    // is not enough to publish.
    journal_.pause(lease);
    EXPECT_EQ(refusal([&] { journal_.finalize(lease, [&] { published = true; }); }), ScanRecoveryError::staleAttempt);
    EXPECT_FALSE(published);
}

TEST_F(SyntheticRecoveryJournalTest, DamagedOrForeignFilesAreRefusedAndBlockANewRun) {
    struct Case {
        const char* name;
        std::function<void()> damage;
        std::function<void()> expectRefusal;
    };
    const auto invalid = [&] {
        EXPECT_EQ(failureOf<ScanRecoveryError>([&] { journal_.load(); }), ScanRecoveryError::invalid);
    };
    const auto storeInvalid = [&] {
        EXPECT_EQ(failureOf<SavedReviewError>([&] { journal_.load(); }), SavedReviewError::invalid);
    };
    // Held as a std::function so that the rows copy the same target. The loop compares target
    // types to tell the rows that must load from those that must be refused.
    const std::function<void()> accepted = [&] { EXPECT_NO_THROW(EXPECT_TRUE(journal_.load())); };
    // One character of a value, the digest left as it was.
    const auto changeOne = [&](const std::string& from, const std::string& to) {
        std::string text = readText(journal_.fileURL());
        const std::size_t at = text.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        text.replace(at, from.size(), to);
        putText(journal_.fileURL(), text);
    };
    // The error type shows which check refused the file. Size comes before parsing: 16,385 opening
    // braces give the store error, not a parse error. The digest comes before the stage is
    // decoded: "pausingxxx" under the old digest is invalid, while an unknown stage under a fresh
    // one gives a JsonDecodeError. The clock stands at the start date, so 00:05:00 is 300 s ahead
    // and passes, and 00:05:01 does not.
    const std::vector<Case> cases = {
        {"cursor 25 written as 35", [&] { changeOne(R"("cursor":25)", R"("cursor":35)"); }, invalid},
        {"a letter of the run ID",
         [&] {
             const std::string run = journal_.load()->runID;
             // The new first character always differs from the old one and is never lower case,
             // which would be refused for its form, so the digest is what gives the change away.
             changeOne(run, std::string(1, run[0] == 'A' ? 'B' : 'A') + run.substr(1));
         },
         invalid},
        {"stage processing as pausing", [&] { changeOne(R"("processing")", R"("pausingxxx")"); }, invalid},
        {"a digit of the start date",
         [&] { changeOne("2026-01-01T00:00:00Z\",\"updatedAt", "2025-01-01T00:00:00Z\",\"updatedAt"); }, invalid},
        {"a digit of the digest",
         [&] {
             const std::string text = readText(journal_.fileURL());
             // The text "integrity":" with its quotes and colon is 13 characters long, so this is
             // the first of the 64 digits. One digit is changed and the other 63 are kept.
             const std::size_t at = text.find(R"("integrity":")") + 13;
             changeOne(text.substr(at, 64), std::string(1, text[at] == '0' ? '1' : '0') + text.substr(at + 1, 63));
         },
         invalid},
        {"a 17th key",
         [&] {
             // Here the digest stays as it was; the next row adds the same key under a fresh
             // digest. Both are refused, so the set of keys is checked as well as the digest.
             json::Json members = json::parse(readText(journal_.fileURL()));
             members["note"] = "x";
             putText(journal_.fileURL(), json::canonical(members));
         },
         invalid},
        {"a 17th key counted into the digest", [&] { reseal([](json::Json& m) { m["note"] = "x"; }); }, invalid},
        {"a missing key", [&] { reseal([](json::Json& m) { m.erase("resumeCount"); }); }, invalid},
        {"the digest as a number",
         [&] {
             json::Json members = json::parse(readText(journal_.fileURL()));
             members["integrity"] = 1;
             putText(journal_.fileURL(), json::canonical(members));
         },
         invalid},
        {"the digest in upper case",
         [&] {
             json::Json members = json::parse(readText(journal_.fileURL()));
             std::string digest = members["integrity"].get<std::string>();
             // toupper is undefined for negative values other than EOF, so the character passes
             // through unsigned char. The result spells the same number, yet it is refused: the
             // case of the digits counts.
             for (char& c : digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
             members["integrity"] = digest;
             putText(journal_.fileURL(), json::canonical(members));
         },
         invalid},
        {"an array at the top", [&] { putText(journal_.fileURL(), "[1,2]"); }, invalid},
        {"updated 301 s ahead", [&] { reseal([&](json::Json& m) { m["updatedAt"] = "2026-01-01T00:05:01Z"; }); }, invalid},
        {"updated 300 s ahead", [&] { reseal([&](json::Json& m) { m["updatedAt"] = "2026-01-01T00:05:00Z"; }); },
         accepted},
        {"a sealed rule break", [&] { reseal([](json::Json& m) { m["actionsAuthorized"] = true; }); }, invalid},
        {"reindented and reordered",
         [&] {
             // OrderedJson keeps insertion order, so the file gets its keys backwards and
             // indented. It still loads, which shows that the digest is taken over the canonical
             // form and not over the bytes on disk.
             json::OrderedJson members = json::OrderedJson::parse(readText(journal_.fileURL()));
             json::OrderedJson reversed = json::OrderedJson::object();
             std::vector<std::string> keys;
             for (const auto& item : members.items()) keys.push_back(item.key());
             for (auto key = keys.rbegin(); key != keys.rend(); ++key) reversed[*key] = members[*key];
             putText(journal_.fileURL(), reversed.dump(4));
         },
         accepted},
        {"16,384 bytes",
         [&] {
             std::string text = readText(journal_.fileURL());
             // Spaces after a JSON value are legal, so only the length changes. 16,384 bytes is
             // the largest size accepted; the next row adds one byte more.
             text.append(16384 - text.size(), ' ');
             putText(journal_.fileURL(), text);
         },
         accepted},
        {"16,385 bytes",
         [&] {
             std::string text = readText(journal_.fileURL());
             text.append(16385 - text.size(), ' ');
             putText(journal_.fileURL(), text);
         },
         storeInvalid},
        {"16,385 bytes of no JSON at all", [&] { putText(journal_.fileURL(), std::string(16385, '{')); }, storeInvalid},
        {"a symbolic link to a valid copy",
         [&] {
             fs::copy_file(journal_.fileURL(), root_ / "copy.json");
             fs::remove(journal_.fileURL());
             fs::create_symlink(root_ / "copy.json", journal_.fileURL());
         },
         storeInvalid},
        {"a folder",
         [&] {
             fs::remove(journal_.fileURL());
             fs::create_directory(journal_.fileURL());
         },
         storeInvalid},
        {"not JSON", [&] { putText(journal_.fileURL(), "cursor=25"); },
         [&] { EXPECT_THROW(journal_.load(), json::Json::exception); }},
        {"an unknown stage, sealed", [&] { reseal([](json::Json& m) { m["stage"] = "running"; }); },
         [&] { EXPECT_THROW(journal_.load(), json::JsonDecodeError); }},
        {"a lower-case run ID, sealed",
         [&] {
             reseal([](json::Json& m) {
                 std::string run = m["runID"].get<std::string>();
                 for (char& c : run) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                 m["runID"] = run;
             });
         },
         [&] { EXPECT_THROW(journal_.load(), json::JsonDecodeError); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An earlier row may have left a folder or a link under this name. remove_all takes either
        // one, and removes the link without touching its target.
        fs::remove_all(journal_.fileURL());
        const RecoveryLease lease = driveTo(RecoveryStage::processing);
        journal_.advance(lease, 0, 25);
        c.damage();
        // symlink_status looks at the entry itself, so a link does not count as a file here. Links
        // and folders have no text of their own to compare afterwards.
        const bool isFile = fs::is_regular_file(fs::symlink_status(journal_.fileURL()));
        const std::string damaged = isFile ? readText(journal_.fileURL()) : std::string();
        c.expectRefusal();
        if (c.expectRefusal.target_type() == accepted.target_type()) continue;
        // Refused by every operation, and left exactly as it was.
        EXPECT_ANY_THROW(journal_.begin(30));
        EXPECT_ANY_THROW(journal_.resume());
        // The lease and the range were right before the damage, so the file is the only reason
        // left for a refusal.
        EXPECT_ANY_THROW(journal_.advance(lease, 25, 30));
        if (isFile) {
            EXPECT_EQ(readText(journal_.fileURL()), damaged);
        }
    }
}

TEST_F(SyntheticRecoveryJournalTest, LockOrFolderThatIsNotPlainStopsEveryOperation) {
    const fs::path lock = folder_ / ".recovery-lock";
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a lock of 1,025 bytes", [&] { putText(lock, std::string(1025, 'x')); }},
        {"a dangling link as the lock", [&] { fs::create_symlink(root_ / "missing", lock); }},
        {"a folder as the lock", [&] { fs::create_directory(lock); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder_);
        // The folder is made here so that the bad entry is in place before the journal can create
        // a lock file of its own.
        fs::create_directory(folder_);
        c.make();
        EXPECT_EQ(failureOf<SavedReviewError>([&] { journal_.begin(30); }), SavedReviewError::invalid);
        EXPECT_EQ(failureOf<SavedReviewError>([&] { journal_.load(); }), SavedReviewError::invalid);
        EXPECT_FALSE(fs::exists(journal_.fileURL()));
    }
    // A folder reached through a symbolic link.
    fs::remove_all(folder_);
    fs::create_directory(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", root_ / "linked");
    // The link is the parent of the journal's folder and not the folder itself. Its target must
    // stay empty, so nothing may be created through it before the refusal.
    SyntheticRecoveryJournal linked(root_ / "linked" / "Recovery-v1");
    EXPECT_EQ(failureOf<SavedReviewError>([&] { linked.begin(30); }), SavedReviewError::invalid);
    EXPECT_TRUE(fs::is_empty(root_ / "elsewhere"));
}

TEST_F(SyntheticRecoveryJournalTest, DamagedLockOrFolderIsNamedAndMendingItBringsTheRunBack) {
    const RecoveryLease lease = driveTo(RecoveryStage::processing);
    journal_.advance(lease, 0, 25);
    const std::string checkpoint = readText(journal_.fileURL());
    const fs::path lock = folder_ / ".recovery-lock";
    for (const LockFileDamage& damage : lockFileDamages()) {
        SCOPED_TRACE(damage.name);
        removeLockEntry(lock);
        damage.make(lock);
        expectCause([&] { journal_.load(); }, StoreFileProblem::damagedLockFile, lock);
        EXPECT_EQ(readText(journal_.fileURL()), checkpoint);

        removeLockEntry(lock);
        // Removing the bad entry is enough: no repair call is needed, and the checkpoint is found
        // at cursor 25 again.
        const std::optional<SyntheticCheckpoint> mended = journal_.load();
        ASSERT_TRUE(mended);
        EXPECT_EQ(mended->cursor, 25);
    }

    // A file where the journal's folder should be.
    putText(root_ / "Blocked", "x");
    SyntheticRecoveryJournal blocked(root_ / "Blocked" / "Recovery-v1");
    expectCause([&] { blocked.begin(30); }, StoreFileProblem::unreadableFolder, root_ / "Blocked" / "Recovery-v1");
    fs::remove(root_ / "Blocked");
    // The same object succeeds once the obstacle is gone, so the failure was not remembered.
    // begin() also has to create both missing folder levels here.
    EXPECT_EQ(blocked.begin(30).selectionCount, 30);
}

TEST_F(SyntheticRecoveryJournalTest, TheLockIsHeldAcrossThePublicationAndNeverInheritedByAChild) {
    const RecoveryLease lease = driveTo(RecoveryStage::finalizing);
    std::optional<int> flags;
    journal_.finalize(lease, [&] {
        // Each entry here is a link from an open descriptor to its file. With an error code,
        // read_symlink returns an empty path on failure, so an unreadable entry simply does not
        // match.
        for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (fs::read_symlink(entry.path(), error) != folder_ / ".recovery-lock") continue;
            flags = ::fcntl(std::stoi(entry.path().filename().string()), F_GETFD);
        }
        // Another process cannot take the lock meanwhile.
        const pid_t child = ::fork();
        // flock belongs to the open file description, which a fork shares, so the child must open
        // the file anew to compete for the lock. It leaves through _exit, so it runs neither the
        // rest of the test nor the parent's exit handlers.
        if (child == 0) {
            const int fd = ::open((folder_ / ".recovery-lock").c_str(), O_RDWR | O_CLOEXEC);
            ::_exit(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK ? 0 : 1);
        }
        EXPECT_EQ(exitStatus(child), 0);
    });
    ASSERT_TRUE(flags) << "no descriptor of the lock file was open during the publication";
    // Close-on-exec drops the descriptor when a child starts another program; a bare fork still
    // shares it. Without the flag, that program could keep the lock alive after this process
    // closed its own descriptor.
    EXPECT_NE(*flags & FD_CLOEXEC, 0);
}

TEST_F(SyntheticRecoveryJournalTest, OnlyOneOfManyWritersWithTheSameLeaseRecordsABatch) {
    const RecoveryLease lease = driveTo(RecoveryStage::processing, 1000);
    // Threads, each with its own journal on the folder, as the runner and a cancelling thread would.
    std::atomic<int> recorded = 0;
    std::atomic<int> stale = 0;
    std::vector<std::thread> threads;
    for (int i = 0; i < 6; ++i) {
        threads.emplace_back([&] {
            SyntheticRecoveryJournal own(folder_);
            own.clock = journal_.clock;
            try {
                own.advance(lease, 0, 25);
                ++recorded;
            } catch (const Failure<ScanRecoveryError>& failure) {
                // Any other code adds to neither total, so 1 recorded and 5 stale also prove that
                // none of the six failed for a different reason.
                if (failure.code() == ScanRecoveryError::staleAttempt) ++stale;
            }
        });
    }
    // The threads have to end before the forks below: a child receives only the calling thread,
    // and a mutex held by another one would stay locked in it.
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(recorded, 1);
    EXPECT_EQ(stale, 5);

    // Processes: each child exits 0 when it recorded the batch from 25.
    std::vector<pid_t> children;
    for (int i = 0; i < 4; ++i) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 2 stands for an unexpected failure, 1 for a stale lease and 0 for a recorded batch,
            // so the parent can tell a lost race from a real error.
            int status = 2;
            try {
                SyntheticRecoveryJournal own(folder_);
                own.clock = journal_.clock;
                own.advance(lease, 25, 50);
                status = 0;
            } catch (const Failure<ScanRecoveryError>& failure) {
                if (failure.code() == ScanRecoveryError::staleAttempt) status = 1;
            } catch (...) {
            }
            ::_exit(status);
        }
        // Waiting starts only after all children exist. Waiting inside this loop would run them
        // one after another, with no competition.
        children.push_back(child);
    }
    int winners = 0;
    for (pid_t child : children) {
        const int status = exitStatus(child);
        EXPECT_TRUE(status == 0 || status == 1) << status;
        winners += status == 0 ? 1 : 0;
    }
    EXPECT_EQ(winners, 1);
    EXPECT_EQ(journal_.load()->cursor, 50);
}

TEST_F(SyntheticRecoveryJournalTest, KilledWriterLeavesTheOldOrTheNewCheckpointAndFreesTheLock) {
    const RecoveryLease lease = driveTo(RecoveryStage::processing, 1000);
    journal_.advance(lease, 0, 25);
    const std::string old = readText(journal_.fileURL());

    // Killed after the new file is complete on disk but before it replaces the old one.
    killWriterWhenItStops([&](const std::function<void()>& stop) {
        SyntheticRecoveryJournal own(folder_);
        own.clock = journal_.clock;
        // The writer stops in the hook, ahead of the commit, so its batch is lost. That is why the
        // second writer below can record 25 to 50 with the same lease.
        own.beforeCommit = stop;
        own.advance(lease, 25, 50);
    });
    EXPECT_EQ(readText(journal_.fileURL()), old);
    EXPECT_EQ(journal_.load()->cursor, 25);

    // Killed right after its write went through.
    killWriterWhenItStops([&](const std::function<void()>& stop) {
        SyntheticRecoveryJournal own(folder_);
        own.clock = journal_.clock;
        own.advance(lease, 25, 50);
        stop();
    });
    EXPECT_EQ(journal_.load()->cursor, 50);

    // The lock died with its holders; the run goes on from where the file says.
    EXPECT_EQ(journal_.advance(lease, 50, 75).cursor, 75);
}

// Both of the journal's locks are store locks: the publication runs under them, so a wait for the main
// thread from it is refused, and the main thread is refused the journal before anything changes.
TEST_F(SyntheticRecoveryJournalTest, ItsLocksAreStoreLocks) {
    const RecoveryLease lease = driveTo(RecoveryStage::finalizing);
    const std::string before = readText(journal_.fileURL());
    {
        // The mark ends with this block. The second half needs that, because its finalize must get
        // past the entry check and reach the callback.
        concurrency::MainThreadMark onMain;
        EXPECT_THROW(journal_.finalize(lease, [] {}), concurrency::StoreLockViolation);
        EXPECT_THROW(journal_.load(), concurrency::StoreLockViolation);
    }
    EXPECT_EQ(readText(journal_.fileURL()), before);
    EXPECT_EQ(concurrency::heldStoreLocks(), 0u);

    std::size_t heldInPublication = 0;
    EXPECT_THROW(journal_.finalize(lease,
                                   [&] {
                                       heldInPublication = concurrency::heldStoreLocks();
                                       // Both locks are held here, so this throws inside the
                                       // callback. finalize lets the violation out, gives both
                                       // locks back and leaves the stage at finalizing.
                                       concurrency::requireNoStoreLock("a wait for the main thread");
                                   }),
                 concurrency::StoreLockViolation);
    EXPECT_EQ(heldInPublication, 2u) << "the in-process lock and the file lock";
    EXPECT_EQ(concurrency::heldStoreLocks(), 0u);
    EXPECT_EQ(readText(journal_.fileURL()), before) << "a failed publication completes nothing";
}
