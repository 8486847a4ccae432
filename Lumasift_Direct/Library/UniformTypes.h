#pragma once
// The uniform type identifiers this program knows: each with its preferred file-name extension and
// whether it is a camera RAW image. An identifier missing from the table is "unknown to the system":
// the reader then leaves RAW unknown and stores the original with the extension "bin". Pure; thread-safe.
#include <optional>
#include <string>
#include <string_view>

namespace lumasift {

struct UniformType {
    std::string_view identifier;
    std::string_view preferredExtension;  // empty: the type has none
    bool conformsToRawImage = false;
};

// Nothing for an identifier the table does not know. Identifiers compare exactly.
std::optional<UniformType> uniformType(std::string_view identifier);

}  // namespace lumasift
