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
#include <string_view>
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

// A JSON value as one line, with bytes that are not UTF-8 as U+FFFD.
std::string printed(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string jsonString(const std::string& text) { return printed(nlohmann::json(text)); }

void printList(std::string_view key, const std::vector<std::string>& items, std::string_view before) {
    std::cout << before << '"' << key << "\":[";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) std::cout << ',';
        std::cout << items[i];
    }
    std::cout << ']';
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() != 4 || args[0] != "-l" || args[1] != "JavaScript" || args[2] != "-e") {
        return fail("usage: photos-script -l JavaScript -e SCRIPT", 64);
    }
    if (args[3] != kScript) return fail("only the library reader's script is supported", 65);

    const auto folder = defaultLibraryPath();
    // Each item's JSON text, in the library's order. A stored keyword list that is a JSON array of strings
    // alone is printed as it stands: read once to check it, never decoded into a list and written again.
    std::vector<std::string> ids;
    std::vector<std::string> names;
    std::vector<std::string> keywords;
    FaultKnobs knobs;
    try {
        auto db = db::openDatabase(folder, true);
        knobs = db::readFaultKnobs(db);
        auto statement = db.prepare("SELECT local_id, title, keywords FROM assets ORDER BY id");
        while (statement.next()) {
            ids.push_back(jsonString(statement.columnText(0)));
            auto title = statement.optionalText(1);
            names.push_back(title ? jsonString(*title) : "null");
            auto stored = statement.columnText(2);
            if (const auto count = db::plainKeywordCount(stored)) {
                keywords.push_back(*count == 0 ? "null" : std::move(stored));
            } else {
                auto list = db::decodeKeywords(stored);
                keywords.push_back(list.empty() ? "null" : printed(nlohmann::json(std::move(list))));
            }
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
    if (knobs.scriptMismatchedLengths && !names.empty()) names.pop_back();
    if (knobs.scriptMismatchedLengths && names.size() == ids.size()) ids.push_back(jsonString("extra/L0/001"));
    if (knobs.scriptDuplicateIds && !ids.empty()) {
        ids.push_back(ids[0]);
        names.push_back(names[0]);
        keywords.push_back(keywords[0]);
    }
    // The keys in the order a JSON object of them prints them.
    printList("ids", ids, "{");
    printList("keywords", keywords, ",");
    printList("names", names, ",");
    std::cout << "}\n";
    std::cout.flush();
    return std::cout.good() ? 0 : 1;
}
