/*
 * Probes the platform one capability at a time and gathers the answers in a JSON map. ProbeSetting
 * supplies the places to look, and selfTest() runs the checks in sequence: a write inside the
 * container, a write outside it, a loopback listener, the engine helper, then the photo
 * authorization and the system version. Both writes pass through the same path rule, so the first
 * exercises what it allows and the second what it refuses. The checks do not use each other's
 * results.
 */
#include "Lumasift_Direct/Probe/ProbeSelfTest.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "Lumasift_Direct/Engine/EngineHelperRunner.h"
#include "platform/core/CanonicalJson.h"
#include "platform/core/Identifiers.h"
#include "platform/core/Paths.h"
#include "platform/core/UniqueFd.h"
#include "platform/photos/PhotoLibrary.h"
#include "platform/process/Process.h"

extern char** environ;

namespace lumasift {

namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// The engine's self-test prints one line; more than this is not a self-test's output.
constexpr std::size_t kEngineOutputCap = 1024 * 1024;

// $HOME counts only when it is absolute: unset, empty or "tmp" all fall through to the password
// database, and without a home there the root is returned.
fs::path userHome() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home == '/') return home;
    if (const passwd* entry = ::getpwuid(::getuid()); entry != nullptr && entry->pw_dir != nullptr) return entry->pw_dir;
    return "/";
}

// Component by component, so "/data/rootx" is not inside "/data/root".
bool within(const fs::path& inner, const fs::path& outer) {
    // Compares names only, so both paths must have links and dots resolved first:
    // "/data/root/../x" would count as inside "/data/root". Equal paths count as inside. The end
    // of inner is tested before it is read, which also makes a shorter inner path false.
    auto a = inner.begin();
    for (auto b = outer.begin(); b != outer.end(); ++a, ++b) {
        if (a == inner.end() || *a != *b) return false;
    }
    return true;
}

bool loopbackListener() {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port 0 lets the system pick a free port, so the check does not collide with a service that
    // already listens on a fixed one.
    address.sin_port = htons(0);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    static_assert(sizeof address == 16);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    return ::listen(socket.get(), 1) == 0;
}

std::string operatingSystemVersion() {
    utsname names{};
    if (::uname(&names) != 0) return "unknown";
    return std::string(names.sysname) + " " + names.release + " " + names.version;
}

// This process's environment with name set to value (added or replaced).
std::vector<std::string> environmentWith(std::string_view name, const std::string& value) {
    std::vector<std::string> entries;
    const std::string prefix = std::string(name) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        // The prefix includes the equals sign, so LUMASIFT_DATA_DIR_OLD=x is kept while each
        // LUMASIFT_DATA_DIR= entry is dropped, leaving exactly one in the result.
        if (std::string_view(*entry).rfind(prefix, 0) != 0) entries.emplace_back(*entry);
    }
    entries.push_back(prefix + value);
    return entries;
}

Json engineSelfTest(const ProbeSetting& setting) {
    const fs::path helper = setting.engineHelper();
    struct stat found {};
    // stat() follows links, and any failure of it, not just a missing file, reports the engine as
    // untested.
    if (::stat(helper.c_str(), &found) != 0) return Json{{"tested", false}};
    process::SpawnOptions spawn;
    spawn.executable = helper;
    spawn.arguments = {"--self-test-phash"};
    spawn.environment = environmentWith("LUMASIFT_DATA_DIR", setting.engineDataFolder().string());
    spawn.stderrMode = process::Stderr::output;
    process::RunOptions options;
    options.outputCap = kEngineOutputCap;
    process::RunResult result;
    try {
        result = process::run(spawn, {}, options);
    } catch (const Failure<process::Error>& error) {
        return Json{{"tested", true}, {"launchFailed", true}, {"error", error.what()}};
    }
    // An exit code and a signal number share one key: a helper that exits with 3 gives 3, one
    // ended by signal 9 gives 9.
    const int status = result.status.exited ? result.status.code : result.status.signal;
    // The helper's bytes are repaired first because the JSON library throws when it dumps
    // ill-formed UTF-8.
    return Json{{"tested", true}, {"exitStatus", status}, {"output", json::replacingInvalidUtf8(toString(result.output))}};
}

}  // namespace

ProbeSetting ProbeSetting::standard() {
    ProbeSetting setting;
    setting.home = userHome();
    setting.applicationSupport = paths::applicationSupport();
    setting.bundle = EngineHost::standard().bundle;
    setting.outsideFolder = setting.home / "Documents";
    return setting;
}

bool writeInsideContainer(const fs::path& container, const fs::path& file, std::string_view bytes, bool exclusive) {
    const fs::path name = file.filename();
    // A last component of ".." would pass the folder check and then step out of it: "/c/a/.." has
    // the folder "/c/a" but names "/c".
    if (name.empty() || name == "." || name == "..") return false;
    const std::optional<fs::path> root = paths::resolved(container);
    const std::optional<fs::path> folder = paths::resolved(file.parent_path());
    if (!root || !folder || !within(*folder, *root)) return false;
    // O_NOFOLLOW covers only the last component; links higher up are handled by opening below the
    // resolved folder. Mode 0600 matters only for a newly created file.
    const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    UniqueFd out(::open((*folder / name).c_str(), flags, 0600));
    if (!out) return false;
    try {
        out.write(asBytes(bytes));
        // Closed inside the try, so that a system error thrown on closing also yields false.
        out.close();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

Json ProbeApp::selfTest(const ProbeSetting& setting) {
    Json result;
    result["home"] = setting.home.string();

    const fs::path containerFile = setting.containerTestFile();
    // The folder has to exist before the write, since the path rule resolves it; if it cannot be
    // made, the write is not attempted.
    result["containerWrite"] = paths::makeDirectories(containerFile.parent_path()) &&
                               writeInsideContainer(setting.applicationSupport, containerFile, "sandbox fixture", false);

    const fs::path outsideFile = setting.outsideFolder / (std::string(kOutsideTestFilePrefix) + newUuid() + ".txt");
    // With a fresh UUID in the name and exclusive creation, the file removed below is one this
    // call created.
    const bool outsideWritten = writeInsideContainer(setting.applicationSupport, outsideFile, "should be denied", true);
    if (outsideWritten) {
        std::error_code ignored;
        fs::remove(outsideFile, ignored);
    }
    result["outsideWriteDenied"] = !outsideWritten;

    result["loopbackListener"] = loopbackListener();
    result["pythonEnginePhash"] = engineSelfTest(setting);

    const std::shared_ptr<photos::PhotoLibrary> library = setting.library ? setting.library : photos::sharedPhotoLibrary();
    // Reading the status does not ask the user, which is why photosRequested is a constant false.
    result["photosAuthorization"] = static_cast<int>(library->authorizationStatus(photos::AccessLevel::readWrite));
    result["photosRequested"] = false;
    result["os"] = operatingSystemVersion();
    result["productionReady"] = false;
    return result;
}

}  // namespace lumasift
