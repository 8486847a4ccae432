/*
 * Builds the account snapshot from two sources: the login manager's KEY=VALUE files, which yield
 * the console user, and the password database, which yields the names and homes of the real user
 * and the test account. consoleUser() reads the seat file first, because its ACTIVE value names
 * the session file to read next. An absent seat file falls back to the real user while an
 * unreadable one gives nothing, so readStateFile() keeps the two cases apart.
 */
#include "Lumasift_Direct/IsolatedEntry/IsolatedReadOnlyQAEntry.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace lumasift {

namespace fs = std::filesystem;

namespace {

constexpr const char* kUnknown = "unknown";

// A KEY=VALUE state file: nothing when it is absent; an empty optional inside when it exists but cannot
// be read.
struct StateFile {
    bool exists = false;
    std::optional<std::map<std::string, std::string>> values;
};

StateFile readStateFile(const fs::path& path) {
    std::error_code error;
    // Links are not followed, so a link in the place of a state file counts as present but
    // unreadable, like a folder.
    const auto status = fs::symlink_status(path, error);
    // A refused permission, for instance, must not pass for absence: consoleUser() would then
    // answer realUID.
    if (error && error != std::errc::no_such_file_or_directory) return {true, std::nullopt};
    if (!fs::exists(status)) return {};
    if (!fs::is_regular_file(status)) return {true, std::nullopt};
    std::ifstream in(path);
    if (!in) return {true, std::nullopt};
    std::map<std::string, std::string> values;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line.front() == '#') continue;
        // Splits at the first '=', so "A=b=c" gives A the value "b=c"; of a repeated key the last
        // line wins.
        const auto equals = line.find('=');
        if (equals == std::string::npos) continue;
        values[line.substr(0, equals)] = line.substr(equals + 1);
    }
    if (in.bad()) return {true, std::nullopt};
    return {true, std::move(values)};
}

std::optional<std::uint32_t> parseUid(const std::string& text) {
    std::uint32_t value = 0;
    const auto end = text.data() + text.size();
    const auto [at, error] = std::from_chars(text.data(), end, value);
    // The whole text must be the number: "1000" gives 1000, while "1000x" stops short of end and
    // "4294967296" overflows 32 bits.
    if (text.empty() || error != std::errc() || at != end) return std::nullopt;
    return value;
}

// The name becomes a path component below "sessions"; neither '/' nor '.' passes, so "../x" cannot
// lead out of that folder.
bool isSessionName(const std::string& name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

struct PasswordEntry {
    std::uint32_t uid = 0;
    std::optional<std::string> name;
    std::optional<std::string> home;
};

template <typename Lookup>
std::optional<PasswordEntry> readEntry(Lookup lookup) {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    // sysconf() returns -1 where it knows no limit. From 16384 bytes, ERANGE doubles the buffer at
    // most six times, to 1048576; after that it counts as a failed lookup.
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16'384);
    for (;;) {
        struct passwd entry {};
        struct passwd* found = nullptr;
        const int error = lookup(&entry, buffer.data(), buffer.size(), &found);
        if (error == ERANGE && buffer.size() < 1'048'576) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (error != 0 || found == nullptr) return std::nullopt;
        PasswordEntry out;
        out.uid = found->pw_uid;
        // The strings lie in buffer, which is gone on return, so they are copied; an empty field
        // stays absent.
        if (found->pw_name && *found->pw_name) out.name = found->pw_name;
        if (found->pw_dir && *found->pw_dir) out.home = found->pw_dir;
        return out;
    }
}

}  // namespace

std::optional<std::uint32_t> IsolatedReadOnlyQAEntry::consoleUser(const fs::path& loginState, std::uint32_t realUID) {
    const StateFile seat = readStateFile(loginState / "seats" / "seat0");
    if (!seat.exists) return realUID;
    if (!seat.values) return std::nullopt;
    const auto active = seat.values->find("ACTIVE");
    if (active == seat.values->end() || active->second.empty()) return realUID;
    if (!isSessionName(active->second)) return std::nullopt;
    const StateFile session = readStateFile(loginState / "sessions" / active->second);
    if (!session.exists || !session.values) return std::nullopt;
    const auto type = session.values->find("TYPE");
    if (type == session.values->end()) return std::nullopt;
    // A "tty" session, for example, is not graphical: realUID stands in and the UID field is not
    // consulted.
    if (type->second != "x11" && type->second != "wayland" && type->second != "mir") return realUID;
    const auto uid = session.values->find("UID");
    if (uid == session.values->end()) return std::nullopt;
    return parseUid(uid->second);
}

IsolatedAccountContext IsolatedReadOnlyQAEntry::currentAccountContext() {
    IsolatedAccountContext context;
    context.realUID = ::getuid();
    context.effectiveUID = ::geteuid();
    context.consoleUID = consoleUser(fs::path(kLoginStateFolder), context.realUID);
    const auto real = readEntry([&](struct passwd* entry, char* buffer, std::size_t size, struct passwd** found) {
        return ::getpwuid_r(context.realUID, entry, buffer, size, found);
    });
    context.userName = real && real->name ? *real->name : kUnknown;
    context.home = real && real->home ? *real->home : kUnknown;
    const std::string testName(IsolatedAccountGuard::kTestUserName);
    const auto test = readEntry([&](struct passwd* entry, char* buffer, std::size_t size, struct passwd** found) {
        return ::getpwnam_r(testName.c_str(), entry, buffer, size, found);
    });
    if (test && test->home) context.testAccount = IsolatedTestAccount{test->uid, *test->home};
    return context;
}

}  // namespace lumasift
