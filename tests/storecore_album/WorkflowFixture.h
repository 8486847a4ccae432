#pragma once
// An album queue of a synthetic review with its decision ledger, groups queued under chosen ids with their
// decisions saved as "Review later", and an in-memory album provider that keeps albums as sets of asset
// identifiers, logs every call and lets a test fail or hold any of them.
#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "StoreCore/AlbumWorkflow/AlbumWorkflow.h"
#include "StoreCore/Decisions/TrialDecisionStore.h"
#include "StoreCore/Shared/Hex.h"

namespace lumasift::testing {

inline constexpr const char* kQueueContext = "local-photos-library-v1";

struct QueuedMember {
    QueuedMember(std::string id, bool sendToAlbum, std::optional<NativeAssetSource> recorded = std::nullopt)
        : nativeID(std::move(id)), send(sendToAlbum), source(std::move(recorded)) {}
    std::string nativeID;
    bool send = false;
    std::optional<NativeAssetSource> source;  // default: sourceOf(nativeID)
};

inline NativeAssetSource sourceOf(const std::string& nativeID) {
    return {nativeID, "original-photo-0", sha256DigestHex(nativeID), 100, "rev-1"};
}

// A provider over an in-memory library. Every call is logged by name; `before` runs first (on the calling
// thread) and may throw to fail the call or block to hold it.
class FakeAlbumProvider final : public AlbumSelectionProvider {
public:
    explicit FakeAlbumProvider(std::string context)
        : environment_{std::move(context), AlbumPermission::authorized, true} {}

    AlbumEnvironment environmentValue() {
        std::lock_guard lock(mutex_);
        return environment_;
    }
    void setEnvironment(AlbumEnvironment value) {
        std::lock_guard lock(mutex_);
        environment_ = std::move(value);
    }
    void addSource(const NativeAssetSource& source) {
        std::lock_guard lock(mutex_);
        sources_[source.nativeID] = source;
    }
    void changeRevision(const std::string& nativeID, const std::string& revision) {
        std::lock_guard lock(mutex_);
        sources_.at(nativeID).metadataRevision = revision;
    }
    std::string addAlbum(const std::string& id, std::set<std::string> assets = {}, bool userAlbum = true,
                         bool canAdd = true) {
        std::lock_guard lock(mutex_);
        albums_[id] = {AlbumCollection{id, userAlbum, canAdd}, std::move(assets), {}};
        return id;
    }
    std::set<std::string> members(const std::string& id) {
        std::lock_guard lock(mutex_);
        return albums_.at(id).assets;
    }
    void removeMember(const std::string& album, const std::string& asset) {
        std::lock_guard lock(mutex_);
        albums_.at(album).assets.erase(asset);
    }
    void putMember(const std::string& album, const std::string& asset) {
        std::lock_guard lock(mutex_);
        albums_.at(album).assets.insert(asset);
    }
    std::map<std::string, std::string> titles() {
        std::lock_guard lock(mutex_);
        std::map<std::string, std::string> out;
        for (const auto& [id, album] : albums_) out[id] = album.title;
        return out;
    }
    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::size_t count(const std::string& name) {
        std::lock_guard lock(mutex_);
        return static_cast<std::size_t>(std::count(calls_.begin(), calls_.end(), name));
    }
    std::vector<std::vector<std::string>> batches() {
        std::lock_guard lock(mutex_);
        return batches_;
    }
    void clearLog() {
        std::lock_guard lock(mutex_);
        calls_.clear();
        batches_.clear();
    }

    std::function<void(const std::string& call)> before;
    // createAlbum: fail (throw) before or after the reservation.
    bool createFailsBeforeReserve = false;
    bool createFailsAfterReserve = false;
    // createAlbum: the change reserves its identity, then the library refuses it as a whole, as one whose
    // database may not be written: no album is made. `before` sees "refuseReadOnly" right before the refusal.
    bool createRefusedReadOnly = false;
    // createAlbum: once its album is made, the library calls the reservation again with this identifier.
    std::optional<std::string> reserveAgainAs;
    // createAlbum passes its deadline: the call fails with completionUncertain while its change stays with
    // the library, which keeps the reservation callback until the test commits or drops the change. With
    // `reserveBeforeDeadline` the change reserves the identity before the call gives up.
    // addAssets: the next one leaves out the last asset of its batch although it reports success.
    bool failNextAddition = false;
    bool createPassesDeadline = false;
    bool reserveBeforeDeadline = false;
    std::optional<AlbumLibraryBinding> binding;

    bool changePending() {
        std::lock_guard lock(mutex_);
        return pending_.has_value();
    }
    // The pending change runs on: reserves (unless it did) and makes its album, then lets go of the callback.
    void commitPendingChange() {
        std::optional<Pending> change;
        {
            std::lock_guard lock(mutex_);
            change = std::exchange(pending_, std::nullopt);
        }
        if (!change->reserved) change->reserve(change->id);
        std::lock_guard lock(mutex_);
        albums_[change->id] = {AlbumCollection{change->id, true, true}, {}, change->title};
        ++committed_;
    }
    // The library drops the pending change uncommitted.
    void dropPendingChange() {
        std::lock_guard lock(mutex_);
        pending_.reset();
    }
    // Calls to createAlbum made while an album of an earlier call existed or could still be made.
    std::size_t repeatedCreations() {
        std::lock_guard lock(mutex_);
        return repeatedCreations_;
    }
    void deleteAlbum(const std::string& id) {
        std::lock_guard lock(mutex_);
        albums_.erase(id);
    }

    AlbumEnvironment environment(concurrency::CancellationToken) override {
        enter("environment");
        return environmentValue();
    }
    NativeAssetSource currentSource(const NativeAssetSource& recorded, concurrency::CancellationToken) override {
        enter("currentSource");
        std::lock_guard lock(mutex_);
        auto found = sources_.find(recorded.nativeID);
        if (found == sources_.end()) fail(AlbumWorkflowError::unavailable, "no such asset");
        return found->second;
    }
    std::optional<AlbumCollection> collection(const std::string& id, concurrency::CancellationToken) override {
        enter("collection");
        std::lock_guard lock(mutex_);
        auto found = albums_.find(id);
        if (found == albums_.end()) return std::nullopt;
        return found->second.collection;
    }
    std::set<std::string> assetIDs(const std::string& id, concurrency::CancellationToken) override {
        enter("assetIDs");
        std::lock_guard lock(mutex_);
        auto found = albums_.find(id);
        if (found == albums_.end()) fail(AlbumWorkflowError::collectionUnavailable);
        return found->second.assets;
    }
    void createAlbum(const std::string& title, const ReserveIdentity& reserve, concurrency::CancellationToken) override {
        enter("createAlbum");
        std::string id;
        {
            std::lock_guard lock(mutex_);
            if (committed_ > 0 || pending_) ++repeatedCreations_;
            id = "album-" + std::to_string(++made_);
        }
        if (createFailsBeforeReserve) throw std::runtime_error("library refused");
        if (createPassesDeadline) {
            if (reserveBeforeDeadline) reserve(id);
            std::lock_guard lock(mutex_);
            pending_ = Pending{id, title, reserve, reserveBeforeDeadline};
            fail(AlbumWorkflowError::completionUncertain, "deadline");
        }
        // As in the library, an album is made only with its identity on record: a failed reservation
        // withdraws the change.
        reserve(id);
        if (createRefusedReadOnly) {
            enter("refuseReadOnly");
            throw LibraryReadOnlyFailure(AlbumWorkflowError::unavailable, "/Library", {"/Library/library.sqlite3"},
                                         "attempt to write a readonly database");
        }
        {
            std::lock_guard lock(mutex_);
            albums_[id] = {AlbumCollection{id, true, true}, {}, title};
            ++committed_;
        }
        if (reserveAgainAs) reserve(*reserveAgainAs);
        if (createFailsAfterReserve) throw std::runtime_error("outcome lost");
    }
    void addAssets(const std::vector<std::string>& ids, const std::string& album,
                   concurrency::CancellationToken) override {
        enter("addAssets");
        std::lock_guard lock(mutex_);
        batches_.push_back(ids);
        albums_.at(album).assets.insert(ids.begin(), ids.end() - (std::exchange(failNextAddition, false) ? 1 : 0));
    }
    AlbumLibraryBinding currentBinding(concurrency::CancellationToken) override {
        enter("currentBinding");
        if (!binding) fail(AlbumWorkflowError::libraryContextUnverified);
        return *binding;
    }
    // The albums of the library, as the picker lists them.
    std::vector<AlbumPickerCollection> collections(concurrency::CancellationToken) override {
        enter("collections");
        std::lock_guard lock(mutex_);
        std::vector<AlbumPickerCollection> listed;
        for (const auto& [id, album] : albums_) listed.push_back({album.collection, album.title});
        return listed;
    }

private:
    struct Album {
        AlbumCollection collection;
        std::set<std::string> assets;
        std::string title;
    };
    void enter(const std::string& name) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(name);
        }
        if (before) before(name);
    }

    struct Pending {
        std::string id;
        std::string title;
        ReserveIdentity reserve;
        bool reserved = false;
    };

    std::mutex mutex_;
    std::optional<Pending> pending_;
    std::size_t repeatedCreations_ = 0;
    int made_ = 0;       // identities handed out
    int committed_ = 0;  // albums made, deleted ones included
    AlbumEnvironment environment_;
    std::map<std::string, NativeAssetSource> sources_;
    std::map<std::string, Album> albums_;
    std::vector<std::string> calls_;
    std::vector<std::vector<std::string>> batches_;
};

// Forwards the six execution calls to another provider, counting the library changes; `before` runs first
// on the calling thread. As a plain execution provider it cannot report a binding.
template <typename Base = AlbumExecutionProvider>
class ForwardingProvider : public Base {
public:
    explicit ForwardingProvider(std::shared_ptr<AlbumSelectionProvider> inner) : inner_(std::move(inner)) {}

    std::function<void(const std::string& call)> before;
    // Runs once createAlbum's reservation is on record, inside the library's change, before it commits.
    std::function<void(const std::string& collectionID)> afterReserve;
    std::atomic<int> creations = 0;
    std::atomic<int> additions = 0;

    AlbumEnvironment environment(concurrency::CancellationToken t) override { return inner_->environment(t); }
    NativeAssetSource currentSource(const NativeAssetSource& s, concurrency::CancellationToken t) override {
        return inner_->currentSource(s, t);
    }
    std::optional<AlbumCollection> collection(const std::string& id, concurrency::CancellationToken t) override {
        return inner_->collection(id, t);
    }
    std::set<std::string> assetIDs(const std::string& id, concurrency::CancellationToken t) override {
        return inner_->assetIDs(id, t);
    }
    void createAlbum(const std::string& title, const AlbumExecutionProvider::ReserveIdentity& reserve,
                     concurrency::CancellationToken t) override {
        ++creations;
        if (before) before("createAlbum");
        if (!afterReserve) return inner_->createAlbum(title, reserve, t);
        inner_->createAlbum(
            title,
            [reserve, after = afterReserve](const std::string& id) {
                reserve(id);
                after(id);
            },
            t);
    }
    void addAssets(const std::vector<std::string>& ids, const std::string& album,
                   concurrency::CancellationToken t) override {
        ++additions;
        if (before) before("addAssets");
        inner_->addAssets(ids, album, t);
    }

protected:
    std::shared_ptr<AlbumSelectionProvider> inner_;
};

class ForwardingSelectionProvider final : public ForwardingProvider<AlbumSelectionProvider> {
public:
    using ForwardingProvider::ForwardingProvider;
    AlbumLibraryBinding currentBinding(concurrency::CancellationToken t) override { return inner_->currentBinding(t); }
    std::vector<AlbumPickerCollection> collections(concurrency::CancellationToken t) override {
        return inner_->collections(t);
    }
};

// A synthetic review's queue and decision ledger below `root`, over any provider.
class SyntheticQueue {
public:
    SyntheticQueue(const std::filesystem::path& root, std::string context = kQueueContext,
                   ReviewScope scope = ReviewScope::synthetic)
        : decisions(std::make_shared<TrialDecisionStore>(root / "Trial", scope)),
          service(std::make_shared<DecisionPolicyService>(decisions)),
          queue(std::make_shared<AlbumQueueStore>(root / "Results" / AlbumQueueStore::kFolderName, scope,
                                                  std::move(context))) {}

    // Queues the members under the group token made of one repeated digit, saves its decision as "Review
    // later", and returns the group's id (the given one, or the queue's own).
    std::string addGroup(char tokenDigit, const std::vector<QueuedMember>& members,
                         std::optional<std::string> id = std::nullopt) {
        const std::string token(64, tokenDigit);
        std::vector<AlbumQueueMember> queued;
        for (const QueuedMember& member : members) {
            queued.push_back({member.source.value_or(sourceOf(member.nativeID)),
                              sha256DigestHex(tokenSalt + "asset" + member.nativeID),
                              sha256DigestHex(tokenSalt + "resource" + member.nativeID), member.send});
        }
        saveDecision(token, LocalReviewDecision::reviewLater);
        return queue->mutate([&](AlbumQueueState& state, const Bytes&) {
            AlbumQueuedGroup group = state.upsertGroup(token, queued, std::nullopt, std::nullopt, 800'000'000);
            if (id) {
                for (AlbumQueuedGroup& stored : state.groups) {
                    if (stored.id == group.id) stored.id = *id;
                }
                return *id;
            }
            return group.id;
        });
    }

    void saveDecision(const std::string& token, LocalReviewDecision decision) {
        decisions->withLock([&] {
            TrialLedger ledger = decisions->loadOrCreate();
            ledger.recordChange(decision, token, 800'000'000);
            decisions->save(ledger, {});
        });
    }

    AlbumOperation stored(const std::string& operationID) {
        return queue->mutate([&](AlbumQueueState& state, const Bytes&) {
            for (const AlbumOperation& operation : state.operations) {
                if (operation.id == operationID) return operation;
            }
            throw std::runtime_error("no operation " + operationID);
        });
    }
    void setPhase(const std::string& operationID, AlbumOperationPhase phase) {
        queue->mutate([&](AlbumQueueState& state, const Bytes&) { state.setPhase(phase, operationID); });
    }

    std::shared_ptr<TrialDecisionStore> decisions;
    std::shared_ptr<DecisionPolicyService> service;
    std::shared_ptr<AlbumQueueStore> queue;
    // Mixed into the members' catalog tokens: another session's catalog draws other tokens.
    std::string tokenSalt;
};

}  // namespace lumasift::testing
