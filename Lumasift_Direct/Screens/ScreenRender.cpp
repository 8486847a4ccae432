#include "Lumasift_Direct/Screens/ScreenRender.h"

#include <QCoreApplication>
#include <QDir>
#include <QEvent>
#include <QLayout>

#include "Lumasift_Direct/Screens/MemberCards.h"
#include "Lumasift_Direct/Screens/ReviewView.h"

namespace lumasift::screens {

QImage renderWindow(ReviewView& view, QSize size) {
    view.refreshNow();
    return renderWidget(view, size);
}

QImage renderWidget(QWidget& widget, QSize size) {
    widget.resize(size);
    if (!widget.isVisible()) widget.show();
    // Wrapped labels get their heights only after their widths are known: let the layouts settle.
    for (int pass = 0; pass < 3; ++pass) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        if (widget.layout()) widget.layout()->activate();
    }
    // A window decodes its thumbnails on workers; a render shows them decoded at once.
    for (MemberThumbnail* thumbnail : widget.findChildren<MemberThumbnail*>()) {
        if (thumbnail->isVisibleTo(&widget)) thumbnail->showsImage();
    }
    QImage image(size, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(1);
    image.fill(Qt::black);
    widget.render(&image);
    return image;
}

QStringList renderToFolder(ReviewView& view, const QString& folder, const QString& name) {
    const QDir target(folder);
    if (!target.mkpath(".")) return {};
    QStringList written;
    for (const QSize& size : kRenderSizes) {
        const QString path = target.filePath(QString("%1-%2x%3.png").arg(name).arg(size.width()).arg(size.height()));
        if (!renderWindow(view, size).save(path, "PNG")) return {};
        written << path;
    }
    return written;
}

}  // namespace lumasift::screens
