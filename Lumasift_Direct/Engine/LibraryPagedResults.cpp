/*
 * Puts the engine's paged answer back together as one report. assemble() checks the summary, walks
 * the group descriptors page by page, fetches the members of each group, first pages in batches
 * where a batch function is given and the rest group by group, and validates the whole before
 * returning it. The fetch functions are called one after another on the caller's thread. A reply
 * that decodes but disagrees with the summary or the request is refused with operationFailed,
 * while one of the wrong shape throws a decode error.
 */
#include "Lumasift_Direct/Engine/LibraryPagedResults.h"

#include <algorithm>
#include <map>
#include <new>
#include <stdexcept>

#include "platform/core/ReportKeys.h"
#include "StoreCore/SavedReview/ScanCoverage.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

using json::Json;

[[noreturn]] void refuse() { fail(LibraryIndexFailure::operationFailed); }

// The size is checked before parsing, so an oversized document costs no JSON tree. Parser
// exceptions become JsonDecodeError, so callers see one kind of error for bad syntax and bad
// fields alike.
Json readDocument(std::string_view bytes) {
    if (bytes.size() > LibraryPagedResults::kDocumentCap) refuse();
    try {
        return json::parse(bytes);
    } catch (const Json::exception& error) {
        throw json::JsonDecodeError(std::string("$: not valid JSON: ") + error.what());
    }
}

// The five envelope keys must decode; they are sound when they read 1, true, false, false, false.
bool soundEnvelope(const Json& document) {
    // All five are read before any is judged. A chain of && over the reads would stop at the first
    // unsound value and hide a missing or mistyped key behind it.
    auto schemaVersion = json::requireInt64(document, reportkey::kSchemaVersion, "");
    auto ok = json::requireBool(document, reportkey::kOk, "");
    auto mutation = json::requireBool(document, reportkey::kPhotosMutationPerformed, "");
    auto storeKit = json::requireBool(document, reportkey::kStoreKitInvoked, "");
    auto network = json::requireBool(document, reportkey::kNetworkRequests, "");
    return schemaVersion == 1 && ok && !mutation && !storeKit && !network;
}

// A group as a groups page lists it, without its members; memberCount is the number that must be
// fetched before the group is whole.
struct Descriptor {
    std::string sha256;
    std::string matchScope;
    bool assetDuplicatesVerified = false;
    PreviewDecision decision;
    std::int64_t memberCount = 0;
    std::optional<bool> blockedByExact;
    std::optional<NearSettings> nearSettings;
};

Descriptor descriptorFromJson(const Json& value, const std::string& path) {
    json::requireObject(value, path);
    Descriptor descriptor;
    descriptor.sha256 = json::requireString(value, reportkey::kGroupSha256, path);
    descriptor.matchScope = json::requireString(value, reportkey::kMatchScope, path);
    descriptor.assetDuplicatesVerified = json::requireBool(value, reportkey::kAssetDuplicatesVerified, path);
    descriptor.decision = previewDecisionFromJson(json::requireObjectMember(value, reportkey::kDecision, path),
                                                  json::fieldPath(path, reportkey::kDecision));
    descriptor.memberCount = json::requireInt64(value, reportkey::kMemberCount, path);
    descriptor.blockedByExact = json::optionalBool(value, reportkey::kBlockedByExact, path);
    if (const Json* settings = json::member(value, reportkey::kNearSettings)) {
        descriptor.nearSettings = nearSettingsFromJson(*settings, json::fieldPath(path, reportkey::kNearSettings));
    }
    return descriptor;
}

// The decoder gets the element's own path, index included, so a decode error can name the entry
// that failed. An empty array is accepted here; the callers refuse it by count.
template <typename Item, typename Decode>
std::vector<Item> itemsFromJson(const Json& object, const std::string& path, Decode decode) {
    const Json& array = json::requireArrayMember(object, reportkey::kPageItems, path);
    std::string itemsPath = json::fieldPath(path, reportkey::kPageItems);
    std::vector<Item> items;
    items.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) items.push_back(decode(array[i], json::indexPath(itemsPath, i)));
    return items;
}

// One decoded page, not yet judged: an unsound envelope is kept as a flag, so the rest of the page
// must still decode, and the caller refuses it together with wrong offsets and counts.
template <typename Item>
struct Page {
    bool soundEnvelope = false;
    std::int64_t offset = 0;
    std::int64_t total = 0;
    bool complete = false;
    std::vector<Item> items;
};

template <typename Item, typename Decode>
Page<Item> pageFromJson(const Json& document, Decode decode) {
    json::requireObject(document, "");
    Page<Item> page;
    page.soundEnvelope = soundEnvelope(document);
    page.offset = json::requireInt64(document, reportkey::kPageOffset, "");
    page.total = json::requireInt64(document, reportkey::kPageTotal, "");
    page.complete = json::requireBool(document, reportkey::kPageComplete, "");
    page.items = itemsFromJson<Item>(document, "", decode);
    return page;
}

PreviewMember memberFromJson(const Json& value, const std::string& path) { return previewMemberFromJson(value, path); }

// A members page continues a group exactly where the members held so far end.
void checkMembersPage(const Page<PreviewMember>& page, std::int64_t held, std::int64_t memberCount) {
    // With 500 of 1200 members held, the page must start at 500, give 1200 as its total and bring
    // 1 to 700 members, or fewer if the page limit is lower. An empty page would make the loop in
    // assemble ask for the same offset again without end. The complete flag must be true even when
    // further pages follow, so it does not mark the last page.
    const auto count = static_cast<std::int64_t>(page.items.size());
    if (!page.soundEnvelope || !page.complete || page.offset != held || page.total != memberCount || count < 1 ||
        count > LibraryPagedResults::kMemberPageLimit || count > memberCount - held) {
        refuse();
    }
}

}  // namespace

// Splits a groups page into runs of neighbouring groups, one run for each batch request; the sizes
// add up to the number of counts. A group is charged one member page at most, since a batch brings
// no more than that for it. With a page limit of 100 and a budget of 250, say, counts of 90, 300,
// 50 and 20 cost 90 + 100 + 50 = 240, the last would make 260, and the result is 3, 1.
std::vector<std::size_t> LibraryPagedResults::batchSizes(const std::vector<std::int64_t>& memberCounts) {
    std::vector<std::size_t> sizes;
    std::size_t start = 0;
    while (start < memberCounts.size()) {
        // The first group of a run is taken without a budget test, so a run holds at least one
        // group and the outer loop moves on.
        std::size_t size = 1;
        std::int64_t budget = std::min(memberCounts[start], kMemberPageLimit);
        while (start + size < memberCounts.size() && size < static_cast<std::size_t>(kGroupPageLimit)) {
            std::int64_t next = std::min(memberCounts[start + size], kMemberPageLimit);
            if (budget + next > kBatchMemberBudget) break;
            budget += next;
            ++size;
        }
        sizes.push_back(size);
        start += size;
    }
    return sizes;
}

LibraryIndexOutput LibraryPagedResults::assemble(std::string_view summaryBytes, const GroupsPageFetch& groupsPage,
                                                 const MembersPageFetch& membersPage,
                                                 const MembersBatchFetch& membersBatch, const Progress& progress,
                                                 concurrency::CancellationToken cancel) {
    concurrency::throwIfCancelled(cancel);

    // The summary is read twice: as the paging summary and as the report header.
    const Json summary = readDocument(summaryBytes);
    json::requireObject(summary, "");
    const bool outputPaged = json::requireBool(summary, reportkey::kOutputPaged, "");
    const std::int64_t exactGroupCount = json::requireInt64(summary, reportkey::kExactGroupCount, "");
    const std::int64_t similarGroupCount = json::requireInt64(summary, reportkey::kSimilarGroupCount, "");
    const Json& coverageJson = json::requireObjectMember(summary, reportkey::kIndexCoverage, "");
    ScanCoverage coverage;
    coverage.selectionCount = json::requireInt64(coverageJson, reportkey::kCoverageSelected, reportkey::kIndexCoverage);
    coverage.visitedCount = json::requireInt64(coverageJson, reportkey::kCoverageVisited, reportkey::kIndexCoverage);
    const Json& skippedJson =
        json::requireObjectMember(coverageJson, reportkey::kCoverageSkipped, reportkey::kIndexCoverage);
    for (const auto& [reason, count] : skippedJson.items()) {
        coverage.skipped[reason] = json::asInt64(count, json::fieldPath("indexCoverage.skipped", reason));
    }
    PreviewReport header = previewReportFromJson(summary);

    // Validated here before any groups are fetched, and once more in finish with the groups in
    // place.
    header.validate();

    std::int64_t total = 0;
    // The order of the tests matters: total is written by the overflow check, so the comparison
    // with resourceCount must follow it. A missing similar list is refused as well as a filled
    // one; the summary has to carry it empty.
    if (!outputPaged || exactGroupCount < 0 || similarGroupCount < 0 ||
        __builtin_add_overflow(exactGroupCount, similarGroupCount, &total) || header.resourceCount < total ||
        !header.exactResourceGroups.empty() || !header.similarGroups || !header.similarGroups->empty()) {
        refuse();
    }

    coverage.validate(header.resourceCount, header.assetCount, ReviewScope::photosLibrary);

    // Both successful ways out of assemble pass through here. The cancel check follows the
    // validation, so a cancellation that arrives meanwhile still ends in an error and not in a
    // result.
    auto finish = [&](PreviewReport report) {
        report.validate();
        concurrency::throwIfCancelled(cancel);
        LibraryIndexOutput output;
        output.report = std::move(report);
        output.selectionCount = coverage.selectionCount;
        output.visitedCount = coverage.visitedCount;
        output.skipped = coverage.skipped;
        return output;
    };

    // With no groups there is nothing to page: no fetch is made and progress is not called.
    if (total == 0) {
        header.exactResourceGroups.clear();
        header.similarGroups = std::vector<PreviewGroup>{};
        return finish(std::move(header));
    }

    // Groups taken in so far, and at the same time the offset of the next page.
    std::int64_t groupsDone = 0;
    // Sized once from the summary, so the lists never hold a grown copy beside the old one. A count too
    // large to reserve is refused like any other that disagrees with the resources.
    std::vector<PreviewGroup> exact;
    std::vector<PreviewGroup> similar;
    try {
        exact.reserve(static_cast<std::size_t>(exactGroupCount));
        similar.reserve(static_cast<std::size_t>(similarGroupCount));
    } catch (const std::length_error&) {
        refuse();
    } catch (const std::bad_alloc&) {
        refuse();
    }
    // First member pages from the batches, by group identifier. They are taken out again while the
    // same groups page is processed, so the map is empty between pages.
    std::map<std::string, std::vector<PreviewMember>> batched;

    while (groupsDone < total) {
        concurrency::throwIfCancelled(cancel);
        std::string pageBytes = groupsPage(groupsDone);
        concurrency::throwIfCancelled(cancel);
        const Json pageJson = readDocument(pageBytes);
        auto page = pageFromJson<Descriptor>(pageJson, descriptorFromJson);
        const auto itemCount = static_cast<std::int64_t>(page.items.size());
        // With 200 of 250 groups done, the page must start at 200 and hold 1 to 50 groups. An
        // empty page is refused because groupsDone would not advance and the loop would not end.
        if (!page.soundEnvelope || !page.complete || page.offset != groupsDone || page.total != total || itemCount < 1 ||
            itemCount > kGroupPageLimit || itemCount > total - groupsDone) {
            refuse();
        }
        for (std::size_t i = 0; i < page.items.size(); ++i) {
            const Descriptor& descriptor = page.items[i];
            // Bounds the member fetch below: a group needs at least two members and cannot have
            // more than the report has resources.
            if (descriptor.memberCount < 2 || descriptor.memberCount > header.resourceCount) refuse();
            // A page's own repeats here; repeats across pages once every group is in (see below).
            for (std::size_t j = 0; j < i; ++j) {
                // Identifiers must differ within a page because they are the keys of batched: a
                // repeat would overwrite the members stored first. Comparing all pairs stays
                // affordable as the page is capped at kGroupPageLimit.
                if (page.items[j].sha256 == descriptor.sha256) refuse();
            }
        }

        // The batch function may be empty; the members then come entirely from the group-by-group
        // loop below.
        if (membersBatch) {
            std::vector<std::int64_t> counts;
            for (const auto& descriptor : page.items) counts.push_back(descriptor.memberCount);
            std::size_t start = 0;
            for (std::size_t size : batchSizes(counts)) {
                std::vector<std::string> ids;
                for (std::size_t i = start; i < start + size; ++i) ids.push_back(page.items[i].sha256);
                concurrency::throwIfCancelled(cancel);
                std::string batchBytes = membersBatch(ids);
                concurrency::throwIfCancelled(cancel);
                const Json batch = readDocument(batchBytes);
                json::requireObject(batch, "");
                const bool sound = soundEnvelope(batch);
                const Json& entries = json::requireArrayMember(batch, reportkey::kPages, "");
                // The reply must answer in the order asked: entry e belongs to ids[e], which is
                // page.items[start + e].
                if (!sound || entries.size() != ids.size()) refuse();
                for (std::size_t e = 0; e < entries.size(); ++e) {
                    const std::string path = json::indexPath(reportkey::kPages, e);
                    const Json& entry = json::requireObject(entries[e], path);
                    const std::string groupID = json::requireString(entry, reportkey::kGroupID, path);
                    const std::int64_t offset = json::requireInt64(entry, reportkey::kPageOffset, path);
                    const std::int64_t entryTotal = json::requireInt64(entry, reportkey::kPageTotal, path);
                    const bool complete = json::requireBool(entry, reportkey::kPageComplete, path);
                    auto items = itemsFromJson<PreviewMember>(entry, path, memberFromJson);
                    const auto count = static_cast<std::int64_t>(items.size());
                    // count may be below entryTotal: a batch brings just the first page of a large
                    // group, hence offset 0, and the loop below fetches the rest.
                    if (groupID != ids[e] || offset != 0 || !complete || entryTotal != page.items[start + e].memberCount ||
                        count < 1 || count > kMemberPageLimit || count > entryTotal) {
                        refuse();
                    }
                    batched[groupID] = std::move(items);
                }
                start += size;
            }
        }

        for (std::size_t position = 0; position < page.items.size(); ++position) {
            Descriptor& descriptor = page.items[position];
            // Position in the whole list, where the exact groups come first. With 3 exact groups
            // and 2 groups done, position 0 is g = 2 and goes to exact, position 1 is g = 3 and
            // goes to similar.
            const std::int64_t g = groupsDone + static_cast<std::int64_t>(position);
            std::vector<PreviewMember> members;
            if (auto it = batched.find(descriptor.sha256); it != batched.end()) {
                members = std::move(it->second);
                batched.erase(it);
            }
            // Starts from the batched members, or from none. checkMembersPage lets through no more
            // than are missing, so the loop ends at exactly memberCount.
            while (static_cast<std::int64_t>(members.size()) < descriptor.memberCount) {
                const auto held = static_cast<std::int64_t>(members.size());
                concurrency::throwIfCancelled(cancel);
                std::string membersBytes = membersPage(descriptor.sha256, held);
                concurrency::throwIfCancelled(cancel);
                auto membersPageDoc = pageFromJson<PreviewMember>(readDocument(membersBytes), memberFromJson);
                checkMembersPage(membersPageDoc, held, descriptor.memberCount);
                for (auto& member : membersPageDoc.items) members.push_back(std::move(member));
            }
            PreviewGroup group;
            // The moves empty the descriptor, which is possible because the repeat check and the
            // batch requests for this page are already finished with it.
            group.sha256 = std::move(descriptor.sha256);
            group.matchScope = std::move(descriptor.matchScope);
            group.assetDuplicatesVerified = descriptor.assetDuplicatesVerified;
            group.members = std::move(members);
            group.decision = std::move(descriptor.decision);
            group.blockedByExact = descriptor.blockedByExact;
            group.nearSettings = descriptor.nearSettings;
            (g < exactGroupCount ? exact : similar).push_back(std::move(group));
        }

        groupsDone += itemCount;
        // Reported after each finished groups page: 50 of 200 groups give 0.25, and the last page
        // gives exactly 1.
        if (progress) progress(static_cast<double>(groupsDone) / static_cast<double>(total));
    }

    // A group repeated on a later page: sorted views of the identifiers, 16 bytes a group, where a set of
    // copies held through the whole assembly would cost ten times that.
    {
        // The views point into the group strings, so the lists must stay unchanged while they are
        // in use; the block ends before the lists are moved. Sorting puts equal identifiers side
        // by side, and since both lists go in, a group listed as exact and again as similar is
        // refused too.
        std::vector<std::string_view> ids;
        ids.reserve(exact.size() + similar.size());
        for (const auto* list : {&exact, &similar}) {
            for (const auto& group : *list) ids.emplace_back(group.sha256);
        }
        std::sort(ids.begin(), ids.end());
        if (std::adjacent_find(ids.begin(), ids.end()) != ids.end()) refuse();
    }

    header.exactResourceGroups = std::move(exact);
    header.similarGroups = std::move(similar);
    return finish(std::move(header));
}

}  // namespace lumasift
