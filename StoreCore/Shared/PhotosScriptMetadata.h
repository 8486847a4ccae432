#pragma once
// Titles and keywords that the Photos scripting reader reported, keyed by item identifier,
// and their merge into PhotoSafetyMetadata. Parsing is all or nothing and never throws. Plain value.
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "StoreCore/Shared/ScanSnapshot.h"

namespace lumasift {

struct PhotosScriptMetadata {
    struct Value {
        std::string title;                  // "" when Photos reported no name
        std::vector<std::string> keywords;  // empty when Photos reported none
        bool operator==(const Value&) const = default;
    };
    std::map<std::string, Value> values;

    // init(json:): nothing for malformed bytes or any broken rule; never throws.
    static std::optional<PhotosScriptMetadata> parse(std::string_view jsonBytes);

    // The item's value, or none for an unknown identifier.
    const Value* find(std::string_view assetID) const;

    // Sets title (appending "title" to knownFields once) and, unless "keywords" is already known, keywords
    // (appending "keywords"); an unknown identifier changes nothing.
    void apply(PhotoSafetyMetadata& metadata, std::string_view assetID) const;
};

}  // namespace lumasift
