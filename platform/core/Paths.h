#pragma once
// Where the application keeps its data, and folder creation with an explicit mode.
#include <filesystem>
#include <optional>
#include <string>

namespace lumasift::paths {

namespace fs = std::filesystem;

// Application Support: $LUMASIFT_APP_SUPPORT (tests), else $XDG_DATA_HOME, else ~/.local/share.
// The path is returned as listed, symbolic links not resolved.
fs::path applicationSupport();

// The path with symbolic links resolved; nothing when it does not exist.
std::optional<fs::path> resolved(const fs::path& path);

// Creates one folder with the given mode (never the umask's); false when it exists or cannot be made.
bool makeDirectory(const fs::path& path, unsigned mode = 0700);
// Creates the folder and its missing parents, each with the mode; true when the folder exists afterwards.
// On false, errno says why (ENOTDIR when something else is in the place of the folder or a parent).
bool makeDirectories(const fs::path& path, unsigned mode = 0700);

}  // namespace lumasift::paths
