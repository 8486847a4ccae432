#pragma once
// Whether a window can be shown at all: some display platform is named. Each application entry asks
// first, because without a display the toolkit would stop the process with a less helpful message.
#include <cstdlib>

namespace lumasift::screens {

inline bool hasDisplay() {
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value && *value) return true;
    }
    return false;
}

}  // namespace lumasift::screens
