// A stand-in for the engine helper, steered by "fake-config.json" in the folder of argv[0]:
//   "mode": "reply"    write "reply" (raw text) after reading stdin; "exitCode" sets the status
//           "sized"    write a JSON object with "ok" true of exactly "replyBytes" bytes
//           "session"  answer index operations with correct echoes; "overrides" {op: {key: value}}
//                      merges into the reply of op, "replies" {op: raw text} replaces it
//           "verify"   check every resource of a snapshot against its file (size and SHA-256) below
//                      --cache-root and answer one exact group, or reject
//   "skipStdin": true        never read stdin (exit right after writing the reply)
//   "hangBeforeReply": true  never reply, never exit
//   "hangAfterReply": true   reply, then never exit
//   "delayMs": n             wait n milliseconds before replying
//   "waitFor": path          wait until the file path exists before replying
//   "ignoreSigterm": true    ignore SIGTERM
//   "closeStdio": true       close stdin and stdout at once, then never exit
// When the cache root holds the external-work marker, the helper writes "marker-<n>".
// In session mode "create" also makes the --index-root folder. After its reply the helper writes the
// file "replied-<n>".
// Every start appends its pid to "launches"; argv goes to "argv-<n>.json", the request to
// "request-<n>.json" (n counts launches from 0).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>

#include "platform/core/CanonicalJson.h"
#include "platform/core/Hex.h"

namespace fs = std::filesystem;
using lumasift::json::Json;

namespace {

fs::path folder;

std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Counts launches across processes under an exclusive lock on the launches file.
int recordLaunch() {
    int fd = ::open((folder / "launches").c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return 0;
    ::flock(fd, LOCK_EX);
    std::string existing;
    char buffer[4096];
    ::lseek(fd, 0, SEEK_SET);
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) existing.append(buffer, static_cast<std::size_t>(n));
    int count = 0;
    for (char c : existing) count += c == '\n';
    std::string line = std::to_string(::getpid()) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return count;
}

void writeAll(const std::string& text) {
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t n = ::write(1, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void hang() {
    for (;;) ::pause();
}

std::string argumentAfter(int argc, char** argv, const std::string& flag) {
    for (int i = 1; i + 1 < argc; ++i) {
        if (flag == argv[i]) return argv[i + 1];
    }
    return {};
}

Json sessionReply(const Json& request) {
    const std::string op = request.value("operation", "");
    Json reply = {{"ok", true}};
    if (op == "create") {
        reply["selectionCount"] = request.at("selectionCount");
    } else if (op == "ingest") {
        auto resources = request.at("resources").size();
        auto skips = request.at("skips").size();
        reply["batchNumber"] = request.at("batchNumber");
        reply["committedEntries"] = resources + skips;
        reply["committedResources"] = resources;
    }
    return reply;
}

std::string verifyReply(const Json& request, const fs::path& cacheRoot) {
    for (const auto& resource : request.at("resources")) {
        std::string bytes = readFile(cacheRoot / resource.at("cachePath").get<std::string>());
        if (static_cast<std::int64_t>(bytes.size()) != resource.at("byteCount").get<std::int64_t>() ||
            lumasift::sha256Hex(std::string_view(bytes)) != resource.at("sha256").get<std::string>()) {
            return R"({"ok":false,"code":"changed_cache","message":"a cached file changed"})";
        }
    }
    Json members = Json::array();
    for (const auto& resource : request.at("resources")) {
        members.push_back({{"assetID", resource.at("assetID")},
                           {"resourceID", resource.at("resourceID")},
                           {"cachePath", resource.at("cachePath")},
                           {"byteCount", resource.at("byteCount")},
                           {"missingMetadata", Json::array({"keywords", "title"})}});
    }
    Json reply = {
        {"schemaVersion", 1},
        {"ok", true},
        {"resourceCount", request.at("resources").size()},
        {"assetCount", request.at("resources").size()},
        {"exactResourceGroups",
         Json::array(
             {{{"sha256", request.at("resources")[0].at("sha256")},
               {"matchScope", "original_resource_bytes"},
               {"assetDuplicatesVerified", false},
               {"members", members},
               {"decision", {{"risk", "unknown"}, {"can_auto_queue", false}, {"recommended_action", "keep_both"}}}}})},
        {"photosMutationPerformed", false},
        {"storeKitInvoked", false},
        {"networkRequests", false}};
    return reply.dump();
}

}  // namespace

int main(int argc, char** argv) {
    folder = fs::path(argv[0]).parent_path();
    Json config = Json::parse(readFile(folder / "fake-config.json"), nullptr, false);
    if (config.is_discarded() || !config.is_object()) return 97;
    if (config.value("ignoreSigterm", false)) ::signal(SIGTERM, SIG_IGN);

    const int launch = recordLaunch();
    Json arguments = Json::array();
    for (int i = 1; i < argc; ++i) arguments.push_back(argv[i]);
    writeFile(folder / ("argv-" + std::to_string(launch) + ".json"), arguments.dump());

    const fs::path cacheRoot = argumentAfter(argc, argv, "--cache-root");
    if (!cacheRoot.empty() && fs::exists(cacheRoot / ".session-cache-external-work")) {
        writeFile(folder / ("marker-" + std::to_string(launch)), "");
    }
    if (config.value("closeStdio", false)) {
        ::close(0);
        ::close(1);
        hang();
    }

    std::string input;
    if (!config.value("skipStdin", false)) {
        char buffer[65536];
        ssize_t n;
        while ((n = ::read(0, buffer, sizeof buffer)) > 0) input.append(buffer, static_cast<std::size_t>(n));
        writeFile(folder / ("request-" + std::to_string(launch) + ".json"), input);
    }
    if (config.value("hangBeforeReply", false)) hang();
    if (config.contains("delayMs")) ::usleep(static_cast<useconds_t>(config["delayMs"].get<int>()) * 1000);
    if (config.contains("waitFor")) {
        while (!fs::exists(config["waitFor"].get<std::string>())) ::usleep(2000);
    }

    const std::string mode = config.value("mode", "reply");
    std::string reply;
    if (mode == "reply") {
        reply = config.value("reply", "");
    } else if (mode == "sized") {
        const auto size = config.at("replyBytes").get<std::size_t>();
        std::string head = R"({"ok":true,"pad":")";
        std::string tail = R"("})";
        reply = head + std::string(size - head.size() - tail.size(), 'x') + tail;
    } else if (mode == "session") {
        Json request = Json::parse(input);
        const std::string op = request.value("operation", "");
        if (op == "create") fs::create_directory(argumentAfter(argc, argv, "--index-root"));
        if (config.contains("replies") && config["replies"].contains(op)) {
            reply = config["replies"][op].get<std::string>();
        } else {
            Json answer = sessionReply(request);
            if (config.contains("overrides") && config["overrides"].contains(op)) {
                for (const auto& [key, value] : config["overrides"][op].items()) answer[key] = value;
            }
            reply = answer.dump();
        }
    } else if (mode == "verify") {
        reply = verifyReply(Json::parse(input), argumentAfter(argc, argv, "--cache-root"));
    }
    writeAll(reply);
    writeFile(folder / ("replied-" + std::to_string(launch)), "");
    if (config.value("hangAfterReply", false)) hang();
    return config.value("exitCode", 0);
}
