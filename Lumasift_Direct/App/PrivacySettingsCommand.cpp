#include "Lumasift_Direct/App/PrivacySettingsCommand.h"

#include <algorithm>
#include <cctype>
#include <string_view>
#include <system_error>

namespace lumasift::screens {

namespace {

// The text as one word of a POSIX shell: as it is when it holds only characters no shell treats
// specially, else in single quotes, each single quote of its own written as '\''.
std::string shellWord(const std::string& text) {
    const bool plain = !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) ||
               std::string_view("/._-+,:=@%").find(c) != std::string_view::npos;
    });
    if (plain) return text;
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

}  // namespace

std::string privacySettingsCommand(const std::filesystem::path& tool, const std::filesystem::path& library) {
    return shellWord(tool.string()) + " --library " + shellWord(library.string()) + " authorize authorized";
}

std::filesystem::path libraryToolPath() {
    const std::filesystem::path built = LUMASIFT_LIBRARY_TOOL;
    std::error_code error;
    if (std::filesystem::is_regular_file(built, error)) return built;
    return built.filename();
}

}  // namespace lumasift::screens
