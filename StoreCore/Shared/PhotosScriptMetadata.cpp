#include "StoreCore/Shared/PhotosScriptMetadata.h"

#include <algorithm>

#include "platform/core/CanonicalJson.h"

namespace lumasift {

std::optional<PhotosScriptMetadata> PhotosScriptMetadata::parse(std::string_view jsonBytes) {
    // No exceptions: a malformed document (bad syntax, invalid UTF-8, trailing bytes) is a discarded value.
    json::Json document = json::Json::parse(jsonBytes.begin(), jsonBytes.end(), nullptr, false);
    if (document.is_discarded() || !document.is_object()) return std::nullopt;
    auto ids = document.find("ids");
    auto names = document.find("names");
    auto keywords = document.find("keywords");
    if (ids == document.end() || names == document.end() || keywords == document.end()) return std::nullopt;
    if (!ids->is_array() || !names->is_array() || !keywords->is_array()) return std::nullopt;
    if (ids->size() != names->size() || ids->size() != keywords->size()) return std::nullopt;

    PhotosScriptMetadata out;
    for (std::size_t i = 0; i < ids->size(); ++i) {
        const auto& id = (*ids)[i];
        const auto& name = (*names)[i];
        const auto& words = (*keywords)[i];
        if (!id.is_string() || id.get_ref<const std::string&>().empty()) return std::nullopt;
        Value value;
        if (name.is_string()) {
            value.title = name.get<std::string>();
        } else if (!name.is_null()) {
            return std::nullopt;
        }
        if (words.is_array()) {
            for (const auto& word : words) {
                if (!word.is_string()) return std::nullopt;
                value.keywords.push_back(word.get<std::string>());
            }
        } else if (!words.is_null()) {
            return std::nullopt;
        }
        if (!out.values.emplace(id.get<std::string>(), std::move(value)).second) return std::nullopt;
    }
    return out;
}

void PhotosScriptMetadata::apply(PhotoSafetyMetadata& metadata, std::string_view assetID) const {
    auto it = values.find(std::string(assetID));
    if (it == values.end()) return;
    auto appendKnown = [&](std::string_view name) {
        if (!metadata.knows(name)) metadata.knownFields.emplace_back(name);
    };
    metadata.title = it->second.title;
    appendKnown("title");
    if (metadata.knows("keywords")) return;
    metadata.keywords = it->second.keywords;
    appendKnown("keywords");
}

}  // namespace lumasift
