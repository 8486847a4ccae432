/*
 * Picks the data folder from the environment and creates folders recursively, parents first, so
 * that each one made gets the requested mode.
 */
#include "platform/core/Paths.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace lumasift::paths {

fs::path applicationSupport() {
    // An empty variable counts as unset, here and below.
    if (const char* override = std::getenv("LUMASIFT_APP_SUPPORT"); override && *override) return override;
    // A relative XDG_DATA_HOME is passed over, as the XDG convention asks.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    return fs::path(home && *home ? home : "/") / ".local" / "share";
}

std::optional<fs::path> resolved(const fs::path& path) {
    char buf[PATH_MAX];
    if (!::realpath(path.c_str(), buf)) return std::nullopt;
    return fs::path(buf);
}

bool makeDirectory(const fs::path& path, unsigned mode) {
    if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return false;
    // mkdir applies the umask; set the mode we asked for.
    return ::chmod(path.c_str(), static_cast<mode_t>(mode)) == 0;
}

bool makeDirectories(const fs::path& path, unsigned mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        errno = ENOTDIR;
        return false;
    }
    // For /a/b/c with only /a present, the call for /a/b runs first and in turn finds /a. The root
    // ends the recursion because it is its own parent.
    if (path.has_parent_path() && path.parent_path() != path && !makeDirectories(path.parent_path(), mode)) return false;
    if (makeDirectory(path, mode)) return true;
    // errno still comes from makeDirectory(), so no other call may stand in between.
    if (errno != EEXIST) return false;
    // Made by someone else meanwhile: good if it is a folder.
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return true;
    errno = ENOTDIR;
    return false;
}

}  // namespace lumasift::paths
