#pragma once
// The capture of one asset's metadata and resource list into its revision input, and the content
// identity derived from it. Two captures of the same asset give the same revision exactly when nothing
// that matters to the review changed. Reads metadata only: no resource data, never the network.
// A plain value; capturing blocks for the library's resource listing.
#include <string>
#include <vector>

#include "platform/photos/PhotoLibrary.h"
#include "StoreCore/Shared/ContentIdentity.h"

namespace lumasift {

struct PhotoKitAssetCapture {
    PhotoRevisionInput input;
    std::vector<photos::AssetResource> resources;  // the library's order, as input.resources
    std::string revision;                          // "photo-content-v1:" + 64 hex

    // Throws the content identity's Failure<PhotoResourceContractError> when the input breaks its bounds.
    static PhotoKitAssetCapture capture(const photos::PhotoLibrary& library, const photos::Asset& asset);
};

// The revision input of an asset and its resources, without computing the identity.
PhotoRevisionInput photoRevisionInput(const photos::Asset& asset, const std::vector<photos::AssetResource>& resources);

}  // namespace lumasift
