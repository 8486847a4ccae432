#pragma once
// The control tool's command that grants Photos access to a library on this platform, which has no privacy
// settings pane of its own: the access screen shows it when no pane opens, and the review says it under a
// step refused because access was turned off while the window was open.
//
// Thread rules: any thread. libraryToolPath() looks at the file system.
#include <filesystem>
#include <string>

namespace lumasift::screens {

// The command that grants full access to the library at `library` through the control tool at `tool`, as
// a shell in a terminal takes it: a path that needs it is quoted.
std::string privacySettingsCommand(const std::filesystem::path& tool, const std::filesystem::path& library);
// The control tool where this build made it, when it is still there; else its bare name.
std::filesystem::path libraryToolPath();

}  // namespace lumasift::screens
