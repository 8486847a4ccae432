#pragma once
// Headless renders of a review window: the model's state is applied at once (no waiting for the event
// loop), the window is laid out at the size asked for and drawn into an image at device pixel ratio 1.
// Meant for the offscreen platform (QT_QPA_PLATFORM=offscreen), where the fonts come from the setup script.
//
// Thread rules: main thread only.
#include <array>

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

class QWidget;

namespace lumasift::screens {

class ReviewView;

// The two sizes every render is made at: a roomy window and the smallest one.
inline const std::array<QSize, 2> kRenderSizes = {QSize(1200, 780), QSize(900, 660)};

QImage renderWindow(ReviewView& view, QSize size);
// The same for any widget whose state is already applied: laid out at the size and drawn.
QImage renderWidget(QWidget& widget, QSize size);
// Writes "<name>-<width>x<height>.png" into folder (made when missing) for each render size; the paths
// written, or an empty list when a file could not be written.
QStringList renderToFolder(ReviewView& view, const QString& folder, const QString& name);

}  // namespace lumasift::screens
