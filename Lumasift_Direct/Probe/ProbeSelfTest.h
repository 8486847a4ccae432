#pragma once
// The store feasibility probe's self-test (ProbeApp::selfTest): what this platform gives the review
// application, as a map of nine keys. Nothing in the program calls it; a caller shows or stores the map.
//
// What is checked here, and what is not: this platform has no store sandbox. The probe's container is
// its data root (Application Support), and the probe's own path rule (writeInsideContainer) is what lets
// the container write through and refuses the outside write: "outsideWriteDenied" true says that this
// rule held, not that the system would refuse such a write to the program. The loopback check binds
// 127.0.0.1 on an ephemeral port with a backlog of 1 and closes the socket at once; nothing is accepted.
// The engine check runs the engine helper inside the bundle with "--self-test-phash", both of its output
// streams on one pipe, and no time limit (the helper's self-test ends on its own).
//
// Thread rules: blocking; it waits for the engine helper to exit. Call it from any thread but the main one
// of a window. Errors: none; every failure is a value in the map.
#include <filesystem>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumasift {

namespace photos {
class PhotoLibrary;
}

// Where the engine helper lies below the probe's bundle folder.
inline constexpr std::string_view kProbeEngineHelperRelativePath =
    "Contents/Helpers/LumasiftEngine.app/Contents/MacOS/Lumasift";

// Where the self-test looks; tests point every folder at a temporary one.
struct ProbeSetting {
    std::filesystem::path home;                     // the current user's home folder
    std::filesystem::path applicationSupport;       // the container's data root
    std::filesystem::path bundle;                   // the probe's bundle folder (".../LumasiftStoreProbe.app")
    std::filesystem::path outsideFolder;            // a folder outside the container
    std::shared_ptr<photos::PhotoLibrary> library;  // none: photos::sharedPhotoLibrary()

    // $HOME (else the password database's home), Application Support, the bundle this program runs
    // from, and the home's "Documents" folder as the outside folder.
    static ProbeSetting standard();

    std::filesystem::path containerTestFile() const { return applicationSupport / "LumasiftStoreProbe" / "probe.txt"; }
    std::filesystem::path engineHelper() const { return bundle / kProbeEngineHelperRelativePath; }
    std::filesystem::path engineDataFolder() const { return applicationSupport / "LumasiftStoreProbe" / "EngineQA"; }
};

// The outside test file's name starts with this, followed by a new UUID and ".txt".
inline constexpr std::string_view kOutsideTestFilePrefix = "lumasift-store-probe-outside-";

// The probe's path rule for its writes: the file's folder must exist and lie, links resolved, in the
// container (links resolved), and the file itself must not be a symbolic link. A write the rule refuses
// touches nothing. exclusive: fails when the file exists; otherwise an earlier file is replaced. True when
// every byte was written.
bool writeInsideContainer(const std::filesystem::path& container, const std::filesystem::path& file,
                          std::string_view bytes, bool exclusive);

struct ProbeApp {
    // The nine keys: "home", "containerWrite", "outsideWriteDenied", "loopbackListener",
    // "photosAuthorization" (read, never requested), "photosRequested" false, "os", "productionReady"
    // false, and "pythonEnginePhash": {"tested": false} without a helper, {"tested": true, "launchFailed":
    // true, "error"} when it could not be started, else {"tested": true, "exitStatus", "output"} with
    // both of its streams decoded as UTF-8, ill-formed parts replaced.
    static nlohmann::json selfTest(const ProbeSetting& setting = ProbeSetting::standard());
};

}  // namespace lumasift
