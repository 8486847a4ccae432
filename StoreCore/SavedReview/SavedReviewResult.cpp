/*
 * Turns a report into a saved review, checks and compares saved reviews, and converts them to and
 * from JSON value trees. Building and matching share one numbering: the members of the report's
 * groups are laid out in one flat list, and asset and resource keys get slots by first appearance
 * in it. Building ends with the full check, while decoding looks only at shape and types, so a
 * decoded review still has to go through validate. Large inputs are split into slices that run
 * side by side over containers sized beforehand, with slices writing separate elements, so the
 * outcome does not depend on the number of threads.
 */
#include "StoreCore/SavedReview/SavedReviewResult.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <span>
#include <string_view>

#include "platform/concurrency/Compute.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Shared/JsonDecode.h"

namespace lumasift {

namespace {

using json::Json;

// The last second that ISO 8601 with a four-digit year can express: 9999-12-31T23:59:59Z.
constexpr double kLastWritableSecond = 253'402'300'799.0;

// Being noreturn, it can end a branch without a return after it. The rule name passed in becomes
// the detail of the failure, so callers can tell the broken rules apart.
[[noreturn]] void invalid(const char* rule) { fail(SavedReviewError::invalid, rule); }

// The array length is deduced, so name sets of different sizes share this one linear search.
template <std::size_t N>
bool contains(const std::string_view (&set)[N], std::string_view key) {
    return std::find(std::begin(set), std::end(set), key) != std::end(set);
}

// A name is accepted from either set; validate refuses a member that carries a name found in
// neither.
bool isStorableMissingName(std::string_view name) {
    return contains(kMetadataFieldNames, name) || contains(kCompanionMarkers, name);
}

// The value under key, or nothing when absent; a null is refused, since saved data never holds one.
const Json* optionalMember(const Json& object, std::string_view key, std::string_view path) {
    auto it = object.find(key);
    // Absence is a normal outcome here and leaves the caller's optional empty; only a key that is
    // present with null is an error.
    if (it == object.end()) return nullptr;
    if (it->is_null()) throw json::JsonDecodeError(json::fieldPath(path, key) + ": null is not a value");
    return &*it;
}

// Only the types are checked. A negative count or an unknown name is kept as read and is left to
// validate.
CountMap countsFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    CountMap counts;
    for (const auto& [name, count] : value.items()) counts[name] = json::asInt64(count, json::fieldPath(path, name));
    return counts;
}

Json countsToJson(const CountMap& counts) {
    // Starting from an object rather than a default value makes an empty map come out as {} and
    // not as null, which decoding would refuse.
    Json out = Json::object();
    for (const auto& [name, count] : counts) out[name] = count;
    return out;
}

// The three count maps are written even when empty, so the tree has the same five keys for every
// coverage.
Json coverageToJson(const ScanCoverage& coverage) {
    Json out = Json::object();
    out["selectionCount"] = coverage.selectionCount;
    out["visitedCount"] = coverage.visitedCount;
    out["skipped"] = countsToJson(coverage.skipped);
    out["observedTypes"] = countsToJson(coverage.observedTypes);
    out["unknownMetadata"] = countsToJson(coverage.unknownMetadata);
    return out;
}

// The number of distinct values; sorts values.
std::size_t distinctCount(std::vector<std::int64_t>& values) {
    // std::unique drops only neighbouring repeats, so the sort has to come first: 3, 1, 3 becomes
    // 1, 3, 3 and counts as 2.
    std::sort(values.begin(), values.end());
    return static_cast<std::size_t>(std::unique(values.begin(), values.end()) - values.begin());
}

// Whether two groups of the same kind hold the same resource slots. The slots of every group are kept
// sorted in one flat list, so a whole-library review needs no string or set per group.
bool anyRepeatedGroup(const std::vector<SavedReviewGroup>& groups) {
    // Groups with slots {5, 2} and {2, 5} give slots 2, 5, 2, 5 and starts 0, 2, 4, so both slices
    // read 2, 5 and the groups count as repeated when their kind is the same.
    std::vector<std::int64_t> slots;
    std::vector<std::size_t> starts;
    starts.reserve(groups.size() + 1);
    for (const auto& group : groups) {
        // The start is recorded before the members are appended, so the sort below touches this
        // group's part and leaves earlier groups alone.
        starts.push_back(slots.size());
        for (const auto& member : group.members) slots.push_back(member.resourceSlot);
        std::sort(slots.begin() + static_cast<std::ptrdiff_t>(starts.back()), slots.end());
    }
    // The closing entry lets slotsOf read starts[g + 1] for the last group too.
    starts.push_back(slots.size());
    const auto kind = [&](std::size_t g) {
        // An absent match scope stands for an exact group. Kind is part of the comparison, so an
        // exact and a similar group may hold the same slots without being repeats.
        return groups[g].matchScope ? std::string_view(*groups[g].matchScope) : kExactMatchScope;
    };
    const auto slotsOf = [&](std::size_t g) {
        // The view points into slots, so it may be taken only once that list has stopped growing.
        return std::span<const std::int64_t>(slots.data() + starts[g], starts[g + 1] - starts[g]);
    };
    // Indexes are sorted instead of groups: the review is const here, and moving whole groups
    // about would cost far more.
    std::vector<std::size_t> order(groups.size());
    for (std::size_t g = 0; g < order.size(); ++g) order[g] = g;
    const auto less = [&](std::size_t a, std::size_t b) {
        if (const auto c = kind(a) <=> kind(b); c != 0) return c < 0;
        const auto x = slotsOf(a);
        const auto y = slotsOf(b);
        return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    };
    std::sort(order.begin(), order.end(), less);
    for (std::size_t i = 1; i < order.size(); ++i) {
        // In sorted order the earlier entry is never greater, so "not less" means equal, and equal
        // groups always end up next to each other.
        if (!less(order[i - 1], order[i])) return true;
    }
    return false;
}

// missingMetadata sorted.
SavedReviewMember savedMember(const PreviewMember& member, std::int64_t assetSlot, std::int64_t resourceSlot) {
    // The asset and resource identifiers are left behind here; only their slots go on. Sorting the
    // names gives members with the same set of names equal lists, which the slot agreement check
    // in validate and operator== rely on.
    SavedReviewMember saved;
    saved.assetSlot = assetSlot;
    saved.resourceSlot = resourceSlot;
    saved.byteCount = member.byteCount;
    saved.missingMetadata = member.missingMetadata;
    std::sort(saved.missingMetadata.begin(), saved.missingMetadata.end());
    saved.distance = member.distance;
    return saved;
}

// matchScope only when the report group's is exactly kSimilarMatchScope; nearSettings as they are.
void takeGroupKind(SavedReviewGroup& saved, const PreviewGroup& group) {
    if (group.matchScope == kSimilarMatchScope) saved.matchScope = std::string(kSimilarMatchScope);
    // The settings are copied even for a group that is not similar. They are not dropped silently:
    // validate checks them on any group that has them.
    saved.nearSettings = group.nearSettings;
}

// Runs work(part) for every part in [0, parts) side by side, part 0 on this thread. The first failure, in
// part order, is passed on once all have ended.
template <typename Work>
void inReportParts(std::size_t parts, const Work& work) {
    std::vector<std::function<void()>> pieces;
    pieces.reserve(parts);
    // The part number is captured by value because the loop variable changes, while work is
    // captured by reference and stays alive since the call below returns only after the pieces
    // have ended.
    for (std::size_t part = 0; part < parts; ++part) pieces.emplace_back([&work, part] { work(part); });
    concurrency::runSideBySide(pieces);
}

// How many slices of count items run side by side: one for a small count.
std::size_t reportSliceCount(std::size_t count) {
    constexpr std::size_t kLeastSlice = 8192;
    // The lower limit of 1 also keeps the clamp below valid, whose upper limit must not be under
    // its lower one. With 4 cores allowed, 8,191 items give 1 slice, 25,000 give 3 and 100,000
    // give 4.
    const std::size_t threads = std::clamp<std::size_t>(allowedCoreCount(), 1, 8);
    return std::clamp<std::size_t>(count / kLeastSlice, 1, threads);
}

// Runs work(begin, end) over [0, count) in contiguous slices side by side.
template <typename Work>
void inReportSlices(std::size_t count, const Work& work) {
    const std::size_t slices = reportSliceCount(count);
    // Multiplying before dividing makes neighbouring slices meet exactly: 25,000 items in 3 slices
    // split at 8,333 and 16,666. A count of 0 still runs one slice, with the empty range [0, 0).
    inReportParts(slices, [&](std::size_t k) { work(count * k / slices, count * (k + 1) / slices); });
}

// Numbers the keys of items from 1 in order of their first appearance, as one pass with a table of keys
// would, in passes side by side: in shards of the hash, each item's first item with the same key; then the
// first appearances counted per slice and numbered after those of the slices before; then every other item
// takes its first's number. same(a, b) compares the keys of two items whose hashes are equal.
template <typename Same>
std::vector<std::int64_t> numberedByFirstAppearance(const std::vector<std::uint64_t>& hashes, const Same& same) {
    // For keys A, B, A, C the first pass gives first = 0, 1, 0, 3, and the numbers come out as 1,
    // 2, 1, 3.
    const std::size_t count = hashes.size();
    constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    const std::size_t shards = reportSliceCount(count);
    // The shard takes the hash's high bits, the table its low ones.
    const auto shardOf = [&](std::uint64_t hash) { return static_cast<std::size_t>((hash >> 40) % shards); };
    // Equal keys have equal hashes and so land in the same shard, which means one shard can settle
    // a key alone. An element is written only by the shard its hash belongs to, so no lock is
    // needed.
    std::vector<std::size_t> first(count);
    inReportParts(shards, [&](std::size_t shard) {
        std::size_t members = 0;
        // The shard's items are counted first so that its table can be given its final size and
        // never has to be rebuilt.
        for (const std::uint64_t hash : hashes) members += shardOf(hash) == shard ? 1 : 0;
        std::size_t cells = 16;
        while (cells < members * 2) cells *= 2;
        // The mask works only because the cell count is a power of two. With at least twice as
        // many cells as members there is always an empty one, so the probe below must end: 10
        // members get 32 cells.
        const std::size_t mask = cells - 1;
        std::vector<std::size_t> table(cells, kNone);  // the first item of each key of this shard
        // Items must be visited in rising order: the first to claim a cell is then the earliest
        // item with that key, which is what the numbering is based on.
        for (std::size_t item = 0; item < count; ++item) {
            const std::uint64_t hash = hashes[item];
            if (shardOf(hash) != shard) continue;
            for (std::size_t at = hash & mask;; at = (at + 1) & mask) {
                const std::size_t held = table[at];
                if (held == kNone) {
                    table[at] = item;
                    first[item] = item;
                    break;
                }
                // The full hash is compared before the keys, which is cheaper and keeps the
                // promise that same is asked only about equal hashes. On a mismatch the probe
                // moves on to the next cell, wrapping at the end of the table.
                if (hashes[held] == hash && same(held, item)) {
                    first[item] = held;
                    break;
                }
            }
        }
    });
    const std::size_t slices = reportSliceCount(count);
    const auto sliceBegin = [&](std::size_t k) { return count * k / slices; };
    // Running totals of first appearances: slices with 3 and 2 of them give 0, 3, 5, so the second
    // slice hands out 4 and 5.
    std::vector<std::int64_t> firstsBefore(slices + 1, 0);
    for (std::size_t k = 0; k < slices; ++k) {
        std::int64_t firsts = 0;
        for (std::size_t item = sliceBegin(k); item < sliceBegin(k + 1); ++item) firsts += first[item] == item ? 1 : 0;
        firstsBefore[k + 1] = firstsBefore[k] + firsts;
    }
    std::vector<std::int64_t> number(count, 0);
    // The slice bounds must be the ones used for counting above; with others, two slices could
    // give out the same number or leave a gap.
    inReportParts(slices, [&](std::size_t k) {
        std::int64_t next = firstsBefore[k];
        for (std::size_t item = sliceBegin(k); item < sliceBegin(k + 1); ++item)
            if (first[item] == item) number[item] = ++next;
    });
    // This has to be a separate pass, since an item's first appearance may lie in another slice
    // and must already have its number. It writes only repeats and reads only firsts, so the
    // slices do not disturb one another.
    inReportSlices(count, [&](std::size_t begin, std::size_t end) {
        for (std::size_t item = begin; item < end; ++item)
            if (first[item] != item) number[item] = number[first[item]];
    });
    return number;
}

// The asset and member slots of every member of a report, in the order the saved review numbers them (by
// first appearance over the exact groups then the similar ones). The report outlives it.
class ReportSlotNumbers {
public:
    explicit ReportSlotNumbers(const PreviewReport& report) {
        // The order in which groups are collected here fixes both the slot numbers and the group
        // indexes of the saved review, including the one kept as selectedGroup.
        groups_.reserve(report.groupCount());
        for (const auto& group : report.exactResourceGroups) groups_.push_back(&group);
        if (report.similarGroups) {
            for (const auto& group : *report.similarGroups) groups_.push_back(&group);
        }
        starts_.reserve(groups_.size() + 1);
        std::size_t members = 0;
        for (const PreviewGroup* group : groups_) {
            // With groups of 2 and 3 members the starts are 0, 2, 5, and member i of group g sits
            // at starts_[g] + i in the flat lists.
            starts_.push_back(members);
            members += group->members.size();
        }
        starts_.push_back(members);
        // All flat lists get their full length before the slices run, since growing them during
        // the pass would move elements that other threads are writing.
        members_.resize(members);
        std::vector<std::uint64_t> assetHashes(members);
        std::vector<std::uint64_t> memberHashes(members);
        joined_.resize(members);
        // Slices are cut by group, and the groups' member ranges do not overlap, so two slices
        // never write the same position.
        inReportSlices(groups_.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t g = begin; g < end; ++g) {
                std::size_t at = starts_[g];
                for (const PreviewMember& member : groups_[g]->members) {
                    members_[at] = &member;
                    assetHashes[at] = std::hash<std::string_view>{}(member.assetID);
                    memberHashes[at] = memberKeyHash(member, joined_[at]);
                    ++at;
                }
            }
        });
        assets_ = numberedByFirstAppearance(
            assetHashes, [&](std::size_t a, std::size_t b) { return members_[a]->assetID == members_[b]->assetID; });
        // The joined flags are compared first, so sameMemberKey needs only one flag for both
        // members and never sets a split key against a whole one.
        resources_ = numberedByFirstAppearance(memberHashes, [&](std::size_t a, std::size_t b) {
            return joined_[a] == joined_[b] && sameMemberKey(*members_[a], *members_[b], joined_[a] != 0);
        });
    }

    std::size_t groupCount() const { return groups_.size(); }
    const PreviewGroup& group(std::size_t g) const { return *groups_[g]; }

    // Reads only finished tables and builds a fresh group, so it may be called for different
    // groups at the same time. The index must be below groupCount().
    SavedReviewGroup saved(std::size_t g) const {
        const PreviewGroup& from = *groups_[g];
        SavedReviewGroup saved;
        saved.members.reserve(from.members.size());
        for (std::size_t i = 0; i < from.members.size(); ++i)
            saved.members.push_back(savedMember(from.members[i], assets_[starts_[g] + i], resources_[starts_[g] + i]));
        takeGroupKind(saved, from);
        return saved;
    }

    // Whether saved(g) would equal kept, without building it.
    bool matches(std::size_t g, const SavedReviewGroup& kept) const {
        // The size test also guards the member loop, which indexes both lists with the same i.
        const PreviewGroup& group = *groups_[g];
        if (group.members.size() != kept.members.size()) return false;
        // An absent scope in the saved group must go with a report group that is not similar. The
        // line after it then refuses a saved scope of any other name, which fromReport never
        // produces.
        if ((group.matchScope == kSimilarMatchScope) != kept.matchScope.has_value()) return false;
        if (kept.matchScope && *kept.matchScope != kSimilarMatchScope) return false;
        if (group.nearSettings != kept.nearSettings) return false;
        for (std::size_t i = 0; i < group.members.size(); ++i) {
            const PreviewMember& member = group.members[i];
            const SavedReviewMember& saved = kept.members[i];
            if (assets_[starts_[g] + i] != saved.assetSlot || resources_[starts_[g] + i] != saved.resourceSlot ||
                member.byteCount != saved.byteCount || member.distance != saved.distance ||
                !sameNames(member.missingMetadata, saved.missingMetadata)) {
                return false;
            }
        }
        return true;
    }

private:
    // Whether names, sorted, are sorted (as a saved member keeps them).
    static bool sameNames(const std::vector<std::string>& names, const std::vector<std::string>& sorted) {
        // Names that are already in order are compared in place; a copy is made only when they
        // need sorting.
        if (names.size() != sorted.size()) return false;
        if (std::is_sorted(names.begin(), names.end())) return names == sorted;
        std::vector<std::string> copy = names;
        std::sort(copy.begin(), copy.end());
        return copy == sorted;
    }

    // The member key is assetID "|" resourceID. Parts without "|" hash as the two parts: such a key holds
    // one "|" and splits back into its parts at it. Any other key, holding two "|" or more (joined), hashes
    // whole, so keys that only the concatenation makes equal share their slot; the two kinds never match.
    static std::uint64_t memberKeyHash(const PreviewMember& member, char& joined) {
        // Asset "a|b" with resource "c" and asset "a" with resource "b|c" both make the key
        // "a|b|c" and must get one resource slot, so both are marked joined and hashed as the
        // whole text.
        joined = member.assetID.find('|') != std::string::npos || member.resourceID.find('|') != std::string::npos;
        if (joined) return std::hash<std::string>{}(member.id());
        const std::uint64_t a = std::hash<std::string_view>{}(member.assetID);
        // The mix depends on the order of the two parts, so swapping them generally gives another
        // hash. A collision costs only an extra comparison, because sameMemberKey has the last
        // word.
        return a ^ (std::hash<std::string_view>{}(member.resourceID) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }

    static bool sameMemberKey(const PreviewMember& a, const PreviewMember& b, bool joined) {
        if (!joined) return a.assetID == b.assetID && a.resourceID == b.resourceID;
        return a.id() == b.id();
    }

    // Points into the report's own groups, exact ones first; position g here is also the index of
    // the group in the saved review.
    std::vector<const PreviewGroup*> groups_;
    std::vector<std::size_t> starts_;  // each group's first member; the member count last
    std::vector<const PreviewMember*> members_;
    // One char per member rather than vector<bool>, whose packed bits would make slices that write
    // neighbouring members touch the same memory.
    std::vector<char> joined_;
    // Slots from 1 upwards, one per position in the flat member list; an asset or resource that
    // occurs again has the same number at each of its positions.
    std::vector<std::int64_t> assets_;
    std::vector<std::int64_t> resources_;
};

}  // namespace

double secondsSince1970Now() {
    // This is the wall clock, which can be set back, so a completion time may appear to lie ahead
    // of a later reading; validate allows for that with its leeway.
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration<double>(since).count();
}

bool SavedReviewGroup::isValid() const {
    if (members.size() < 2) return false;
    std::vector<std::int64_t> resources;
    resources.reserve(members.size());
    bool twoAssets = false;
    for (const auto& member : members) {
        resources.push_back(member.resourceSlot);
        // Comparing with the first member alone is enough: if no asset differs from it, there is
        // only one asset. Slots 1, 1, 2 pass at the third member.
        twoAssets = twoAssets || member.assetSlot != members.front().assetSlot;
    }
    if (distinctCount(resources) != members.size() || !twoAssets) return false;
    // An exact group is finished here. Near settings on such a group are not judged by this method
    // but by validate.
    if (!matchScope) return true;
    if (*matchScope != kSimilarMatchScope) return false;
    if (!nearSettings || !nearSettings->isValid()) return false;
    return std::all_of(members.begin(), members.end(),
                       [](const SavedReviewMember& member) { return member.distance && *member.distance >= 0; });
}

SavedReviewResult SavedReviewResult::fromReport(const PreviewReport& report, ReviewScope scope, double completedAt,
                                                const ScanCoverage& coverage,
                                                const std::optional<std::string>& openGroupID, double now) {
    SavedReviewResult result;
    result.scope = scope;
    result.completedAt = completedAt;
    result.coverage = coverage;
    result.resourceCount = report.resourceCount;
    result.assetCount = report.assetCount;
    result.nearSkipped = report.nearSkipped;
    // The slots in order of first appearance, numbered from views of the report's own strings: a
    // whole-library report would otherwise copy every asset and member key. Its groups are made in slices
    // side by side.
    const ReportSlotNumbers slots(report);
    // The groups exist before the slices start, so a slice only assigns to its own indexes and the
    // vector is never resized meanwhile.
    result.groups.resize(slots.groupCount());
    inReportSlices(slots.groupCount(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end; ++g) result.groups[g] = slots.saved(g);
    });
    // The first group with the identifier wins. When none has it, the selection stays empty and no
    // error is raised.
    if (openGroupID) {
        for (std::size_t g = 0; g < slots.groupCount(); ++g) {
            if (slots.group(g).sha256 == *openGroupID) {
                result.selectedGroup = static_cast<std::int64_t>(g);
                break;
            }
        }
    }
    // The check comes last, once the selection is set, so a caller never receives a result that
    // breaks a rule.
    result.validate(scope, now);
    return result;
}

bool matchesReport(const SavedReviewResult& saved, const PreviewReport& report, ReviewScope scope) {
    // These cheap comparisons spare the slot numbering for an obvious mismatch. The group count
    // must agree before the slices below index saved.groups.
    if (saved.schemaVersion != 1 || saved.scope != scope || saved.resourceCount != report.resourceCount ||
        saved.assetCount != report.assetCount || saved.nearSkipped != report.nearSkipped ||
        saved.groups.size() != report.groupCount()) {
        return false;
    }
    const ReportSlotNumbers slots(report);
    // One mismatch makes the other slices stop at their next group. Relaxed reads are enough,
    // since a late view of the flag only costs extra work and the final answer is read after all
    // slices have ended.
    std::atomic<bool> same = true;
    inReportSlices(slots.groupCount(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t g = begin; g < end && same.load(std::memory_order_relaxed); ++g) {
            if (!slots.matches(g, saved.groups[g])) same = false;
        }
    });
    return same;
}

bool equalApartFromSelection(const SavedReviewResult& a, const SavedReviewResult& b, ComparedBinding binding) {
    // One review shared by its holders is equal to itself.
    if (&a == &b) return true;
    // Small fields come before the groups, so most differences show before the long comparison.
    // The completion time is compared exactly, so a time with a fraction differs from the same
    // time after it was written and read back.
    return a.schemaVersion == b.schemaVersion && a.scope == b.scope && a.completedAt == b.completedAt &&
           a.coverage == b.coverage && a.resourceCount == b.resourceCount && a.assetCount == b.assetCount &&
           a.nearSkipped == b.nearSkipped &&
           (binding == ComparedBinding::ignored || a.decisionBinding == b.decisionBinding) && a.groups == b.groups;
}

// A wrong version or scope is reported before anything else, as incompatible rather than invalid,
// so a review of another kind is not taken for a damaged one.
void SavedReviewResult::validate(ReviewScope expectedScope, double now) const {
    if (schemaVersion != 1) fail(SavedReviewError::incompatible, "schemaVersion");
    if (scope != expectedScope) fail(SavedReviewError::incompatible, "scope");

    // The coverage check's own detail is replaced by the single rule name "coverage"; exceptions
    // of other types pass through untouched.
    try {
        coverage.validate(resourceCount, assetCount, scope);
    } catch (const Failure<SavedReviewError>&) {
        invalid("coverage");
    }

    if (nearSkipped) {
        std::int64_t total = 0;
        for (const auto& [reason, count] : *nearSkipped) {
            // Both the single counts and their sum are limited. With 10 resources, counts of 6 and
            // 5 each pass here, but their total of 11 is refused below.
            if (!isNearSkipReason(reason) || count < 0 || count > resourceCount) invalid("nearSkipped");
            // Single counts may be as large as resourceCount, so the sum could exceed 64 bits; an
            // overflow is refused instead of wrapping to a small total.
            if (__builtin_add_overflow(total, count, &total)) invalid("nearSkipped");
        }
        if (total > resourceCount) invalid("nearSkipped");
    }

    // The finite test is needed because NaN compares false with everything and would slip past the
    // other two. With now at 1,000, a time of 1,300 is accepted and 1,301 is refused.
    if (!std::isfinite(completedAt) || completedAt < 0 || completedAt > now + kCompletionTimeLeewaySeconds)
        invalid("completedAt");

    // resourceCount >= assetCount >= 0 after the coverage check.
    if (groups.size() > static_cast<std::uint64_t>(resourceCount)) invalid("groupCount");

    std::size_t memberCount = 0;
    for (const auto& group : groups) memberCount += group.members.size();
    // The checks below read the review only, so a whole library's are run side by side; the failure
    // reported is the one this order meets first.
    const auto slotCounts = [&] {
        // Slots are counted over the whole review, so a resource that appears in several groups
        // counts once against resourceCount. The lists are local to this check because it may run
        // beside the others.
        std::vector<std::int64_t> resourceSlots;
        std::vector<std::int64_t> assetSlots;
        resourceSlots.reserve(memberCount);
        assetSlots.reserve(memberCount);
        for (const auto& group : groups) {
            for (const auto& member : group.members) {
                resourceSlots.push_back(member.resourceSlot);
                assetSlots.push_back(member.assetSlot);
            }
        }
        if (distinctCount(resourceSlots) > static_cast<std::uint64_t>(resourceCount) ||
            distinctCount(assetSlots) > static_cast<std::uint64_t>(assetCount))
            invalid("slotCount");
    };
    const auto groupsAndMembers = [&] {
        // All groups pass their own check before any member is looked at, so a broken group is
        // reported ahead of a bad member in an earlier group.
        for (const auto& group : groups) {
            if (!group.isValid()) invalid("group");
        }
        for (const auto& group : groups) {
            for (const auto& member : group.members) {
                if (member.assetSlot < 1 || member.assetSlot > assetCount || member.resourceSlot < 1 ||
                    member.resourceSlot > resourceCount || member.byteCount < 1 ||
                    member.byteCount > kMaximumSavedByteCount)
                    invalid("member");
                // Names come from a small fixed set, so a repeat shows within its first few entries.
                const auto& names = member.missingMetadata;
                for (auto name = names.begin(); name != names.end(); ++name) {
                    // The search covers only the names before this one and returns name itself
                    // when there is no earlier equal, so any other result means a repeat.
                    if (!isStorableMissingName(*name) || std::find(names.begin(), name, *name) != name) invalid("member");
                }
            }
        }
        // The index is 0-based: with 3 groups, 0 to 2 are allowed. A selection in a review without
        // groups is always refused.
        if (selectedGroup && (*selectedGroup < 0 || *selectedGroup >= static_cast<std::int64_t>(groups.size())))
            invalid("selectedGroup");
    };
    const auto repeatedGroups = [&] {
        if (anyRepeatedGroup(groups)) invalid("groupKey");
    };
    // Every member of a resource slot must agree with the others on asset, size and missing metadata.
    const auto slotAgreement = [&] {
        // Pointers are sorted so that no member is copied.
        std::vector<const SavedReviewMember*> bySlot;
        bySlot.reserve(memberCount);
        for (const auto& group : groups) {
            for (const auto& member : group.members) bySlot.push_back(&member);
        }
        std::sort(bySlot.begin(), bySlot.end(), [](const SavedReviewMember* a, const SavedReviewMember* b) {
            return a->resourceSlot < b->resourceSlot;
        });
        for (std::size_t i = 1; i < bySlot.size(); ++i) {
            const SavedReviewMember& first = *bySlot[i - 1];
            const SavedReviewMember& member = *bySlot[i];
            // Members of one slot are neighbours after the sort, and equality carries along the
            // chain, so comparing neighbours covers the whole slot. Distance is left out on
            // purpose of the rule: the same resource may have another distance in another group.
            if (first.resourceSlot == member.resourceSlot &&
                (first.assetSlot != member.assetSlot || first.byteCount != member.byteCount ||
                 first.missingMetadata != member.missingMetadata))
                invalid("resourceSlot");
        }
    };
    const auto nearSettingsAndBinding = [&] {
        for (const auto& group : groups) {
            // Applies to exact groups too, which isValid lets through without looking at their
            // settings. The distance is handed to accepts as an optional, so a missing one is
            // judged there.
            if (!group.nearSettings) continue;
            if (!group.nearSettings->isValid()) invalid("nearSettings");
            for (const auto& member : group.members) {
                if (!group.nearSettings->accepts(member.distance)) invalid("nearSettings");
            }
        }
        if (decisionBinding) {
            // The receipt's own failure is passed on unchanged. The rules after it tie the receipt
            // to this review: the same scope, and one token for each group.
            decisionBinding->validate();
            if (decisionBinding->scope != expectedScope || decisionBinding->groupTokens.size() != groups.size())
                invalid("decisionBinding");
        }
    };
    // A small review is checked on the caller's thread alone.
    constexpr std::size_t kLeastMembersSideBySide = 16'384;
    // 16,383 members are still checked here in turn; from 16,384 on the checks run side by side.
    if (memberCount < kLeastMembersSideBySide) {
        slotCounts();
        groupsAndMembers();
        repeatedGroups();
        slotAgreement();
        nearSettingsAndBinding();
        return;
    }
    // The list must keep the order of the calls above, or a large review with several broken rules
    // would report a different one than a small review does. The checks hold references to locals,
    // which is sound because this call waits for them.
    concurrency::runSideBySide({slotCounts, groupsAndMembers, repeatedGroups, slotAgreement, nearSettingsAndBinding});
}

json::Json toJson(const SavedReviewMember& value) {
    Json out = Json::object();
    out["assetSlot"] = value.assetSlot;
    out["resourceSlot"] = value.resourceSlot;
    out["byteCount"] = value.byteCount;
    // Written even when empty, because decoding requires the key; distance, by contrast, is left
    // out when absent, since a null would be refused.
    out["missingMetadata"] = value.missingMetadata;
    if (value.distance) out["distance"] = *value.distance;
    return out;
}

json::Json toJson(const SavedReviewGroup& value) {
    Json out = Json::object();
    // An explicit array keeps a group without members as [] and not null.
    Json members = Json::array();
    for (const auto& member : value.members) members.push_back(toJson(member));
    out["members"] = std::move(members);
    if (value.matchScope) out["matchScope"] = *value.matchScope;
    if (value.nearSettings) {
        out["nearSettings"] = Json{{"windowSeconds", value.nearSettings->windowSeconds},
                                   {"hammingThreshold", value.nearSettings->hammingThreshold}};
    }
    return out;
}

json::Json savedReviewTreeWithoutGroups(const SavedReviewResult& value, bool sessionFields) {
    // Checked before formatting so that a time without a written form gives the invalid failure
    // and not an exception from the empty optional below. The limit is exact: half a second past
    // the last writable second is refused.
    if (!std::isfinite(value.completedAt) || value.completedAt < 0 || value.completedAt > kLastWritableSecond)
        invalid("completedAt");
    Json out = Json::object();
    out["schemaVersion"] = value.schemaVersion;
    out["scope"] = std::string(reviewScopeName(value.scope));
    out["completedAt"] = formatIsoDate(value.completedAt).value();  // in range: checked above
    out["coverage"] = coverageToJson(value.coverage);
    out["resourceCount"] = value.resourceCount;
    out["assetCount"] = value.assetCount;
    // The key is present from the start, so toJson can fill the list in place and a streaming
    // writer finds where the groups belong.
    out["groups"] = Json::array();
    if (value.nearSkipped) out["nearSkipped"] = countsToJson(*value.nearSkipped);
    // The selection and the binding belong to the session; stopping here leaves the part of the
    // review that does not change when the user selects or binds.
    if (!sessionFields) return out;
    if (value.selectedGroup) out["selectedGroup"] = *value.selectedGroup;
    if (value.decisionBinding) out["decisionBinding"] = toJson(*value.decisionBinding);
    return out;
}

json::Json toJson(const SavedReviewResult& value) {
    Json out = savedReviewTreeWithoutGroups(value);
    Json& groups = out["groups"];
    for (const auto& group : value.groups) groups.push_back(toJson(group));
    return out;
}

// Any 64-bit integers are accepted, even a slot of 0 or a negative size; validate applies the
// ranges.
SavedReviewMember savedReviewMemberFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    SavedReviewMember member;
    member.assetSlot = json::requireInt64(value, "assetSlot", path);
    member.resourceSlot = json::requireInt64(value, "resourceSlot", path);
    member.byteCount = json::requireInt64(value, "byteCount", path);
    member.missingMetadata = json::requireStringArray(value, "missingMetadata", path);
    if (const Json* distance = optionalMember(value, "distance", path))
        member.distance = json::asInt64(*distance, json::fieldPath(path, "distance"));
    return member;
}

// An unknown match scope is kept as read and refused later by isValid, so the error here is only
// ever about shape or type.
SavedReviewGroup savedReviewGroupFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    SavedReviewGroup group;
    const Json& members = json::requireArrayMember(value, "members", path);
    const std::string membersPath = json::fieldPath(path, "members");
    group.members.reserve(members.size());
    for (std::size_t i = 0; i < members.size(); ++i)
        group.members.push_back(savedReviewMemberFromJson(members[i], json::indexPath(membersPath, i)));
    if (const Json* scope = optionalMember(value, "matchScope", path))
        group.matchScope = json::asString(*scope, json::fieldPath(path, "matchScope"));
    if (const Json* settings = optionalMember(value, "nearSettings", path))
        group.nearSettings = nearSettingsFromJson(*settings, json::fieldPath(path, "nearSettings"));
    return group;
}

// Nothing is validated here, and a result with broken rules can come back. The first missing or
// mistyped field throws, and no partial result is returned.
SavedReviewResult savedReviewResultFromJson(const Json& value, std::string_view path) {
    json::requireObject(value, path);
    SavedReviewResult result;
    result.schemaVersion = json::requireInt64(value, "schemaVersion", path);
    const std::string scope = json::requireString(value, "scope", path);
    const auto parsedScope = reviewScopeFromName(scope);
    if (!parsedScope) throw json::JsonDecodeError(json::fieldPath(path, "scope") + ": unknown scope");
    result.scope = *parsedScope;
    const std::string completedAt = json::requireString(value, "completedAt", path);
    const auto seconds = parseIsoDate(completedAt);
    if (!seconds) throw json::JsonDecodeError(json::fieldPath(path, "completedAt") + ": expected an ISO 8601 date");
    // The parsed time is in whole seconds, so writing this result again gives the same completion
    // time.
    result.completedAt = static_cast<double>(*seconds);
    result.coverage =
        scanCoverageFromJson(json::requireObjectMember(value, "coverage", path), json::fieldPath(path, "coverage"));
    result.resourceCount = json::requireInt64(value, "resourceCount", path);
    result.assetCount = json::requireInt64(value, "assetCount", path);
    const Json& groups = json::requireArrayMember(value, "groups", path);
    const std::string groupsPath = json::fieldPath(path, "groups");
    result.groups.reserve(groups.size());
    for (std::size_t i = 0; i < groups.size(); ++i)
        result.groups.push_back(savedReviewGroupFromJson(groups[i], json::indexPath(groupsPath, i)));
    if (const Json* nearSkipped = optionalMember(value, "nearSkipped", path))
        result.nearSkipped = countsFromJson(*nearSkipped, json::fieldPath(path, "nearSkipped"));
    // The index is not compared with the number of groups here; validate does that.
    if (const Json* selected = optionalMember(value, "selectedGroup", path))
        result.selectedGroup = json::asInt64(*selected, json::fieldPath(path, "selectedGroup"));
    if (const Json* binding = optionalMember(value, "decisionBinding", path))
        result.decisionBinding = decisionBindingReceiptFromJson(*binding, json::fieldPath(path, "decisionBinding"));
    return result;
}

}  // namespace lumasift
