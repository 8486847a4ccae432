#pragma once
// Small album queue values for the tests: members with a predictable source, groups with a chosen
// selection, and a valid state to break one rule at a time.
#include <string>
#include <vector>

#include "StoreCore/Album/AlbumQueueState.h"
#include "tests/support/Hex64.h"

namespace lumasift::testing {

inline constexpr const char* kContext = "local-photos-library-v1";

// Member n: nativeID "ID-<n>/L0/001", digest 64 times the n-th hex digit, byte count 1000 + n, revision
// "rev-<n>".
inline AlbumQueueMember member(int n, bool send) {
    AlbumQueueMember m;
    m.source.nativeID = "ID-" + std::to_string(n) + "/L0/001";
    m.source.resourceRole = "photo-original-v1";
    m.source.digest = hex64("0123456789abcdef"[n % 16]);
    m.source.byteCount = 1000 + n;
    m.source.metadataRevision = "rev-" + std::to_string(n);
    m.assetToken = hex64('a');
    m.resourceToken = hex64('b');
    m.sendToAlbum = send;
    return m;
}

// Members 1..count; those whose number is in sent go to the album.
inline std::vector<AlbumQueueMember> members(int count, std::initializer_list<int> sent) {
    std::vector<AlbumQueueMember> out;
    for (int n = 1; n <= count; ++n) out.push_back(member(n, std::find(sent.begin(), sent.end(), n) != sent.end()));
    return out;
}

inline AlbumQueueState emptyQueue(ReviewScope scope = ReviewScope::photosLibrary) {
    AlbumQueueState state;
    state.scope = scope;
    state.libraryContext = kContext;
    return state;
}

}  // namespace lumasift::testing
