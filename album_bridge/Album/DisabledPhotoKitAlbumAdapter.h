#pragma once
// The album providers over the photo library layer: the only code that changes the library. It is
// fenced three ways: it is built only for a folder inside this process's own runtime cache; every
// operation first runs one guard (cache owner, live-session lease and binding, full read-write access,
// availability); and every change re-checks the lease and the access inside the change block itself.
//
// Threads: operations block the calling thread (run them on a worker). The live-session lease is read from
// the coordinator on the calling thread, never through the main thread. The library calls back on its own threads; the change deadline and the
// re-read's time-out run on the adapter's timer service, so tests drive them with a manual clock.
// The adapter keeps no state that an operation changes.
#include <filesystem>
#include <memory>
#include <string>

#include "album_bridge/Album/AlbumChangeRequest.h"
#include "album_bridge/Reading/CapturedSession.h"
#include "platform/concurrency/TimerService.h"
#include "StoreCore/Album/AlbumProviders.h"
#include "StoreCore/Cache/OwnedCacheDirectory.h"

namespace lumasift {

struct PhotoKitAlbumAdapterOptions {
    concurrency::TimerService* timers = nullptr;  // default: the shared service on the steady clock
};

class DisabledPhotoKitAlbumAdapter final : public AlbumSelectionProvider {
public:
    static constexpr std::int64_t kReadBudgetBytes = 134'217'728;  // 128 MiB per re-read original
    static constexpr double kReadTimeoutSeconds = 20;
    static constexpr std::size_t kMaximumAdditions = 100;

    using Options = PhotoKitAlbumAdapterOptions;

    // Makes the subfolder "Album" in the owner's folder and builds the adapter over it with the
    // coordinator's library context. The owner's and the initializer's errors pass on.
    static std::shared_ptr<DisabledPhotoKitAlbumAdapter> make(std::shared_ptr<CapturedPhotoKitSession> session,
                                                              std::shared_ptr<OwnedCacheDirectory> cacheOwner,
                                                              Options options = {});

    // Refuses (AlbumWorkflowError::invalid) an empty environment identifier, a cache folder outside the
    // owner's folder or outside Application Support's "LumasiftStoreProbe", and a session of another
    // library context; the owner's own errors pass on.
    DisabledPhotoKitAlbumAdapter(std::string isolatedEnvironmentID, std::filesystem::path cacheDirectory,
                                 std::shared_ptr<CapturedPhotoKitSession> capturedSession,
                                 std::shared_ptr<OwnedCacheDirectory> cacheOwner, Options options = {});

    const std::string& isolatedEnvironmentID() const { return isolatedEnvironmentID_; }
    const std::filesystem::path& cacheDirectory() const { return cacheDirectory_; }

    AlbumEnvironment environment(concurrency::CancellationToken cancellation) override;
    NativeAssetSource currentSource(const NativeAssetSource& recorded,
                                    concurrency::CancellationToken cancellation) override;
    std::optional<AlbumCollection> collection(const std::string& id, concurrency::CancellationToken cancellation) override;
    std::set<std::string> assetIDs(const std::string& collectionID, concurrency::CancellationToken cancellation) override;
    void createAlbum(const std::string& title, const ReserveIdentity& reserveIdentity,
                     concurrency::CancellationToken cancellation) override;
    void addAssets(const std::vector<std::string>& assetIDs, const std::string& collectionID,
                   concurrency::CancellationToken cancellation) override;
    AlbumLibraryBinding currentBinding(concurrency::CancellationToken cancellation) override;
    std::vector<AlbumPickerCollection> collections(concurrency::CancellationToken cancellation) override;

private:
    void guardAccess();
    LiveSessionLease currentLease();
    photos::Asset fetchImageAsset(const std::string& localIdentifier) const;
    photos::AssetCollection fetchRegularAlbum(const std::string& localIdentifier) const;
    // Records the failure of the lease or access checks made inside a change block; true when one failed. A
    // library gone from its folder, replaced or unreadable then is recorded as LibraryChangeRefusedFailure.
    bool refuseInsideChange(const LiveSessionLease& lease, ChangeState& state) const;
    // Throws LibraryChangeRefusedFailure when the library is gone from its folder, replaced or unreadable now.
    void refuseIfLibraryGone() const;
    concurrency::TimerService& timers() const;

    std::string isolatedEnvironmentID_;
    std::filesystem::path cacheDirectory_;
    std::shared_ptr<CapturedPhotoKitSession> capturedSession_;
    std::shared_ptr<OwnedCacheDirectory> cacheOwner_;
    Options options_;
};

}  // namespace lumasift
