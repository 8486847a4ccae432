#pragma once
// The system log: syslog(3) with the bundle identifier as ident and the component's category in each
// line. Callers log nothing secret (no tokens, paths, titles or keywords).
#include <string>
#include <string_view>

namespace lumasift::log {

enum class Level { debug, info, error };

// The application's bundle identifier, the ident of every line unless setSubsystem() changed it.
inline constexpr std::string_view kBundleIdentifier = "com.tessaline.lumasift";

// Sets the ident once per process.
void setSubsystem(std::string_view bundleIdentifier);
// The ident lines are written with.
std::string subsystem();
void write(std::string_view category, Level level, std::string_view message);

inline void error(std::string_view category, std::string_view message) { write(category, Level::error, message); }
inline void info(std::string_view category, std::string_view message) { write(category, Level::info, message); }

// Tests capture lines through a sink; null restores syslog.
using Sink = void (*)(std::string_view category, Level level, std::string_view message);
void setSinkForTesting(Sink sink);

}  // namespace lumasift::log
