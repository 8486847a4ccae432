/*
 * Sends each line to the stored sink if there is one, otherwise to syslog. The log is opened
 * lazily by the first line that needs it. Changing the ident closes it, so the next line reopens
 * it under the new name.
 */
#include "platform/core/Log.h"

#include <syslog.h>

#include <atomic>
#include <mutex>
#include <string>

namespace lumasift::log {

namespace {
std::mutex gMutex;
std::string gIdent(kBundleIdentifier);
bool gOpened = false;
std::atomic<Sink> gSink{nullptr};
}  // namespace

void setSubsystem(std::string_view bundleIdentifier) {
    std::lock_guard lock(gMutex);
    gIdent = bundleIdentifier;
    if (gOpened) {
        closelog();
        gOpened = false;
    }
}

std::string subsystem() {
    std::lock_guard lock(gMutex);
    return gIdent;
}

void write(std::string_view category, Level level, std::string_view message) {
    // Runs before the mutex is taken, so a sink may call subsystem() without deadlock.
    if (Sink sink = gSink.load()) {
        sink(category, level, message);
        return;
    }
    std::lock_guard lock(gMutex);
    if (!gOpened) {
        // openlog keeps the pointer: gIdent lives as long as the process.
        openlog(gIdent.c_str(), LOG_PID, LOG_USER);
        gOpened = true;
    }
    int priority = level == Level::error ? LOG_ERR : level == Level::info ? LOG_INFO : LOG_DEBUG;
    // The explicit precisions bound views that need not end in a null byte.
    syslog(priority, "[%.*s] %.*s", static_cast<int>(category.size()), category.data(), static_cast<int>(message.size()),
           message.data());
}

void setSinkForTesting(Sink sink) { gSink.store(sink); }

}  // namespace lumasift::log
