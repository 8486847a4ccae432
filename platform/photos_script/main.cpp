// photos-script: stands in for the system script runner driving the photo application. It accepts the
// runner's arguments ("-l", "JavaScript", "-e", SCRIPT), runs only the one script the scripting reader
// sends, and prints what that script would: {"ids":[...],"names":[...],"keywords":[...]} for every
// media item of the library at $LUMASIFT_PHOTO_LIBRARY, in the library's order. A name or keyword list
// that an item lacks is null; bytes of a name or keyword that are not UTF-8 are printed as U+FFFD, so
// one bad title never costs the other items theirs. The library's fault knobs make it fail in the ways
// a runner can.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/photos/LibraryDatabase.h"

namespace {

using namespace lumasift;
using namespace lumasift::photos;

constexpr std::string_view kScript =
    "function run() {\n"
    "  const items = Application(\"Photos\").mediaItems;\n"
    "  return JSON.stringify({ids: items.id(), names: items.name(), keywords: items.keywords()});\n"
    "}";

int fail(const std::string& message, int code) {
    std::cerr << "photos-script: " << message << "\n";
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 4 || args[0] != "-l" || args[1] != "JavaScript" || args[2] != "-e") {
        return fail("usage: photos-script -l JavaScript -e SCRIPT", 64);
    }
    if (args[3] != kScript) return fail("only the library reader's script is supported", 65);

    const auto folder = defaultLibraryPath();
    nlohmann::json ids = nlohmann::json::array();
    nlohmann::json names = nlohmann::json::array();
    nlohmann::json keywords = nlohmann::json::array();
    FaultKnobs knobs;
    try {
        auto db = db::openDatabase(folder, true);
        knobs = db::readFaultKnobs(db);
        auto statement = db.prepare("SELECT local_id, title, keywords FROM assets ORDER BY id");
        while (statement.next()) {
            ids.push_back(statement.columnText(0));
            auto title = statement.optionalText(1);
            names.push_back(title ? nlohmann::json(*title) : nlohmann::json(nullptr));
            auto list = db::decodeKeywords(statement.columnText(2));
            keywords.push_back(list.empty() ? nlohmann::json(nullptr) : nlohmann::json(list));
        }
    } catch (const std::exception& error) {
        return fail(std::string("cannot read the photo library: ") + error.what(), 1);
    }

    if (knobs.scriptStderrNoise) std::cerr << "photos-script: warning: noise on standard error {\"ids\":[\"x\"]}\n";
    if (knobs.scriptDelay.count() > 0) std::this_thread::sleep_for(knobs.scriptDelay);
    if (knobs.scriptExitCode != 0) return fail("script error (injected)", knobs.scriptExitCode);
    if (knobs.scriptMalformedJson) {
        std::cout << "{\"ids\": [\"unterminated\"\n";
        return 0;
    }
    if (knobs.scriptMismatchedLengths && !names.empty()) names.erase(names.size() - 1);
    if (knobs.scriptMismatchedLengths && names.size() == ids.size()) ids.push_back("extra/L0/001");
    if (knobs.scriptDuplicateIds && !ids.empty()) {
        ids.push_back(ids[0]);
        names.push_back(names[0]);
        keywords.push_back(keywords[0]);
    }
    nlohmann::json out = nlohmann::json::object();
    out["ids"] = std::move(ids);
    out["names"] = std::move(names);
    out["keywords"] = std::move(keywords);
    std::cout << out.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}
