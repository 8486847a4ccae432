#pragma once
// States that every member of an exact group was read completely and that all members carry the same
// complete content. Made by the native review catalog, read by the protection review. Plain value.
#include <set>
#include <string>

namespace lumasift {

struct CompleteAssetGroupEvidence {
    std::string groupID;              // the group's sha256
    std::set<std::string> memberIDs;  // member keys ("assetID|resourceID") of all members
    bool operator==(const CompleteAssetGroupEvidence&) const = default;
};

}  // namespace lumasift
