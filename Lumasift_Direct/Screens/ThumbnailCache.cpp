#include "Lumasift_Direct/Screens/ThumbnailCache.h"

#include <QImage>

#include <climits>
#include <cmath>

namespace lumasift::screens {

QPixmap ThumbnailCache::image(const std::string& memberKey, const Bytes& png, QSize size, qreal devicePixelRatio) {
    const QSize pixelSize(static_cast<int>(std::lround(size.width() * devicePixelRatio)),
                          static_cast<int>(std::lround(size.height() * devicePixelRatio)));
    auto found = byKey_.find(memberKey);
    if (found != byKey_.end()) {
        entries_.splice(entries_.begin(), entries_, found->second);
        const Entry& entry = entries_.front();
        if (entry.pixelSize == pixelSize && entry.png == png) return entry.image;
    } else {
        entries_.push_front(Entry{memberKey, {}, {}, {}});
        byKey_.emplace(memberKey, entries_.begin());
        while (entries_.size() > capacity_) {
            byKey_.erase(entries_.back().memberKey);
            entries_.pop_back();
        }
    }
    Entry& entry = entries_.front();
    entry.png = png;
    entry.pixelSize = pixelSize;
    entry.image = QPixmap();
    ++decodes_;
    QImage decoded;
    if (png.size() <= static_cast<std::size_t>(INT_MAX) &&
        decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) {
        entry.image = QPixmap::fromImage(decoded.scaled(pixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
        entry.image.setDevicePixelRatio(devicePixelRatio);
    }
    return entry.image;
}

}  // namespace lumasift::screens
