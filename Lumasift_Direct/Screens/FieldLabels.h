#pragma once
// English labels of the keys a result carries: metadata fields, skip reasons and observed kinds. The
// screens pass each label through the localizer on its own before joining it into a line.
#include <string_view>
#include <utility>

namespace lumasift::screens {

// A key outside the table is its own label.
constexpr std::string_view metadataFieldLabel(std::string_view key) {
    constexpr std::pair<std::string_view, std::string_view> labels[] = {
        {"keywords", "Keywords"},
        {"location", "Location"},
        {"title", "Title"},
        {"captureDate", "Capture date"},
        {"albums", "Albums"},
        {"favorite", "Favorite"},
        {"edited", "Edited"},
        {"raw", "RAW"},
        {"livePhoto", "Live Photo"},
        {"dimensions", "Dimensions"},
        {"live_photo_companion_resources", "Live Photo video"},
        {"raw_companion_resources", "RAW pair file"},
        {"adjustment_resources", "Edit history"},
    };
    for (const auto& [name, label] : labels) {
        if (name == key) return label;
    }
    return key;
}

// Any reason without a label of its own, "resource_unavailable" among them, reads "resource unavailable".
constexpr std::string_view skipReasonLabel(std::string_view key) {
    if (key == "unsupported_media") return "unsupported media such as video";
    if (key == "asset_unavailable") return "asset no longer available";
    if (key == "nonlocal_network_required") return "original requires a download (disabled)";
    if (key == "cache_budget" || key == "resource_budget") return "local resource size limit";
    if (key == "resource_timeout") return "original read timed out";
    if (key == "asset_changed") return "asset changed during the scan";
    return "resource unavailable";
}

// Other kinds ("images", "videos", "other", "edited", "favorites") are shown as the key itself.
constexpr std::string_view observedKindLabel(std::string_view key) {
    if (key == "livePhotos") return "Live Photos";
    if (key == "rawAssets") return "RAW assets";
    return key;
}

}  // namespace lumasift::screens
