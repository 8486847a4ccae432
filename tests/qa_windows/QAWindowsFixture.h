#pragma once
// The QA window tests' render folder and a finder by object name; the offscreen application is the screen
// tests' own.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QWidget>

#include <cstdlib>

#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "tests/screens/ScreensFixture.h"

namespace lumasift::testing {

inline QString qaRenderFolder() {
    if (const char* chosen = std::getenv("LUMASIFT_SCREEN_RENDERS"); chosen && *chosen) return chosen;
    if (const char* binary = std::getenv("LUMASIFT_BINARY_DIR")) return QString(binary) + "/screen-renders";
    return "screen-renders";
}

// Renders the window at its size into "<name>.png" of the render folder; true when written.
inline bool renderTo(QWidget& window, QSize size, const QString& name) {
    const QDir folder(qaRenderFolder());
    return folder.mkpath(".") && screens::renderWidget(window, size).save(folder.filePath(name + ".png"), "PNG");
}

template <typename T>
T* child(QWidget& root, const char* objectName) {
    T* found = root.findChild<T*>(QString::fromLatin1(objectName));
    EXPECT_NE(found, nullptr) << objectName;
    return found;
}

}  // namespace lumasift::testing
