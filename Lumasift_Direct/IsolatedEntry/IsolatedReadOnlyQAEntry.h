#pragma once
// The isolated read-only QA entry's account snapshot: who the running process is, who sits at the
// console, and the entry of the test account, as IsolatedAccountGuard checks them.
//
// The console user is the owner of the active graphical session of the first seat, as the login manager
// records it below its state folder ("/run/systemd": "seats/seat0" names the active session,
// "sessions/<id>" its type and user); where there is no login manager, no seat or no active graphical
// session, it is the process's real user. A state file that exists but cannot be read or understood
// leaves it absent, so the guard fails closed.
//
// Pure reads of the password database and the login manager's files; no state; thread-safe.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "StoreCore/IsolatedQA/IsolatedAccountGuard.h"

namespace lumasift {

struct IsolatedReadOnlyQAEntry {
    static constexpr std::string_view kLoginStateFolder = "/run/systemd";

    // The context of the running process; never fails (what cannot be read is absent or "unknown").
    static IsolatedAccountContext currentAccountContext();

    // The console user as read below loginState, with realUID standing in where there is no active
    // graphical session; nothing when a state file exists but cannot be read or understood.
    static std::optional<std::uint32_t> consoleUser(const std::filesystem::path& loginState, std::uint32_t realUID);
};

}  // namespace lumasift
