/*
 * Runs the paged-result assembler against an in-memory engine and checks the report it builds, the
 * fetches it makes and the error it ends with. A test fills PagedEngine with finished groups, may
 * change its limits or install an edit hook, then calls assemble(), which passes the summary text
 * and callbacks for group pages, member pages and, optionally, member batches. The callbacks cut
 * JSON documents out of the same two group lists and log their calls in order, so both the result
 * and the route to it can be compared. Setup has to come before assemble(), because a document is
 * built from the engine's state at the moment it is requested.
 */
#include <gtest/gtest.h>

#include "tests/support/FailureOf.h"

#include <functional>

#include "Lumasift_Direct/Engine/LibraryPagedResults.h"
#include "ReportFixtures.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {
namespace {

using json::Json;
using namespace lumasift::testing;

// Common header of the group page, member page and batch documents. The three document builders
// start from a new copy and add their own keys, so a test that flips one flag spoils just that
// document.
Json envelope() {
    return {{"schemaVersion", 1},
            {"ok", true},
            {"photosMutationPerformed", false},
            {"storeKitInvoked", false},
            {"networkRequests", false}};
}

// Names run from prefix0 upwards. Similar members get distances 0 to 10 by i % 11, so member 11
// starts again at 0 and no count, however large, produces the out-of-threshold distance 11.
std::vector<PreviewMember> members(const std::string& prefix, int count, bool similar) {
    std::vector<PreviewMember> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(similar ? similarMember(prefix + std::to_string(i), i % 11)
                              : exactMember(prefix + std::to_string(i)));
    }
    return out;
}

// Serves a finished engine result as the engine's documents, and records every fetch.
struct PagedEngine {
    std::vector<PreviewGroup> exact;
    std::vector<PreviewGroup> similar;
    std::int64_t resourceCount = 1000;
    // Has to agree with resourceCount: tests that change the resource count also set selected to
    // the resources plus the skipped ones, for example 3 + 1 + 1 = 5. Otherwise the coverage could
    // be refused before the rule under test is reached.
    Json coverage = {{"selected", 1000}, {"visited", 1000}, {"skipped", Json::object()}};
    // Number of descriptors in a full group page. Lowering it to 3 splits six groups over two
    // pages.
    std::size_t groupPageSize = 32;
    // Limits the members in a batch entry, but not those in a member page, which stays at 128. A
    // value of 1 leaves the second member of a pair to be fetched by page.
    std::size_t batchItemLimit = 128;
    std::vector<std::string> calls;
    // The four edit hooks run on a complete document just before it is turned into text, so a test
    // can spoil one field and leave the rest consistent. They default to empty lambdas because
    // calling an empty std::function would throw.
    std::function<void(Json&)> editSummary = [](Json&) {};
    std::function<void(Json&, std::int64_t offset)> editGroupsPage = [](Json&, std::int64_t) {};
    std::function<void(Json&)> editBatch = [](Json&) {};
    std::function<void(Json&)> editMembersPage = [](Json&) {};

    // Exact groups come first, then similar ones. Group page offsets count through this joined
    // list, so the order here decides on which side of the exact count a group lands.
    std::vector<PreviewGroup> all() const {
        auto groups = exact;
        groups.insert(groups.end(), similar.begin(), similar.end());
        return groups;
    }
    // Looks through the exact list before the similar one and returns a reference into this
    // engine's own vectors. An unknown id throws, which makes a request for a group that was never
    // served visible as a test error.
    const PreviewGroup& group(const std::string& id) const {
        for (const auto& list : {&exact, &similar}) {
            for (const auto& g : *list) {
                if (g.sha256 == id) return g;
            }
        }
        throw std::runtime_error("no such group");
    }
    // Builds the report directly from the whole lists, without paging, as the reference for the
    // assembled one. The near settings must match those in summary() or the comparison fails.
    PreviewReport expected() const {
        PreviewReport r = report(resourceCount, exact, similar);
        r.nearSettings = kLiveNearSettings;
        return r;
    }

    std::string summary() const {
        // Both group lists stay empty while the counts below give the real sizes. The similar list
        // is passed as present but empty, since a summary lacking that key is one of the refused
        // cases.
        PreviewReport header = report(resourceCount, {}, std::vector<PreviewGroup>{});
        header.nearSettings = kLiveNearSettings;
        Json doc = json::parse(encodeJson(header));
        doc["outputPaged"] = true;
        doc["exactGroupCount"] = exact.size();
        doc["similarGroupCount"] = similar.size();
        doc["indexCoverage"] = coverage;
        editSummary(doc);
        return doc.dump();
    }
    std::string groupsPage(std::int64_t offset) {
        // Logged before the document is built, so the log shows the order of requests even when a
        // later step throws.
        calls.push_back("groups@" + std::to_string(offset));
        auto groups = all();
        Json doc = envelope();
        doc.update({{"offset", offset}, {"total", groups.size()}, {"complete", true}, {"items", Json::array()}});
        // The page is clipped at the end of the list: with 40 groups and a page size of 32, offset
        // 0 gives 32 items and offset 32 gives the remaining 8. An offset past the end gives an
        // empty page.
        for (std::size_t i = offset; i < groups.size() && i < offset + groupPageSize; ++i) {
            Json descriptor = json::parse(json::canonical(toJson(groups[i])));
            // A descriptor carries the member count in place of the members, so the assembler has
            // to fetch them separately and can check how many arrive.
            descriptor.erase("members");
            descriptor["memberCount"] = groups[i].members.size();
            doc["items"].push_back(descriptor);
        }
        editGroupsPage(doc, offset);
        return doc.dump();
    }
    // Cuts one run of members, clipped at the group's end. For 129 members, offset 128 with limit
    // 128 gives a single item. Batches and member pages share it, so both serve identical member
    // JSON.
    Json memberItems(const PreviewGroup& g, std::size_t offset, std::size_t limit) const {
        Json items = Json::array();
        for (std::size_t i = offset; i < g.members.size() && i < offset + limit; ++i) {
            items.push_back(json::parse(json::canonical(toJson(g.members[i]))));
        }
        return items;
    }
    std::string membersPage(const std::string& id, std::int64_t offset) {
        // Six characters of the id are enough to tell the groups apart in the log. Shorter ids
        // such as s0 appear whole, because substr clips the length.
        calls.push_back("members " + id.substr(0, 6) + "@" + std::to_string(offset));
        const auto& g = group(id);
        Json doc = envelope();
        doc.update({{"offset", offset},
                    {"total", g.members.size()},
                    {"complete", true},
                    {"items", memberItems(g, static_cast<std::size_t>(offset), 128)}});
        editMembersPage(doc);
        return doc.dump();
    }
    // Entries follow the order of the requested ids and start at offset 0. The total is the full
    // group size even when batchItemLimit cuts the items short, which is how the assembler can
    // tell that members are still to come.
    std::string membersBatch(const std::vector<std::string>& ids) {
        calls.push_back("batch of " + std::to_string(ids.size()));
        Json doc = envelope();
        doc["pages"] = Json::array();
        for (const auto& id : ids) {
            const auto& g = group(id);
            doc["pages"].push_back({{"groupID", id},
                                    {"offset", 0},
                                    {"total", g.members.size()},
                                    {"complete", true},
                                    {"items", memberItems(g, 0, batchItemLimit)}});
        }
        editBatch(doc);
        return doc.dump();
    }

    // The callbacks capture this, so the engine must stay alive and in place during the call. With
    // withBatches false the batch callback stays empty and members come through membersPage alone.
    LibraryIndexOutput assemble(bool withBatches = true, const LibraryPagedResults::Progress& progress = nullptr) {
        LibraryPagedResults::MembersBatchFetch batch;
        if (withBatches) batch = [this](const std::vector<std::string>& ids) { return membersBatch(ids); };
        return LibraryPagedResults::assemble(
            summary(), [this](std::int64_t offset) { return groupsPage(offset); },
            [this](const std::string& id, std::int64_t offset) { return membersPage(id, offset); }, batch, progress);
    }
};

// Gives groups of two members by default, the smallest size that the validation accepts.
PagedEngine smallEngine(int exactGroups, int similarGroups, int membersEach = 2) {
    PagedEngine engine;
    for (int g = 0; g < exactGroups; ++g) {
        // The dash keeps member names unique between groups. Without it, member 10 of e1 and
        // member 0 of e11 would both be called e110.
        engine.exact.push_back(
            exactGroup(hexOf("e" + std::to_string(g)), members("e" + std::to_string(g) + "-", membersEach, false)));
    }
    for (int g = 0; g < similarGroups; ++g) {
        engine.similar.push_back(
            similarGroup("s" + std::to_string(g), members("s" + std::to_string(g) + "-", membersEach, true)));
    }
    return engine;
}

using lumasift::testing::failureOf;

TEST(PagedResults, NoGroupsGiveTwoEmptyListsWithoutAFetch) {
    PagedEngine engine = smallEngine(0, 0);
    engine.resourceCount = 3;
    // One asset is skipped for each of two reasons, so 3 resources + 2 skipped = 5 selected and
    // visited.
    engine.coverage = {{"selected", 5}, {"visited", 5}, {"skipped", {{"asset_changed", 1}, {"cache_budget", 1}}}};
    int progressCalls = 0;
    auto output = engine.assemble(true, [&](double) { ++progressCalls; });
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(progressCalls, 0);
    EXPECT_TRUE(output.report.exactResourceGroups.empty());
    // Stops the test here if the list is absent, since the next check dereferences the optional.
    ASSERT_TRUE(output.report.similarGroups.has_value());
    EXPECT_TRUE(output.report.similarGroups->empty());
    EXPECT_EQ(output.selectionCount, 5);
    EXPECT_EQ(output.visitedCount, 5);
    EXPECT_EQ(output.skipped.size(), 2u);
}

TEST(PagedResults, AssemblesManyGroupsAndALargeGroupInOrder) {
    // 40 groups (33 exact, 7 similar) in pages of 32 and 8; one exact group has 300 members.
    PagedEngine engine = smallEngine(33, 7);
    // Index 31 is the last slot of the first 32-group page, so a group needing several member
    // fetches sits right at the page boundary. The members total 300 + 39 × 2 = 378, well under
    // the 1000 resources.
    engine.exact[31].members = members("big-", 300, false);
    std::vector<double> progress;
    for (bool withBatches : {true, false}) {
        // Cleared per pass, so the count after the loop covers just the second pass, the one
        // without batches.
        engine.calls.clear();
        progress.clear();
        auto output = engine.assemble(withBatches, [&](double f) { progress.push_back(f); });
        EXPECT_EQ(output.report, engine.expected()) << withBatches;
        EXPECT_NO_THROW(output.report.validate());
        // Progress is reported once per group page, as the share of groups done: 32 of 40, then 40
        // of 40. Both passes expect the same values, so the way members are fetched must not
        // affect it.
        EXPECT_EQ(progress, (std::vector<double>{0.8, 1.0}));
        EXPECT_EQ(engine.calls.front(), "groups@0");
    }
    // Without batches every group needs pages; the 300-member group needs three (0, 128, 256).
    EXPECT_EQ(std::count_if(engine.calls.begin(), engine.calls.end(),
                            [](const std::string& c) { return c.rfind("members", 0) == 0; }),
              39 + 3);
}

// The expected splits fit a member budget that holds 8 × 128 = 1024 but not 9 × 120 = 1080. Small
// groups can share a larger batch: 32 groups of 2 need just 64 members.
TEST(PagedResults, BatchesFollowTheGroupAndMemberBudgets) {
    auto repeat = [](std::size_t n, std::int64_t count) { return std::vector<std::int64_t>(n, count); };
    EXPECT_EQ(LibraryPagedResults::batchSizes(repeat(10, 128)), (std::vector<std::size_t>{8, 2}));
    // Groups of 200 split like groups of 128, so a group is charged at most the 128 members its
    // entry can hold. Charged in full, 8 × 200 = 1600 would not fit.
    EXPECT_EQ(LibraryPagedResults::batchSizes(repeat(10, 200)), (std::vector<std::size_t>{8, 2}));
    EXPECT_EQ(LibraryPagedResults::batchSizes(repeat(32, 2)), (std::vector<std::size_t>{32}));
    EXPECT_EQ(LibraryPagedResults::batchSizes(repeat(9, 120)), (std::vector<std::size_t>{8, 1}));
    EXPECT_EQ(LibraryPagedResults::batchSizes({}), (std::vector<std::size_t>{}));
}

// One member more than a full page is the smallest group that needs a second fetch. The batch
// supplies members 0 to 127 and a page at offset 128 supplies the last.
TEST(PagedResults, A129MemberGroupIsCompletedByPages) {
    PagedEngine engine = smallEngine(1, 0);
    engine.exact[0].members = members("m", 129, false);
    auto output = engine.assemble(true);
    EXPECT_EQ(output.report.exactResourceGroups[0].members, engine.exact[0].members);
    EXPECT_EQ(engine.calls,
              (std::vector<std::string>{"groups@0", "batch of 1", "members " + hexOf("e0").substr(0, 6) + "@128"}));

    engine.calls.clear();
    engine.assemble(false);
    EXPECT_EQ(engine.calls, (std::vector<std::string>{"groups@0", "members " + hexOf("e0").substr(0, 6) + "@0",
                                                      "members " + hexOf("e0").substr(0, 6) + "@128"}));
    // A batch entry may hold fewer than 128; the rest arrives in pages.
    engine.batchItemLimit = 100;
    engine.calls.clear();
    EXPECT_EQ(engine.assemble(true).report.exactResourceGroups[0].members.size(), 129u);
    // The next offset follows the number of members received, not a multiple of 128. After 100
    // from the batch, the page at 100 brings the other 29.
    EXPECT_EQ(engine.calls.back(), "members " + hexOf("e0").substr(0, 6) + "@100");
}

// Index 3 of the joined order is the first one past an exact count of 3, so it must open the
// similar list. An off-by-one in the split would move s0 or the last exact group to the wrong
// side.
TEST(PagedResults, TheFourthGroupOfThreeExactBecomesTheFirstSimilar) {
    PagedEngine engine = smallEngine(3, 2);
    auto output = engine.assemble();
    ASSERT_EQ(output.report.exactResourceGroups.size(), 3u);
    ASSERT_EQ(output.report.similarGroups->size(), 2u);
    EXPECT_EQ((*output.report.similarGroups)[0].sha256, "s0");
}

// One row of the refusal table: change spoils a new engine before it is assembled, and name
// identifies the row when an expectation fails.
struct Refusal {
    const char* name;
    std::function<void(PagedEngine&)> change;
};

// The rows start from 3 exact and 3 similar groups of two members, with batches on, and must all
// end in operationFailed. A spoiled document therefore may not surface as a decoding error or a
// shortened report.
TEST(PagedResults, RefusesDocumentsThatDisagree) {
    const Refusal refusals[] = {
        {"summary without similarGroups",
         [](PagedEngine& e) { e.editSummary = [](Json& d) { d.erase("similarGroups"); }; }},
        {"group inline in the summary",
         [](PagedEngine& e) {
             // The added group is well formed and has two different members. The refusal comes
             // from its place: groups may arrive through pages, not inside the summary.
             e.editSummary = [](Json& d) {
                 d["exactResourceGroups"].push_back(json::parse(
                     json::canonical(toJson(exactGroup(hexOf("inline"), {exactMember("i1"), exactMember("i2")})))));
             };
         }},
        {"not paged", [](PagedEngine& e) { e.editSummary = [](Json& d) { d["outputPaged"] = false; }; }},
        {"more groups than resources",
         [](PagedEngine& e) {
             // Six groups cannot come from five resources. The coverage is lowered along with the
             // count so that it stays consistent and leaves the group count as the reason.
             e.resourceCount = 5;
             e.coverage = {{"selected", 5}, {"visited", 5}, {"skipped", Json::object()}};
         }},
        {"negative count", [](PagedEngine& e) { e.editSummary = [](Json& d) { d["similarGroupCount"] = -1; }; }},
        {"page not complete",
         [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["complete"] = false; }; }},
        {"empty page",
         [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["items"] = Json::array(); }; }},
        {"33 descriptors",
         [](PagedEngine& e) {
             e.editGroupsPage = [](Json& d, std::int64_t) {
                 // Grows the page from 6 items to 33 while its total still says 6. The added ids
                 // x6 to x32 differ from one another, so a repeated id is not what gets the page
                 // refused.
                 while (d["items"].size() < 33) {
                     Json extra = d["items"][0];
                     extra["sha256"] = "x" + std::to_string(d["items"].size());
                     d["items"].push_back(extra);
                 }
             };
         }},
        {"page offset differs", [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["offset"] = 1; }; }},
        {"page total differs", [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["total"] = 7; }; }},
        {"network flag",
         [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["networkRequests"] = true; }; }},
        {"memberCount 1",
         [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["items"][0]["memberCount"] = 1; }; }},
        {"memberCount above resources",
         [](PagedEngine& e) { e.editGroupsPage = [](Json& d, std::int64_t) { d["items"][0]["memberCount"] = 1001; }; }},
        {"same id on two pages",
         [](PagedEngine& e) {
             // With three groups per page, the second page starts at offset 3 with s0, which is
             // renamed to the id of the first group on page one. Finding this needs a record of
             // ids that outlasts a page.
             e.groupPageSize = 3;
             e.editGroupsPage = [](Json& d, std::int64_t offset) {
                 if (offset == 3) d["items"][0]["sha256"] = hexOf("e0");
             };
         }},
        {"same id twice on one page",
         [](PagedEngine& e) {
             e.editGroupsPage = [](Json& d, std::int64_t) { d["items"][2]["sha256"] = d["items"][0]["sha256"]; };
         }},
        {"more groups than any list can hold",
         [](PagedEngine& e) {
             e.editSummary = [](Json& d) {
                 // The group count becomes 2^61 - 8 + 3 = 2^61 - 5, still below the resource
                 // count, so comparing those two does not stop it. The assets and coverage are
                 // raised to match. An allocation error from a container would not satisfy the
                 // test, which expects operationFailed.
                 const std::int64_t huge = std::int64_t{1} << 61;
                 d["resourceCount"] = huge;
                 d["assetCount"] = huge;
                 d["exactGroupCount"] = huge - 8;
                 d["indexCoverage"]["selected"] = huge;
                 d["indexCoverage"]["visited"] = huge;
             };
         }},
        {"batch in another order",
         [](PagedEngine& e) { e.editBatch = [](Json& d) { std::swap(d["pages"][0], d["pages"][1]); }; }},
        {"batch entry total differs", [](PagedEngine& e) { e.editBatch = [](Json& d) { d["pages"][0]["total"] = 3; }; }},
        {"batch entry offset 1", [](PagedEngine& e) { e.editBatch = [](Json& d) { d["pages"][0]["offset"] = 1; }; }},
        {"batch entry not complete",
         [](PagedEngine& e) { e.editBatch = [](Json& d) { d["pages"][0]["complete"] = false; }; }},
        {"empty batch entry",
         [](PagedEngine& e) { e.editBatch = [](Json& d) { d["pages"][0]["items"] = Json::array(); }; }},
        {"batch missing a group",
         [](PagedEngine& e) { e.editBatch = [](Json& d) { d["pages"].erase(d["pages"].size() - 1); }; }},
        {"members page runs past the group",
         [](PagedEngine& e) {
             // The batch gives one of two members, so the page is requested at offset 1 with room
             // for one more. Repeating its item makes 1 + 2 = 3 members for a group of 2.
             e.batchItemLimit = 1;
             e.editMembersPage = [](Json& d) { d["items"].push_back(d["items"][0]); };
         }},
        {"members page not complete",
         [](PagedEngine& e) {
             e.batchItemLimit = 1;
             e.editMembersPage = [](Json& d) { d["complete"] = false; };
         }},
        {"members page total differs",
         [](PagedEngine& e) {
             e.batchItemLimit = 1;
             e.editMembersPage = [](Json& d) { d["total"] = 3; };
         }},
        {"members page offset differs",
         [](PagedEngine& e) {
             // The second member is requested at offset 1, but the reply claims offset 0.
             // Accepting it could add members from the wrong position.
             e.batchItemLimit = 1;
             e.editMembersPage = [](Json& d) { d["offset"] = 0; };
         }},
    };
    for (const auto& r : refusals) {
        // A new engine per row keeps hooks and limits from leaking into the next one.
        PagedEngine engine = smallEngine(3, 3);
        r.change(engine);
        EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { engine.assemble(); }), LibraryIndexFailure::operationFailed)
            << r.name;
        // Too many groups must be noticed from the summary alone, before any callback runs.
        // Building the summary is not logged, so an empty log proves that nothing was fetched.
        if (std::string(r.name) == "more groups than resources") {
            EXPECT_TRUE(engine.calls.empty());
        }
    }
}

// The upper bound is inclusive: a group of 2 among 2 resources passes, while the refusal table
// rejects 1001 among 1000.
TEST(PagedResults, MemberCountEqualToTheResourceCountPasses) {
    PagedEngine engine = smallEngine(1, 0);
    engine.resourceCount = 2;
    engine.coverage = {{"selected", 2}, {"visited", 2}, {"skipped", Json::object()}};
    EXPECT_NO_THROW(engine.assemble());
}

// Failures raised by coverage checks, report validation, JSON decoding, callbacks or cancellation
// must reach the caller with their own type instead of being folded into LibraryIndexFailure.
TEST(PagedResults, OtherRefusalsKeepTheirOwnErrors) {
    PagedEngine coverage = smallEngine(1, 0);
    // One selected asset was never visited, so the coverage is incomplete even though nothing is
    // listed as skipped.
    coverage.coverage = {{"selected", 1000}, {"visited", 999}, {"skipped", Json::object()}};
    EXPECT_EQ(failureOf<SavedReviewError>([&] { coverage.assemble(); }), SavedReviewError::invalid);

    PagedEngine flagged = smallEngine(1, 0);
    // A forbidden flag in the summary is refused as ReviewFailure, whereas the same kind of flag
    // on a group page ends in LibraryIndexFailure.
    flagged.editSummary = [](Json& d) { d["storeKitInvoked"] = true; };
    EXPECT_EQ(failureOf<ReviewFailure>([&] { flagged.assemble(); }), ReviewFailure::engineRejected);

    // The summary validates, but the assembled report does not (a similar member out of the threshold).
    PagedEngine broken = smallEngine(0, 1);
    broken.similar[0].members[1].distance = 11;
    EXPECT_EQ(failureOf<ReviewFailure>([&] { broken.assemble(); }), ReviewFailure::engineRejected);

    PagedEngine wrongType = smallEngine(1, 0);
    // The number is sent as a string. A wrong JSON type is a decoding error, unlike a number
    // outside its range, such as 1, which is refused as operationFailed.
    wrongType.editGroupsPage = [](Json& d, std::int64_t) { d["items"][0]["memberCount"] = "2"; };
    EXPECT_THROW(wrongType.assemble(), json::JsonDecodeError);

    PagedEngine fetchFails = smallEngine(1, 0);
    EXPECT_THROW(LibraryPagedResults::assemble(
                     fetchFails.summary(), [](std::int64_t) -> std::string { throw std::runtime_error("pipe"); },
                     [](const std::string&, std::int64_t) { return std::string(); }),
                 std::runtime_error);

    concurrency::CancellationSource source;
    source.cancel();
    // The summary announces a group, so a fetch would be due, yet the callbacks are null. The
    // token must be checked before the first call, or an empty std::function would throw
    // std::bad_function_call instead.
    EXPECT_THROW(LibraryPagedResults::assemble(fetchFails.summary(), nullptr, nullptr, nullptr, nullptr, source.token()),
                 CancellationError);
}

TEST(PagedResults, DocumentsAreCappedAtEightMebibytes) {
    PagedEngine engine = smallEngine(0, 0);
    std::string summary = engine.summary();
    // Trailing spaces keep the JSON valid while bringing the text to exactly the cap. One more
    // space then tests the limit by size alone, with the content unchanged.
    summary.append(LibraryPagedResults::kDocumentCap - summary.size(), ' ');
    // With no groups neither callback has work to do. If one is called, the logic_error makes the
    // following EXPECT_NO_THROW fail.
    auto noFetch = [](std::int64_t) -> std::string { throw std::logic_error("fetched"); };
    auto noMembers = [](const std::string&, std::int64_t) -> std::string { throw std::logic_error("fetched"); };
    EXPECT_NO_THROW(LibraryPagedResults::assemble(summary, noFetch, noMembers));
    summary.push_back(' ');
    EXPECT_EQ(failureOf<LibraryIndexFailure>([&] { LibraryPagedResults::assemble(summary, noFetch, noMembers); }),
              LibraryIndexFailure::operationFailed);
}

}  // namespace
}  // namespace lumasift
