#pragma once
// One member of a queued album group: the library asset as the native catalog knew it when the group was
// queued, the member's catalog tokens, and whether it goes to the review album. Plain value.
#include <string>

#include "StoreCore/Shared/NativeAsset.h"

namespace lumasift {

struct AlbumQueueMember {
    NativeAssetSource source;
    std::string assetToken;     // 64 lower-case hex
    std::string resourceToken;  // 64 lower-case hex
    bool sendToAlbum = false;   // true: sent to the album; false: kept
    bool operator==(const AlbumQueueMember&) const = default;
};

}  // namespace lumasift
