/*
 * Ties a saved review to a ledger through a receipt with a keyed proof, and reads and changes
 * decisions for the groups of that binding. A binding checks report and review, issues the
 * receipt, and installs a session whose groups carry their record keys. Later calls on a group
 * read native identities before any lock, then take mutex_ and the store's lock, check group,
 * saved file and identities, and touch the ledger's records last. mutex_ guards the verified
 * caches, sessionMutex_ the session's fields; where both are held, mutex_ is taken first. A
 * generation counter cancels a binding overtaken by a reset.
 */
#include "StoreCore/Decisions/DecisionPolicyService.h"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/concurrency/Compute.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "platform/core/ProgrammingError.h"
#include "StoreCore/Decisions/DecisionBindingProof.h"
#include "StoreCore/Shared/Hex.h"
#include "StoreCore/Shared/StoreFileCause.h"

namespace lumasift {

namespace {

[[noreturn]] void binding(DecisionBindingError code) { fail(code); }

// Whether the ledger holds another receipt of its own in the receipt's place: only another binding (a scan
// of another copy of the application on the same folder) puts one there while a session holds the receipt.
bool boundElsewhere(const TrialLedger& ledger, const DecisionBindingReceipt& receipt) {
    // A ledger with another id, or one without any binding, does not count here: the receipt is
    // then plainly stale, and no other binding is blamed for it.
    return ledger.ledgerID == receipt.ledgerID && ledger.activeBinding && *ledger.activeBinding != receipt;
}

// staleSnapshot for a receipt the ledger does not hold; when another binding took its place, the refusal
// says so, naming the ledger's folder.
[[noreturn]] void staleReceipt(const TrialLedger& ledger, const DecisionBindingReceipt& receipt,
                               const std::filesystem::path& folder) {
    if (boundElsewhere(ledger, receipt)) {
        failWithCause(DecisionBindingError::staleSnapshot, StoreFileCause(StoreFileProblem::changedElsewhere, folder),
                      "the ledger was bound to another review");
    }
    binding(DecisionBindingError::staleSnapshot);
}

// Exact groups come first, then the similar ones, if the report has them. Tokens, view ids and
// identities are all matched to groups by position in this list, so changing the order would hand
// groups each other's record keys. The pointers lead into the report and last no longer than it
// does.
std::vector<const PreviewGroup*> reportGroups(const PreviewReport& report) {
    std::vector<const PreviewGroup*> groups;
    for (const auto& group : report.exactResourceGroups) groups.push_back(&group);
    if (report.similarGroups) {
        for (const auto& group : *report.similarGroups) groups.push_back(&group);
    }
    return groups;
}

// Members compared by their key, assetID "|" resourceID, without building it: a whole-library report has
// hundreds of thousands of members.
struct MemberKeyHash {
    // Feeding the separator between the two parts gives the hash of the joined key. It has to stay
    // in step with SameMemberKey: two members that compare equal there must hash alike here, or
    // the set and the sorted runs would miss repeats.
    std::size_t operator()(const PreviewMember* member) const {
        std::uint64_t hash = 14695981039346656037ull;  // FNV-1a over the key's bytes
        const auto feed = [&](std::string_view text) {
            for (const char c : text) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        };
        feed(member->assetID);
        feed("|");
        feed(member->resourceID);
        return static_cast<std::size_t>(hash);
    }
};

// Reads both keys as if they were joined, one character at a time. Asset "a|b" with resource "c"
// equals asset "a" with resource "b|c": both have four characters in their parts and both read
// "a|b|c". Comparing field by field would call them different.
struct SameMemberKey {
    bool operator()(const PreviewMember* a, const PreviewMember* b) const {
        const std::string_view aa = a->assetID, ar = a->resourceID, ba = b->assetID, br = b->resourceID;
        if (aa.size() + ar.size() != ba.size() + br.size()) return false;
        // The keys are equal when their bytes are, wherever the separators fall.
        std::size_t i = 0;
        const auto at = [](std::string_view asset, std::string_view resource, std::size_t k) {
            if (k < asset.size()) return asset[k];
            if (k == asset.size()) return '|';
            return resource[k - asset.size() - 1];
        };
        for (; i < aa.size() + ar.size() + 1; ++i)
            if (at(aa, ar, i) != at(ba, br, i)) return false;
        return true;
    }
};

// Whether no two groups share the field's value, compared without copying the values.
bool allDistinct(const std::vector<BoundDecisionGroup>& groups, std::string BoundDecisionGroup::*field) {
    // The views point into the groups' own strings, so groups must not change while they are in
    // use. After sorting, equal values stand side by side, and one look at neighbours finds a
    // repeat.
    std::vector<std::string_view> values;
    values.reserve(groups.size());
    for (const BoundDecisionGroup& group : groups) values.emplace_back(group.*field);
    std::sort(values.begin(), values.end());
    return std::adjacent_find(values.begin(), values.end()) == values.end();
}

// Keys sorted beside a map's keys: a whole library's are compared in one walk of both instead of a tree
// search each.
std::vector<std::string_view> sortedKeyViews(const std::vector<std::string>& keys) {
    // The views borrow from keys, which has to outlive the result and stay unchanged. Repeats are
    // kept.
    std::vector<std::string_view> sorted(keys.begin(), keys.end());
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// Whether every key of sorted (repeats allowed) is a key of map.
template <typename Map>
bool sortedKeysAllIn(const std::vector<std::string_view>& sorted, const Map& map) {
    // A few keys are searched for: a walk would visit the whole map for them.
    if (sorted.size() * 32 < map.size()) {
        // Ten keys against a map of 1000 are searched for one by one, as 320 is below 1000; forty
        // keys give 1280 and take the walk below.
        return std::all_of(sorted.begin(), sorted.end(),
                           [&](std::string_view key) { return map.contains(std::string(key)); });
    }
    // The walk relies on the map being ordered the same way as the sorted keys. It does not step
    // past a match, so a repeated key finds its entry again: a, a, c against a, b, c stops at a
    // twice, skips b and ends at c.
    auto at = map.begin();
    for (const std::string_view key : sorted) {
        while (at != map.end() && std::string_view(at->first) < key) ++at;
        if (at == map.end() || std::string_view(at->first) != key) return false;
    }
    return true;
}

// Whether sorted holds exactly map's keys, each once.
template <typename Map>
bool sortedKeysAreExactly(const std::vector<std::string_view>& sorted, const Map& map) {
    // With equal sizes the walk below cannot run past the map's end, and a repeated key cannot
    // slip through: a, a against a, b fails at the second a.
    if (sorted.size() != map.size()) return false;
    auto at = map.begin();
    for (const std::string_view key : sorted) {
        if (std::string_view(at->first) != key) return false;
        ++at;
    }
    return true;
}

// In these scopes a session needs a catalog: bindNativeSavedReview accepts no other scope, and
// verifyNativeIdentities refuses a session here that has none.
bool nativeScope(ReviewScope scope) { return scope == ReviewScope::boundedPhotos || scope == ReviewScope::photosLibrary; }

// Runs work(begin, end) over [0, count) in slices side by side, the first on this thread, and tells whether
// every slice passed. The first slice in order that throws or does not pass decides, as one pass in order
// would: its exception is passed on, or false is returned.
template <typename Work>
bool passesInKeySlices(std::size_t count, const Work& work) {
    constexpr std::size_t kLeastSlice = 8192;
    constexpr std::size_t kMostSlices = 8;
    // Rounded up, so there are at most eight slices. 100,000 items make eight slices of 12,500;
    // 20,000 items make slices of 8192, 8192 and 3616; up to 8192 items run here without starting
    // a thread.
    const std::size_t slice = std::max(kLeastSlice, (count + kMostSlices - 1) / kMostSlices);
    std::vector<concurrency::Joinable<bool>> slices;
    for (std::size_t begin = slice; begin < count; begin += slice) {
        slices.push_back(
            concurrency::startJoinable([&work, begin, end = std::min(count, begin + slice)] { return work(begin, end); }));
    }
    bool passed = true;
    std::exception_ptr failure;
    // Keeps the first failure in slice order and ignores the results of later slices. The outcomes
    // must therefore be taken in the order of their ranges, not as the threads finish.
    const auto take = [&](const auto& outcome) {
        try {
            const bool ok = outcome();
            if (passed && !failure) passed = ok;
        } catch (...) {
            if (passed && !failure) failure = std::current_exception();
        }
    };
    take([&] { return work(0, std::min(count, slice)); });
    // Each slice is waited for even after one has failed, because the slices use work by reference
    // and through it the caller's local variables.
    for (auto& later : slices) take([&] { return later.get(); });
    if (failure) std::rethrow_exception(failure);
    return passed;
}

}  // namespace

// The owner id is made anew for each service and is written into the groups it hands out, so
// verifyBoundGroup refuses a group that came from another service object.
DecisionPolicyService::DecisionPolicyService(std::shared_ptr<TrialDecisionStore> store)
    : store_(std::move(store)), ownerID_(newUuid()) {}

// ---- Receipts and proof ------------------------------------------------------------------------------

namespace {
// Set per thread: the guard below has an effect on issueReceipt only when both run on the same
// thread.
thread_local bool existingLedgerOnly = false;
}  // namespace

// Remembers the earlier value instead of clearing the flag at the end, so an inner guard going out
// of scope leaves an outer one in force.
DecisionPolicyService::ExistingLedgerOnly::ExistingLedgerOnly() : earlier_(std::exchange(existingLedgerOnly, true)) {}
DecisionPolicyService::ExistingLedgerOnly::~ExistingLedgerOnly() { existingLedgerOnly = earlier_; }

DecisionBindingReceipt DecisionPolicyService::issueReceipt(const std::vector<std::string>& identities,
                                                           FixtureScenario scenario, const SavedReviewResult& saved,
                                                           const BoundPublication& publication) {
    // The receipt is written into a copy, so the caller's review stays as it was; the binding can
    // be read from the returned receipt.
    return issueReceipt(identities, scenario, std::make_shared<SavedReviewResult>(saved), publication);
}

// Makes the receipt, puts it into the review and saves it in the ledger, alone or together with a
// publication of the review. bound is changed in place and becomes the cached verified review, so
// on success the caller must treat it as read-only from then on. identities must be in the order
// of the review's groups.
DecisionBindingReceipt DecisionPolicyService::issueReceipt(const std::vector<std::string>& identities,
                                                           FixtureScenario scenario,
                                                           const std::shared_ptr<SavedReviewResult>& bound,
                                                           const BoundPublication& publication) {
    const SavedReviewResult& saved = *bound;
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        // loadOrCreate would start a new ledger, with a new identity and no decisions. Under the
        // guard a ledger that is not there is an error instead, checked inside the store's lock.
        if (existingLedgerOnly && !store_->loadShared())
            failWithCause(DecisionBindingError::invalid, StoreFileCause(StoreFileProblem::missingFile, store_->fileURL()));
        TrialLedger ledger = store_->loadOrCreate();
        DecisionBindingReceipt receipt;
        receipt.formatVersion = 1;
        receipt.scope = store_->scope();
        receipt.snapshotID = newUuid();
        receipt.ledgerID = ledger.ledgerID;
        // Each slice writes to its own elements of the vector sized beforehand. Growing the vector
        // inside the slices would move elements under the other threads.
        receipt.fixtureScenario = scenario;
        // One keyed hash per group: a whole library's keys are made in slices on threads of their own.
        receipt.groupTokens.resize(identities.size());
        passesInKeySlices(identities.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t i = begin; i < end; ++i) receipt.groupTokens[i] = ledger.recordKey(identities[i]);
            return true;
        });
        // The payload leaves the proof out, so this filler does not influence the digest. The
        // fields set above do, and must hold their final values before the proof is made.
        receipt.proof = std::string(64, '0');
        receipt.proof = ledger.proof([&](const ByteSink& sink) { writeBindingProofPayload(saved, receipt, sink); });
        receipt.validate();

        VerifiedSavedSnapshot snapshot;
        snapshot.scope = store_->scope();
        snapshot.receipt = receipt;
        snapshot.ledgerID = ledger.ledgerID;
        snapshot.salt = ledger.salt;
        // The receipt goes into the review before it is published, because the publication is
        // handed this object. The proof stays right, since the payload leaves the review's own
        // binding out. The earlier value is kept for the failure paths below.
        const std::optional<DecisionBindingReceipt> unbound = std::exchange(bound->decisionBinding, receipt);
        snapshot.saved = bound;
        // Without a publication the ledger alone is saved, and the binding counts at once. If that
        // save fails, the review gets its earlier binding back and the caches are left as they
        // were.
        if (!publication) {
            ledger.activeBinding = receipt;
            try {
                store_->save(ledger, nullptr);
            } catch (...) {
                bound->decisionBinding = unbound;
                throw;
            }
        } else {
            // The ledger names the new review only once its file is complete, just before that file
            // replaces the earlier one; until then the earlier review keeps its binding.
            bool committed = false;
            // Set aside, not copied: the ledger itself is written with the new binding in its place, a whole
            // library's records and history not copied for it.
            std::optional<DecisionBindingReceipt> earlier = std::exchange(ledger.activeBinding, std::nullopt);
            std::shared_ptr<const TrialLedger> written;
            // The publication has to call this before it replaces the file. It gives the ledger
            // away, so it is meant to run once; written keeps the saved ledger at hand for the way
            // back.
            const BeforeCommit commit = [&] {
                ledger.activeBinding = receipt;
                written = store_->save(std::move(ledger), nullptr);
                committed = true;
            };
            bool stored = false;
            try {
                stored = publication(*bound, commit);
            } catch (...) {
                bound->decisionBinding = unbound;
                throw;
            }
            // Nothing stored the review: the caller's review is as it was given.
            if (!stored) bound->decisionBinding = unbound;
            // An interrupted or refused replacement after the commit would leave the ledger naming
            // a review that is not in place. The earlier binding is put into the ledger as it now
            // stands, so its records and history remain.
            if (committed && !stored) {
                // The file was not replaced after all: the earlier review gets its binding back, in the
                // ledger as it was written.
                std::shared_ptr<const TrialLedger> current = written ? std::move(written) : store_->loadShared();
                if (!current) binding(DecisionBindingError::invalid);
                store_->saveChange(
                    std::move(current),
                    [&](TrialLedger& restored) {
                        restored.activeBinding = std::move(earlier);
                        return true;
                    },
                    nullptr);
            }
            // A publication has to both run the commit and report the review as stored. Either one
            // alone ends as invalid, also when the ledger was just put back.
            if (!committed || !stored) binding(DecisionBindingError::invalid);
        }
        // Cached only after everything above has succeeded. The snapshot has no file and no digest
        // yet; loadVerifiedSnapshot fills them in at the first check. The mark for the checked
        // ledger belongs to the earlier binding and is dropped.
        verifiedSavedSnapshot_ = std::move(snapshot);
        sessionCheckedLedger_.reset();
        return receipt;
    });
}

// Checks that review, receipt and ledger belong together, cheapest tests first, and then makes the
// proof anew with the ledger's key. It returns silently on success and throws otherwise. It reads
// the ledger it is given, so the caller should hold the store's lock under which that ledger was
// loaded.
void DecisionPolicyService::verifyProof(const SavedReviewResult& saved, const DecisionBindingReceipt& receipt,
                                        const TrialLedger& ledger) const {
    // Every saved review here came from the saved review store, which validated it whole for its scope when
    // it read or wrote it, its own receipt included; a whole-library review is not walked again.
    if (saved.decisionBinding != receipt) receipt.validate();
    // A review without a binding compares unequal to the receipt and is refused here too. The
    // count of tokens must equal the count of groups, because a token is matched to its group by
    // position alone.
    if (saved.scope != store_->scope() || ledger.scope != store_->scope() || ledger.ledgerID != receipt.ledgerID ||
        saved.decisionBinding != receipt || receipt.groupTokens.size() != saved.groups.size()) {
        binding(DecisionBindingError::staleSnapshot);
    }
    if (ledger.activeBinding != receipt) staleReceipt(ledger, receipt, store_->folder());
    // A difference in the review's canonical content, a token, the scenario or an id changes the
    // digest. The selected group is not part of the payload, so choosing another one leaves the
    // proof valid.
    std::string proof = ledger.proof([&](const ByteSink& sink) { writeBindingProofPayload(saved, receipt, sink); });
    if (proof != receipt.proof) binding(DecisionBindingError::staleSnapshot);
}

// ---- Sessions and binding ----------------------------------------------------------------------------

std::optional<DecisionBindingReceipt> DecisionPolicyService::sessionReceipt() const {
    std::shared_ptr<const DecisionBindingReceipt> receipt = currentReceipt();
    if (!receipt) return std::nullopt;
    return *receipt;
}

// Ends the session and hands its contents to the caller, who decides where the memory is freed.
// Nothing large is destroyed while sessionMutex_ is held. The two locks are taken one after the
// other, not nested, so this cannot block against an operation that holds mutex_ and wants
// sessionMutex_.
std::shared_ptr<const void> DecisionPolicyService::resetSession() {
    // What the session lets go, the caches included: a whole library's receipt, its verified review and the
    // ledger are freed where the caller frees this.
    struct ReleasedSession {
        NativeSessionParts native;
        std::shared_ptr<const DecisionBindingReceipt> receipt;
        std::optional<VerifiedSavedSnapshot> snapshot;
        std::shared_ptr<const TrialLedger> checkedLedger;
    };
    auto released = std::make_shared<ReleasedSession>();
    {
        std::lock_guard lock(sessionMutex_);
        // Moves on even when there was no session, so that a binding still on its way notices the
        // reset when it compares generations.
        ++sessionGeneration_;
        sessionID_.reset();
        released->receipt = std::exchange(sessionReceipt_, nullptr);
        sessionReadOnly_ = true;
        // The group pointers lead into the report, so map and report leave the session together
        // and are kept by the same released object.
        released->native.catalog = std::exchange(nativeBindingCatalog_, nullptr);
        released->native.groups.swap(nativeBindingGroups_);
        released->native.report = std::exchange(nativeBindingReport_, nullptr);
        released->native.identities.swap(freshNativeIdentities_);
    }
    // The caches only hold memory now (each is checked against the receipt it is used with); they are
    // dropped unless an operation runs, which must not be waited for.
    std::unique_lock operation(mutex_, std::try_to_lock);
    if (operation.owns_lock()) {
        released->snapshot = std::exchange(verifiedSavedSnapshot_, std::nullopt);
        released->checkedLedger = std::exchange(sessionCheckedLedger_, nullptr);
    }
    return released;
}

std::vector<BoundDecisionGroup> DecisionPolicyService::installSession(const std::vector<std::string>& viewIDs,
                                                                      const DecisionBindingReceipt& receipt,
                                                                      bool readOnly) {
    // Takes the generation as it is at this call, so only a reset between here and the
    // installation cancels it. The session gets no native parts.
    return installSession(std::vector<std::string>(viewIDs), receipt, readOnly, sessionGeneration(), {});
}

// Makes the groups outside the lock, then swaps in the whole session at once, so no other thread
// sees half of it. viewIDs[i] is paired with groupTokens[i]; both must follow the order of
// reportGroups. expected is the generation the caller saw when its work began.
std::vector<BoundDecisionGroup> DecisionPolicyService::installSession(std::vector<std::string> viewIDs,
                                                                      DecisionBindingReceipt receipt, bool readOnly,
                                                                      std::uint64_t expected, NativeSessionParts native) {
    auto shared = std::make_shared<const DecisionBindingReceipt>(std::move(receipt));
    const std::string id = newUuid();
    // The slices below index the tokens without a check. More tokens than view ids would pass,
    // fewer are refused before a group is made.
    if (shared->groupTokens.size() < viewIDs.size()) throw std::out_of_range("a bound group without its token");
    // A whole library's groups are made in slices side by side: each holds five strings of its own.
    std::vector<BoundDecisionGroup> groups(viewIDs.size());
    passesInKeySlices(viewIDs.size(), [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            groups[i] = {std::move(viewIDs[i]), ownerID_, id, shared->snapshotID, static_cast<std::int64_t>(i),
                         shared->groupTokens[i]};
        }
        return true;
    });
    std::lock_guard lock(sessionMutex_);
    // A reset since the binding began (a new scan, a quit) cancelled it.
    if (sessionGeneration_ != expected) throw CancellationError();
    // An installation moves the generation as a reset does. A second binding that started from the
    // same generation is thereby cancelled, and a ledger marked as checked for the session before
    // no longer counts.
    ++sessionGeneration_;
    sessionID_ = id;
    sessionReceipt_ = std::move(shared);
    sessionReadOnly_ = readOnly;
    nativeBindingCatalog_ = std::move(native.catalog);
    nativeBindingGroups_ = std::move(native.groups);
    nativeBindingReport_ = std::move(native.report);
    freshNativeIdentities_ = std::move(native.identities);
    return groups;
}

BoundSavedReview DecisionPolicyService::bindSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                                        FixtureScenario scenario,
                                                        const std::optional<std::vector<std::string>>& identities,
                                                        const BoundPublication& publication) {
    // Works on a copy of the review and passes neither report nor catalog, so the session is not
    // native. The result's saved review carries the receipt, the caller's does not.
    return bindSavedReview(report, std::make_shared<SavedReviewResult>(saved), scenario, identities, nullptr, nullptr,
                           publication);
}

// Refuses a report whose groups repeat a member or name more distinct resources than the report
// counts, then fills ids with one distinct identity per group. A member may stand in several
// groups, as in an exact and a similar one, which is why distinct keys are counted instead of
// adding up the group sizes.
void DecisionPolicyService::checkMembersAndIdentities(const PreviewReport& report,
                                                      const std::vector<const PreviewGroup*>& groups,
                                                      std::optional<std::vector<std::string>> identities,
                                                      std::vector<std::string>& ids) const {
    std::size_t memberCount = 0;
    for (const PreviewGroup* group : groups) memberCount += group->members.size();
    // Every member's key hash beside the member, sorted by hash: the distinct keys are counted in runs of
    // equal hashes instead of in a set with a node per member.
    std::vector<std::pair<std::size_t, const PreviewMember*>> hashed(memberCount);
    {
        // The place of each group's first member, worked out ahead so that slices can write
        // without overlapping: groups of 2, 3 and 1 members start at 0, 2 and 5.
        std::vector<std::size_t> starts;
        starts.reserve(groups.size() + 1);
        std::size_t at = 0;
        for (const PreviewGroup* group : groups) {
            starts.push_back(at);
            at += group->members.size();
        }
        passesInKeySlices(groups.size(), [&](std::size_t begin, std::size_t end) {
            for (std::size_t g = begin; g < end; ++g) {
                std::size_t m = starts[g];
                for (const PreviewMember& member : groups[g]->members) hashed[m++] = {MemberKeyHash{}(&member), &member};
            }
            return true;
        });
    }
    std::sort(hashed.begin(), hashed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::int64_t distinctKeys = 0;
    // Equal keys have equal hashes, but equal hashes may hide different keys, so a run is still
    // compared by key. With A and B colliding, the run A, A, B keeps A at the front, skips the
    // second A, then swaps B into second place: two distinct keys.
    for (std::size_t run = 0; run < hashed.size();) {
        std::size_t end = run + 1;
        while (end < hashed.size() && hashed[end].first == hashed[run].first) ++end;
        // Each member of the run is compared with the distinct keys found so far in it, kept at its front, not
        // with every member before it: a key repeated in many groups costs one comparison a repeat.
        std::size_t distinct = run;
        for (std::size_t i = run; i < end; ++i) {
            bool seen = false;
            for (std::size_t j = run; j < distinct && !seen; ++j)
                seen = SameMemberKey{}(hashed[i].second, hashed[j].second);
            if (!seen) std::swap(hashed[distinct++], hashed[i]);
        }
        distinctKeys += static_cast<std::int64_t>(distinct - run);
        run = end;
    }
    // At the limit of 16 members the pairs come to 120 comparisons and need no memory; above it a
    // set keeps the work from growing with the square of the group's size.
    constexpr std::size_t kComparedPairwise = 16;  // a group's members compared in pairs up to this many
    for (const PreviewGroup* group : groups) {
        const std::vector<PreviewMember>& members = group->members;
        if (members.size() <= kComparedPairwise) {
            for (std::size_t i = 1; i < members.size(); ++i) {
                for (std::size_t j = 0; j < i; ++j) {
                    if (SameMemberKey{}(&members[i], &members[j])) binding(DecisionBindingError::invalid);
                }
            }
        } else {
            std::unordered_set<const PreviewMember*, MemberKeyHash, SameMemberKey> own;
            for (const PreviewMember& member : members) {
                if (!own.insert(&member).second) binding(DecisionBindingError::invalid);
            }
        }
    }
    if (distinctKeys > report.resourceCount) binding(DecisionBindingError::invalid);

    // Given identities are taken as they are, one per group in group order. Otherwise each group's
    // identity is derived from its content and the store's scope.
    if (identities) {
        ids = std::move(*identities);
    } else {
        for (const PreviewGroup* group : groups) ids.push_back(groupContentToken(*group, store_->scope()));
    }
    if (ids.size() != groups.size()) binding(DecisionBindingError::invalid);
    {
        // Two groups with one identity would get the same record key, and a decision on one would
        // then show on the other.
        std::vector<std::string_view> sorted(ids.begin(), ids.end());
        std::sort(sorted.begin(), sorted.end());
        if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) binding(DecisionBindingError::invalid);
    }
}

// The path that the other binding calls end in: reset the old session, check everything, issue the
// receipt, install the new session. If nativeReport is given, report has to be the same object,
// because the session keeps pointers into report and holds nativeReport to keep them valid.
BoundSavedReview DecisionPolicyService::bindSavedReview(
    const PreviewReport& report, std::shared_ptr<SavedReviewResult> shared, FixtureScenario scenario,
    std::optional<std::vector<std::string>> identities, std::shared_ptr<const PreviewReport> nativeReport,
    const std::shared_ptr<NativeReviewCatalog>& catalog, const BoundPublication& publication) {
    if (!shared) binding(DecisionBindingError::invalid);
    const SavedReviewResult& saved = *shared;
    // The binding's own reset moves the generation by one; any other reset from here on cancels it.
    const std::uint64_t generation = sessionGeneration() + 1;
    // Done before mutex_ is taken. With the generation at 7 the binding expects 8, which is what
    // this reset makes of it; another reset in between gives 9, and the check below throws.
    resetSession();
    std::lock_guard lock(mutex_);
    if (sessionGeneration() != generation) throw CancellationError();
    // The checks run side by side: the report's, the saved review's, the saved review against the report
    // (group by group) on threads of their own, the members and identities here. Each reads only its
    // inputs, and the first failure in the order they would run in turn is the one reported.
    concurrency::Joinable<void> reportValid = concurrency::startJoinable([&] { report.validate(); });
    concurrency::Joinable<void> savedValid = concurrency::startJoinable([&] { saved.validate(store_->scope()); });
    concurrency::Joinable<bool> sameReview =
        concurrency::startJoinable([&] { return matchesReport(saved, report, store_->scope()); });
    std::exception_ptr checkFailure;
    std::vector<std::string> ids;
    const std::vector<const PreviewGroup*> groups = reportGroups(report);
    // A failure here is kept back, not thrown at once: the checks on the other threads come
    // earlier in order and are reported first, and those threads still read this call's inputs.
    try {
        checkMembersAndIdentities(report, groups, std::move(identities), ids);
    } catch (...) {
        checkFailure = std::current_exception();
    }
    // The order of these waits decides which failure the caller sees when several checks fail:
    // report, saved review, their agreement, then members and identities.
    reportValid.get();
    savedValid.get();
    if (!sameReview.get()) binding(DecisionBindingError::invalid);
    if (checkFailure) std::rethrow_exception(checkFailure);

    // The checks may have taken long. This is the last test before the ledger is written, so a
    // reset up to here leaves the ledger untouched.
    if (sessionGeneration() != generation) throw CancellationError();
    NativeSessionParts native;
    // A native session's maps by record key, made from the receipt's keys once the ledger is let go.
    const auto byKey = [&](const std::vector<std::string>& keys) {
        // Inserted in key order, each at the end: a whole library's keys are not searched for their place.
        std::vector<std::size_t> order(groups.size());
        // Sorts positions instead of keys, so that keys, groups and identities stay matched: keys
        // c, a, b give the order 1, 2, 0.
        for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return keys.at(a) < keys.at(b); });
        // One map is filled on another thread and one here; they share keys and order, which
        // neither changes. The wait at the end comes before native is moved into the session.
        concurrency::Joinable<void> groupsByKey = concurrency::startJoinable([&] {
            for (const std::size_t i : order) native.groups.emplace_hint(native.groups.end(), keys[i], groups[i]);
        });
        for (const std::size_t i : order)
            native.identities.emplace_hint(native.identities.end(), keys[i], std::move(ids[i]));
        groupsByKey.get();
    };
    // Must come before byKey, for two reasons: the keys come from the receipt, and byKey moves the
    // identities away that the receipt is made from.
    DecisionBindingReceipt receipt = issueReceipt(ids, scenario, shared, publication);
    if (nativeReport) byKey(receipt.groupTokens);
    BoundSavedReview bound;
    bound.saved = std::move(shared);
    std::vector<std::string> viewIDs;
    viewIDs.reserve(groups.size());
    for (const PreviewGroup* group : groups) viewIDs.push_back(group->sha256);
    // A session counts as native through its catalog. Without a native report the catalog is left
    // out, and so are both maps.
    if (nativeReport) {
        native.catalog = catalog;
        native.report = std::move(nativeReport);
    }
    // A reset during the publication makes this throw CancellationError. The ledger has the new
    // receipt by then, but no groups are handed out for it.
    bound.groups = installSession(std::move(viewIDs), std::move(receipt), false, generation, std::move(native));
    return bound;
}

BoundSavedReview DecisionPolicyService::bindFixtureSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                                               FixtureScenario scenario,
                                                               const BoundPublication& publication) {
    // Both sides are tested, because the store's scope decides where the receipt is kept and the
    // review's scope what it describes. Identities then come from the groups' content.
    if (store_->scope() != ReviewScope::synthetic || saved.scope != ReviewScope::synthetic) {
        binding(DecisionBindingError::scopeMismatch);
    }
    return bindSavedReview(report, saved, scenario, std::nullopt, publication);
}

BoundSavedReview DecisionPolicyService::bindNativeSavedReview(const PreviewReport& report, const SavedReviewResult& saved,
                                                              const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                              std::string_view libraryContext,
                                                              const std::optional<PreparedDecisionIdentities>& prepared,
                                                              const BoundPublication& publication) {
    // The report is copied into shared ownership because the session will point into it after this
    // call has returned and the caller's report may be gone.
    return bindNativeSavedReview(std::make_shared<const PreviewReport>(report), saved, catalog, libraryContext, prepared,
                                 publication);
}

BoundSavedReview DecisionPolicyService::bindNativeSavedReview(std::shared_ptr<const PreviewReport> shared,
                                                              const SavedReviewResult& saved,
                                                              const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                              std::string_view libraryContext,
                                                              const std::optional<PreparedDecisionIdentities>& prepared,
                                                              const BoundPublication& publication) {
    return bindNativeSavedReview(std::move(shared), std::make_shared<SavedReviewResult>(saved), catalog, libraryContext,
                                 prepared, publication);
}

// Settles one identity per group, from the prepared ones or from the catalog, and then binds. The
// review is changed in place by the binding, and the report is kept by the session. Callers should
// hold no store lock, since the catalog is used here.
BoundSavedReview DecisionPolicyService::bindNativeSavedReview(std::shared_ptr<const PreviewReport> shared,
                                                              std::shared_ptr<SavedReviewResult> review,
                                                              const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                              std::string_view libraryContext,
                                                              std::optional<PreparedDecisionIdentities> prepared,
                                                              const BoundPublication& publication) {
    if (!shared || !review) binding(DecisionBindingError::invalid);
    const SavedReviewResult& saved = *review;
    const PreviewReport& report = *shared;
    // The catalog is asked before any lock is taken: its checks reach the library.
    if (!nativeScope(store_->scope()) || saved.scope != store_->scope() || !catalog ||
        catalog->libraryContext() != libraryContext) {
        binding(DecisionBindingError::scopeMismatch);
    }
    const std::vector<const PreviewGroup*> groups = reportGroups(report);
    std::vector<std::string> identities;
    // Prepared identities fit only the same catalog object, the same context and the same groups
    // in the same order, since value i is used for group i without a further look. Anything else
    // is stale and is refused, not computed anew.
    if (prepared) {
        bool fits = prepared->catalog == catalog && prepared->context == libraryContext &&
                    prepared->groupIDs.size() == groups.size() && prepared->values.size() == groups.size();
        for (std::size_t i = 0; fits && i < groups.size(); ++i) fits = prepared->groupIDs[i] == groups[i]->sha256;
        if (!fits) binding(DecisionBindingError::staleSnapshot);
        // The other branch passes the context along with its request; prepared values make no such
        // request, so the context is checked here on its own.
        catalog->requireLiveContext(libraryContext);
        identities = std::move(prepared->values);
    } else {
        // The catalog takes the groups as one list of values, while the report holds them in two
        // places, so they are copied together in the order of reportGroups.
        std::vector<PreviewGroup> copies;
        copies.reserve(groups.size());
        for (const PreviewGroup* group : groups) copies.push_back(*group);
        identities = catalog->decisionIdentities(copies, store_->scope(), libraryContext);
    }

    // report still refers to the object that shared owns. Moving the pointer passes that ownership
    // on to the callee, so the reference stays valid during the call.
    return bindSavedReview(report, std::move(review), FixtureScenario::matches, std::move(identities), std::move(shared),
                           catalog, publication);
}

BoundSavedReview DecisionPolicyService::bindIsolatedSavedReview(const PreviewReport& report,
                                                                const SavedReviewResult& saved, bool firstConfirmation,
                                                                bool secondConfirmation,
                                                                const std::vector<std::string>& entries) {
    // Both confirmations must be given, and entries and report must each count exactly six. Each
    // of these failures is reported as scopeMismatch, like a wrong scope, and before the current
    // session is reset.
    if (store_->scope() != ReviewScope::isolatedPhotos || saved.scope != ReviewScope::isolatedPhotos ||
        !firstConfirmation || !secondConfirmation || entries.size() != 6 || report.assetCount != 6) {
        binding(DecisionBindingError::scopeMismatch);
    }
    return bindSavedReview(report, saved, FixtureScenario::matches);
}

// A publication saves the ledger before it replaces the file, so a stop between the two leaves a
// ledger naming a review that is still in a pending file. This lets the result store adopt that
// file if the ledger's binding and the proof confirm it, and tells whether it did.
bool DecisionPolicyService::completeInterruptedPublication(ReviewResultStore& results) {
    // Looked at without a lock: with no pending files, the usual case at no interruption, neither
    // the ledger nor mutex_ is needed.
    if (results.scope() != store_->scope() || pendingFileNames(results.folder()).empty()) return false;
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (!ledger || !ledger->activeBinding) return false;
        const DecisionBindingReceipt& active = *ledger->activeBinding;
        return results.adoptInterruptedWrite([&](const SavedReviewResult& candidate) {
            // Comparing the receipts first spares the digest over a whole review for a candidate
            // that belongs to another binding.
            if (candidate.decisionBinding != active) return false;
            try {
                verifyProof(candidate, active, *ledger);
                return true;
            } catch (...) {
                // A failed check only means that this candidate does not match, so it becomes
                // false and is not adopted. The call before it keeps a programming error from
                // being swallowed the same way.
                rethrowProgrammingError();
                return false;
            }
        });
    });
}

// Opens a read-only session on a review read back from its file. Reading decisions works with its
// groups; calls that ask for a writable session fail with restoredNeedsValidation. The session
// before it stays until the new one is installed, as nothing is reset here.
std::vector<BoundDecisionGroup> DecisionPolicyService::restoreBinding(const SavedReviewResult& restored,
                                                                      ReviewResultStore& results) {
    const std::uint64_t generation = sessionGeneration();
    std::lock_guard lock(mutex_);
    if (store_->scope() != ReviewScope::synthetic || restored.scope != ReviewScope::synthetic ||
        results.scope() != ReviewScope::synthetic || !restored.decisionBinding) {
        binding(DecisionBindingError::unbound);
    }
    const DecisionBindingReceipt receipt = *restored.decisionBinding;
    store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (!ledger) binding(DecisionBindingError::invalid);
        std::optional<SavedReviewResult> stored = results.load();
        if (!stored) binding(DecisionBindingError::invalid);
        // Both the stored review and the one passed in have to satisfy the same receipt. Checking
        // just one would let the caller's review drift from the file, or the other way round.
        verifyProof(*stored, receipt, *ledger);
        verifyProof(restored, receipt, *ledger);
    });
    // No live report exists for a restored review, so the view ids come from the report rebuilt
    // out of it, in the same group order as the tokens.
    PreviewReport historical = restored.historicalReport();
    std::vector<std::string> viewIDs;
    for (const PreviewGroup* group : reportGroups(historical)) viewIDs.push_back(group->sha256);
    // Installed with the generation read at the start, so a reset or another installation during
    // the checks cancels the restore.
    return installSession(std::move(viewIDs), receipt, true, generation, {});
}

// Gives the decisions for a saved review without a session: the receipt it carries names the
// record keys. The review must equal the verified file apart from its selection. Groups without a
// decision are absent from the result.
std::map<std::string, LocalReviewDecision> DecisionPolicyService::restoredDecisions(ReviewResultStore& results,
                                                                                    const SavedReviewResult& restored) {
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (results.scope() != store_->scope() || !ledger || !restored.decisionBinding) {
            binding(DecisionBindingError::unbound);
        }
        const DecisionBindingReceipt& receipt = *restored.decisionBinding;
        loadVerifiedSnapshot(results, receipt, *ledger);
        if (!verifiedSavedSnapshot_) binding(DecisionBindingError::invalid);
        if (!equalApartFromSelection(*verifiedSavedSnapshot_->saved, restored)) {
            binding(DecisionBindingError::staleSnapshot);
        }
        std::map<std::string, LocalReviewDecision> decided;
        // The names count from one while the tokens count from zero, so the decision under
        // groupTokens[0] is returned as SAVED-GROUP-1.
        for (std::size_t i = 0; i < receipt.groupTokens.size(); ++i) {
            auto record = ledger->records.find(receipt.groupTokens[i]);
            if (record == ledger->records.end() || !record->second.decision) continue;
            decided.emplace("SAVED-GROUP-" + std::to_string(i + 1), *record->second.decision);
        }
        return decided;
    });
}

// No ledger means no decisions, and a record without a decision does not count either. No session
// is needed, and the ledger is neither created nor changed.
bool DecisionPolicyService::holdsDecisions() {
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        const std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        return ledger && std::any_of(ledger->records.begin(), ledger->records.end(),
                                     [](const auto& record) { return record.second.decision.has_value(); });
    });
}

void DecisionPolicyService::loadVerifiedSnapshot(ReviewResultStore& results, const DecisionBindingReceipt& receipt,
                                                 const TrialLedger& ledger) {
    // Compares the receipts in full, for callers who have no session whose earlier check could
    // stand in for it.
    loadVerifiedSnapshot(results, receipt, ledger, false);
}

// Checks the saved review for the current session and remembers the ledger object it was checked
// with. ledger must not be null, and the caller should hold the store's lock it was loaded under.
void DecisionPolicyService::verifySessionSnapshot(ReviewResultStore& results,
                                                  const std::shared_ptr<const TrialLedger>& ledger) {
    std::lock_guard lock(mutex_);
    std::shared_ptr<const DecisionBindingReceipt> receipt;
    std::uint64_t generation = 0;
    {
        std::lock_guard session(sessionMutex_);
        receipt = sessionReceipt_;
        generation = sessionGeneration_;
    }
    if (!receipt) binding(DecisionBindingError::unbound);
    // The mark is compared by address, not by content: the same ledger object in the same
    // generation was compared with this receipt before. It is taken away first and set again after
    // success, so a failed check leaves no mark behind.
    const bool receiptsChecked = ledger == std::exchange(sessionCheckedLedger_, nullptr) &&
                                 sessionCheckedGeneration_ == generation;
    loadVerifiedSnapshot(results, *receipt, *ledger, receiptsChecked);
    sessionCheckedLedger_ = ledger;
    sessionCheckedGeneration_ = generation;
}

// Makes verifiedSavedSnapshot_ hold a review proven for this receipt, or throws. It goes from
// cheap to costly: the digest of the file, then the review last written by this store, then a full
// load with the proof. receiptsChecked may be true only when ledger and receipt were already
// compared, as verifySessionSnapshot does by its mark.
void DecisionPolicyService::loadVerifiedSnapshot(ReviewResultStore& results, const DecisionBindingReceipt& receipt,
                                                 const TrialLedger& ledger, bool receiptsChecked) {
    // Callers such as restoredDecisions already hold mutex_ on this thread, so it has to be a
    // mutex that one thread can take again.
    std::lock_guard lock(mutex_);
    // A binding holds one token per group, so comparing receipts is a walk over the whole result.
    if (results.scope() != store_->scope() || ledger.scope != store_->scope() || ledger.ledgerID != receipt.ledgerID) {
        binding(DecisionBindingError::staleSnapshot);
    }
    if (!receiptsChecked && ledger.activeBinding != receipt) staleReceipt(ledger, receipt, store_->folder());
    const std::filesystem::path file = results.resultFileURL();
    const auto& cached = verifiedSavedSnapshot_;
    // A snapshot straight from issueReceipt has no file yet and is accepted for any. The salt is
    // compared because the proof depends on it: the same ledger id with another salt would need a
    // new proof.
    if (cached && (!cached->file || *cached->file == file) && cached->scope == store_->scope() &&
        (receiptsChecked || cached->receipt == receipt) && cached->ledgerID == ledger.ledgerID &&
        cached->salt == ledger.salt) {
        if (std::optional<std::string> digest = results.currentFileDigest()) {
            // Just after a binding the cached digest is empty and cannot equal the one read, so
            // the first check goes on to the written review below.
            if (cached->fingerprint == digest) return;
            // Storing another selection changes the file's digest but not what the receipt covers.
            // If the file is the one this store wrote last and the rest is equal, the proof still
            // holds and need not be made again.
            std::shared_ptr<const SavedReviewResult> written = results.lastWrittenShared(*digest);
            if (written && equalApartFromSelection(*written, *cached->saved)) {
                // Refreshed in place: nothing above can fail any more.
                verifiedSavedSnapshot_->file = file;
                verifiedSavedSnapshot_->fingerprint = *digest;
                verifiedSavedSnapshot_->saved = std::move(written);
                return;
            }
        }
    }
    // The full check: nothing cached survives a failure.
    verifiedSavedSnapshot_.reset();
    // The mark goes with the snapshot, so that after a failure the next check also compares the
    // receipts again.
    sessionCheckedLedger_.reset();
    std::optional<ReviewResultStore::SharedPair> loaded = results.loadVerifiedShared();
    if (!loaded) binding(DecisionBindingError::invalid);
    // The ledger still holds the receipt (checked above), but the saved review beside it carries another one
    // or none: another copy of the application wrote its own review there since this session was bound.
    if (loaded->first->decisionBinding != receipt) {
        failWithCause(DecisionBindingError::staleSnapshot,
                      StoreFileCause(StoreFileProblem::changedElsewhere, results.folder()),
                      "the saved review was replaced by another review");
    }
    verifyProof(*loaded->first, receipt, ledger);
    // Put together aside and moved in at the end, once the proof has passed. It shares the loaded
    // review and keeps the digest that was read together with it.
    VerifiedSavedSnapshot snapshot;
    snapshot.file = file;
    snapshot.scope = store_->scope();
    snapshot.receipt = receipt;
    snapshot.ledgerID = ledger.ledgerID;
    snapshot.salt = ledger.salt;
    snapshot.fingerprint = loaded->second;
    snapshot.saved = std::move(loaded->first);
    verifiedSavedSnapshot_ = std::move(snapshot);
}

// Accepts a group only if owner, session, snapshot, position and token all fit the current
// session, and returns the token as the key of its ledger record. It looks at memory alone; the
// saved file and the ledger are checked by verifySessionSnapshot.
std::string DecisionPolicyService::verifyBoundGroup(const BoundDecisionGroup& group, const ReviewResultStore& results,
                                                    bool requireWritable) const {
    std::lock_guard lock(sessionMutex_);
    // The position is tested against both ends before it is used as an index, so -1 or a position
    // past the last token ends as unbound.
    if (results.scope() != store_->scope() || group.ownerID != ownerID_ || !sessionID_ || *sessionID_ != group.sessionID ||
        !sessionReceipt_ || sessionReceipt_->snapshotID != group.snapshotID || group.index < 0 ||
        group.index >= static_cast<std::int64_t>(sessionReceipt_->groupTokens.size()) ||
        sessionReceipt_->groupTokens[static_cast<std::size_t>(group.index)] != group.token) {
        binding(DecisionBindingError::unbound);
    }
    // Comes after the identity tests, so a foreign group on a restored session is reported as
    // unbound, not as waiting for validation.
    if (requireWritable && sessionReadOnly_) binding(DecisionBindingError::restoredNeedsValidation);
    return group.token;
}

// Checks that the identities read for these keys still lead to them: each one, hashed with the
// ledger's key, must give its record key again. A group whose identity has changed since the
// binding gives another key and is refused as stale.
void DecisionPolicyService::verifyNativeIdentities(const std::vector<std::string>& recordKeys, const TrialLedger& ledger,
                                                   const std::map<std::string, std::string>& identities) const {
    const std::vector<std::string_view> sorted = sortedKeyViews(recordKeys);
    {
        std::lock_guard lock(sessionMutex_);
        // Outside the native scopes there is no catalog and nothing to compare. In a native scope
        // a session without one is refused instead of being passed unchecked.
        if (!nativeBindingCatalog_) {
            if (nativeScope(store_->scope())) binding(DecisionBindingError::unbound);
            return;
        }
        if (!sortedKeysAllIn(sorted, nativeBindingGroups_)) binding(DecisionBindingError::staleSnapshot);
    }
    // One keyed hash per group: a whole library's keys are checked in slices on threads of their own.
    const bool checked = passesInKeySlices(recordKeys.size(), [&](std::size_t begin, std::size_t end) {
        // A key without an identity fails as well. nativeIdentitiesOutsideLocks leaves such gaps
        // for keys the session does not know, so the refusal happens here.
        for (std::size_t i = begin; i < end; ++i) {
            auto given = identities.find(recordKeys[i]);
            if (given == identities.end() || ledger.recordKey(given->second) != recordKeys[i]) return false;
        }
        return true;
    });
    if (!checked) binding(DecisionBindingError::staleSnapshot);
}

// ---- Decisions of bound groups -----------------------------------------------------------------------

std::pair<std::shared_ptr<const TrialLedger>, std::string> DecisionPolicyService::checkSession(
    const BoundDecisionGroup& group, ReviewResultStore& results, bool requireWritable, MissingLedger missing,
    const std::map<std::string, std::string>& identities) {
    // The common check for calls on one group. The caller holds mutex_ and the store's lock and
    // has read the identities before taking them. The returned ledger is the one that was checked,
    // and a change has to be made on that one, not on a ledger loaded again.
    std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
    if (!ledger) {
        // The group was bound to a ledger that is gone (moved aside, say): putting it back mends the step,
        // so the failure names it; a new empty ledger in its place would lose the decisions saved in it.
        const StoreFileCause gone(StoreFileProblem::missingFile, store_->fileURL());
        if (missing == MissingLedger::bindingInvalid) failWithCause(DecisionBindingError::invalid, gone);
        failWithCause(DecisionPolicyError::invalidState, gone, "no ledger");
    }
    {
        // Fresh identities from the binding are meant for the first reading of decisions. Any call
        // that gets here ends their use, so later readings ask the catalog again.
        std::lock_guard session(sessionMutex_);
        freshNativeIdentities_.clear();
    }
    // The group is tested first because it costs little; the file check and the keyed hash follow
    // only for a group of this session.
    std::string key = verifyBoundGroup(group, results, requireWritable);
    verifySessionSnapshot(results, ledger);
    verifyNativeIdentities({key}, *ledger, identities);
    return {std::move(ledger), std::move(key)};
}

// Saves a change to the ledger that checkSession returned and carries the mark over to the result,
// so the next call need not compare whole receipts. change must leave binding, ledger id and scope
// alone, because the mark vouches for them. If saving throws, the mark stays dropped and the next
// call compares in full.
void DecisionPolicyService::saveCheckedChange(std::shared_ptr<const TrialLedger> checked,
                                              const std::function<bool(TrialLedger&)>& change) {
    // The mark is given up with the ledger, so the store may change its own memory of it in place.
    const bool marked = sessionCheckedLedger_ == checked;
    if (marked) sessionCheckedLedger_.reset();
    std::shared_ptr<const TrialLedger> after = store_->saveChange(std::move(checked), change, store_->beforeCommit);
    // A change of decisions and history leaves the binding, the ledger id and the scope as they were checked.
    if (marked) sessionCheckedLedger_ = std::move(after);
}

// Reads the identities that verifyNativeIdentities will check under the locks. The catalog reaches
// the library and must not be called with the store's lock held, so the work is split in two. Keys
// the session does not know are left out of the result without an error.
std::map<std::string, std::string> DecisionPolicyService::nativeIdentitiesOutsideLocks(
    const std::vector<std::string>& recordKeys, bool useFresh) {
    concurrency::requireNoStoreLock("a catalog call");
    std::shared_ptr<NativeReviewCatalog> catalog;
    std::map<std::string, std::string> identities;
    std::vector<std::string> missingKeys;
    std::vector<PreviewGroup> missingGroups;
    const std::vector<std::string_view> sorted = sortedKeyViews(recordKeys);
    {
        std::lock_guard lock(sessionMutex_);
        // Without a catalog an empty map is the right answer: verifyNativeIdentities then compares
        // nothing or refuses the scope.
        if (!nativeBindingCatalog_) return {};
        catalog = nativeBindingCatalog_;
        // Taken out of the session whether they are used or not, so they serve one reading at
        // most. With useFresh false they are thrown away and the catalog is asked for each known
        // key.
        std::map<std::string, std::string> fresh = std::exchange(freshNativeIdentities_, {});
        if (!useFresh) fresh.clear();
        // Right after a binding the fresh identities are those of exactly the bound keys asked for, each
        // asked once: they are handed on whole instead of moved one at a time into a map of their own.
        if (!fresh.empty() && sortedKeysAreExactly(sorted, fresh) && sortedKeysAllIn(sorted, nativeBindingGroups_))
            return fresh;
        for (const std::string& key : recordKeys) {
            auto found = nativeBindingGroups_.find(key);
            if (found == nativeBindingGroups_.end()) continue;
            if (auto identity = fresh.find(key); identity != fresh.end()) {
                // Moves the entry over without copying its strings. If the same key is asked for
                // again, it is no longer in fresh and goes to the catalog; emplace below then
                // keeps the first identity.
                identities.insert(fresh.extract(identity));
            } else {
                missingKeys.push_back(key);
                // Copied while the lock is held: once it is released, a reset may give up the
                // report that the pointer leads into.
                missingGroups.push_back(*found->second);
            }
        }
    }
    if (missingGroups.empty()) return identities;
    // One catalog call for all missing identities: it checks the live session and every member's revision
    // in bulk, and refuses a catalog that was closed.
    std::vector<std::string> computed =
        catalog->decisionIdentities(missingGroups, store_->scope(), catalog->libraryContext());
    // The answers are matched to the keys by position, so a shorter or longer list cannot be
    // assigned.
    if (computed.size() != missingGroups.size()) binding(DecisionBindingError::staleSnapshot);
    for (std::size_t i = 0; i < missingKeys.size(); ++i) identities.emplace(missingKeys[i], std::move(computed[i]));
    return identities;
}

// Reads the decisions of several groups under one check of the session and returns them by view
// id. It works on a read-only session too. A group without a decision has no entry, and one group
// that fails makes the whole call fail.
std::map<std::string, LocalReviewDecision> DecisionPolicyService::decisions(const std::vector<BoundDecisionGroup>& groups,
                                                                            ReviewResultStore& results) {
    std::vector<std::string> tokens;
    tokens.reserve(groups.size());
    for (const auto& group : groups) tokens.push_back(group.token);
    // The one reading here that may use the identities left by the binding, so the first list
    // after it needs no catalog call.
    const std::map<std::string, std::string> fresh = nativeIdentitiesOutsideLocks(tokens, true);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        // The result is keyed by view id, so a repeated one would drop an answer unseen; a
        // repeated token would mean two groups on one record.
        if (!allDistinct(groups, &BoundDecisionGroup::viewID) || !allDistinct(groups, &BoundDecisionGroup::token)) {
            binding(DecisionBindingError::invalid);
        }
        std::shared_ptr<const TrialLedger> ledger = store_->loadShared();
        if (!ledger || !currentReceipt()) binding(DecisionBindingError::invalid);
        // Runs once for the whole list, while the checks of group and identity below are made for
        // each group.
        verifySessionSnapshot(results, ledger);
        std::vector<std::string> keys;
        for (const auto& group : groups) keys.push_back(verifyBoundGroup(group, results, false));
        verifyNativeIdentities(keys, *ledger, fresh);
        std::map<std::string, LocalReviewDecision> decided;
        for (const auto& group : groups) {
            auto record = ledger->records.find(group.token);
            if (record != ledger->records.end() && record->second.decision) {
                decided.emplace(group.viewID, *record->second.decision);
            }
        }
        return decided;
    });
}

std::optional<LocalReviewDecision> DecisionPolicyService::decision(const BoundDecisionGroup& group,
                                                                   ReviewResultStore& results) {
    // The single group goes through the same checks as a list, and no entry in the answer becomes
    // an empty result.
    auto decided = decisions({group}, results);
    if (auto found = decided.find(group.viewID); found != decided.end()) return found->second;
    return std::nullopt;
}

// Returns true or throws; there is no false. The exception tells why saving is refused, for
// example restoredNeedsValidation for a restored session.
bool DecisionPolicyService::canSaveDecision(const BoundDecisionGroup& group, ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        checkSession(group, results, true, MissingLedger::bindingInvalid, identity);
        return true;
    });
}

// Only reads, yet asks for a writable session, so a restored one throws instead of answering. A
// missing record gives false, as does a record with another decision.
bool DecisionPolicyService::hasSavedReviewLater(const BoundDecisionGroup& group, ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [ledger, key] = checkSession(group, results, true, MissingLedger::bindingInvalid, identity);
        auto record = ledger->records.find(key);
        return record != ledger->records.end() && record->second.decision == LocalReviewDecision::reviewLater;
    });
}

// Gives the record key of a group saved as review later, after making sure that reportGroup is
// still the group that was bound. Two identities are needed: the one of the bound group, and the
// one of the group as the caller now presents it.
std::string DecisionPolicyService::reviewLaterRecordKey(const BoundDecisionGroup& group, const PreviewGroup& reportGroup,
                                                        const std::shared_ptr<NativeReviewCatalog>& catalog,
                                                        std::string_view libraryContext, ReviewResultStore& results) {
    // The library is asked before any lock is taken: the album queue changes run this on a worker.
    const std::map<std::string, std::string> bound = nativeIdentityOutsideLocks(group);
    std::optional<std::string> current;
    if (catalog && nativeBindingCatalog()) current = catalog->groupIdentity(reportGroup, store_->scope(), libraryContext);
    // Read after the identity on purpose. If the session turned native between the two, native is
    // true with no identity at hand, and the call is refused below.
    const bool native = nativeBindingCatalog() != nullptr;
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [ledger, key] = checkSession(group, results, true, MissingLedger::bindingInvalid, bound);
        auto record = ledger->records.find(key);
        // The view id ties the caller's group to the bound one. A missing record or another
        // decision is refused as unbound, so a returned key stands for a review later record.
        if (reportGroup.sha256 != group.viewID || record == ledger->records.end() ||
            record->second.decision != LocalReviewDecision::reviewLater) {
            binding(DecisionBindingError::unbound);
        }
        std::string identity;
        if (native) {
            // No identity read above: the session became native meanwhile.
            if (!current) binding(DecisionBindingError::unbound);
            identity = *current;
        } else {
            identity = groupContentToken(reportGroup, store_->scope());
        }
        // Hashing the present identity must give the bound key again. A matching view id alone
        // does not show that, since it is compared with what the group carries.
        if (ledger->recordKey(identity) != key) binding(DecisionBindingError::invalid);
        return key;
    });
}

// Saves a decision if it differs from the one on record, and tells with the flag whether anything
// was written.
BoundDecisionSave DecisionPolicyService::saveDecision(LocalReviewDecision decision, const BoundDecisionGroup& group,
                                                      ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [stored, key] = checkSession(group, results, true, MissingLedger::bindingInvalid, identity);
        auto record = stored->records.find(key);
        // Saving the same decision twice adds no history entry and does not write the ledger, so a
        // repeated click leaves the undo step as it was.
        if (record != stored->records.end() && record->second.decision == decision) {
            return BoundDecisionSave{decision, false};
        }
        // The change runs on the ledger that saveChange hands in, not on stored, which has been
        // given away by then. The key was copied out before and stays usable.
        saveCheckedChange(std::move(stored), [&](TrialLedger& ledger) {
            ledger.recordChange(decision, key, store_->clock());
            return true;
        });
        return BoundDecisionSave{decision, true};
    });
}

// Reading the history needs no writable session, so it works for a restored review. With no ledger
// it fails as an invalid state of the policy, not as a broken binding.
std::vector<LocalDecisionHistoryEntry> DecisionPolicyService::decisionHistory(const BoundDecisionGroup& group,
                                                                              ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [ledger, key] = checkSession(group, results, false, MissingLedger::policyInvalidState, identity);
        return ledger->historyEntries(key);
    });
}

// Goes back to an earlier entry of the group's history. expectedLatestID is what the caller
// believes to be the newest entry, so the ledger can tell a choice made on an outdated list. The
// flag in the result says whether the decision changed.
BoundDecisionSave DecisionPolicyService::recoverDecision(const BoundDecisionGroup& group,
                                                         const std::string& expectedLatestID, const std::string& sourceID,
                                                         ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [stored, key] = checkSession(group, results, true, MissingLedger::policyInvalidState, identity);
        BoundDecisionSave result;
        saveCheckedChange(std::move(stored), [&](TrialLedger& ledger) {
            const bool changed = ledger.recoverDecision(key, expectedLatestID, sourceID, store_->clock());
            // Filled inside the change, where the altered ledger is at hand. It reads the decision
            // after the recovery, so the record must exist and hold one by then.
            result = BoundDecisionSave{*ledger.records.at(key).decision, changed};
            return changed;
        });
        return result;
    });
}

// Gives the id that undoDecision expects back, or nothing when there is no change to undo. It asks
// for a writable session, since an id that could not be used would be of no help.
std::optional<std::string> DecisionPolicyService::undoableChangeID(const BoundDecisionGroup& group,
                                                                   ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&]() -> std::optional<std::string> {
        auto [ledger, key] = checkSession(group, results, true, MissingLedger::policyInvalidState, identity);
        return ledger->undoableChangeID(key);
    });
}

// Undoes the group's last change. expectedID ties the request to the change the caller saw, so
// that the ledger can refuse it if another change came in between.
BoundDecisionUndo DecisionPolicyService::undoDecision(const BoundDecisionGroup& group, const std::string& expectedID,
                                                      ReviewResultStore& results) {
    const std::map<std::string, std::string> identity = nativeIdentityOutsideLocks(group);
    std::lock_guard lock(mutex_);
    return store_->withLock([&] {
        auto [stored, key] = checkSession(group, results, true, MissingLedger::policyInvalidState, identity);
        BoundDecisionUndo result;
        saveCheckedChange(std::move(stored), [&](TrialLedger& ledger) {
            // Reports a change without a condition: undoLastChange gives no sign of having done
            // nothing, so returning from it counts as a change to save.
            result = BoundDecisionUndo{ledger.undoLastChange(key, expectedID, store_->clock())};
            return true;
        });
        return result;
    });
}

}  // namespace lumasift
