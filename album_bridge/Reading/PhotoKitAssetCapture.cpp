/*
 * Turns a library asset and its resource list into a plain revision input, then derives the
 * content identity from it. capture lists the resources once and builds both the input and the
 * revision from that one list, so the three parts of the result agree.
 */
#include "album_bridge/Reading/PhotoKitAssetCapture.h"

namespace lumasift {

PhotoRevisionInput photoRevisionInput(const photos::Asset& asset, const std::vector<photos::AssetResource>& resources) {
    PhotoRevisionInput input;
    input.nativeID = asset.localIdentifier;
    input.modified = asset.modificationDate;
    input.created = asset.creationDate;
    input.width = asset.pixelWidth;
    input.height = asset.pixelHeight;
    input.favorite = asset.isFavorite;
    input.hidden = asset.isHidden;
    input.edited = asset.hasAdjustments;
    input.subtypes = asset.mediaSubtypes;
    // An asset without a location leaves the input's location unset, which stays distinct from
    // coordinates of 0, 0.
    if (asset.location) {
        input.location =
            PhotoRevisionLocation{asset.location->latitude, asset.location->longitude, asset.location->altitude};
    }
    input.resources.reserve(resources.size());
    // Keeps the given order, so input.resources[i] describes resources[i].
    for (const auto& resource : resources) {
        input.resources.push_back(PhotoRevisionResource{static_cast<std::int64_t>(resource.type),
                                                        resource.uniformTypeIdentifier, resource.originalFilename});
    }
    return input;
}

PhotoKitAssetCapture PhotoKitAssetCapture::capture(const photos::PhotoLibrary& library, const photos::Asset& asset) {
    PhotoKitAssetCapture result;
    result.resources = library.assetResources(asset);
    result.input = photoRevisionInput(asset, result.resources);
    // Comes last because it needs the completed input; if it throws, the caller gets no partial
    // capture.
    result.revision = PhotoResourceContract::contentIdentity(result.input);
    return result;
}

}  // namespace lumasift
