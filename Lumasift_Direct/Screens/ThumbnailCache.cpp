#include "Lumasift_Direct/Screens/ThumbnailCache.h"

#include <QCoreApplication>
#include <QImage>
#include <QThreadPool>

#include <pthread.h>

#include <climits>
#include <cmath>

namespace lumasift::screens {

namespace {

// The PNG scaled to fit pixelSize keeping its aspect ratio; a null image when the bytes do not decode.
// The decodes run on a pool of their own: the raster paint engine spreads a large fill of the window's
// paint over the global pool and waits for it, so decodes queued there would hold up the window's paint.
Q_GLOBAL_STATIC(QThreadPool, thumbnailDecoders)

// Called as the application object goes, while it can still take the decodes' results: what is queued is
// dropped, what runs is waited for, so no decode outlives it.
void stopDecoders() {
    thumbnailDecoders()->clear();
    thumbnailDecoders()->waitForDone();
}

QThreadPool& decoders() {
    static const bool stopRegistered = [] {
        qAddPostRoutine(stopDecoders);
        return true;
    }();
    (void)stopRegistered;
    return *thumbnailDecoders();
}

QImage decodeScaled(const Bytes& png, QSize pixelSize) {
    QImage decoded;
    if (png.size() > static_cast<std::size_t>(INT_MAX) ||
        !decoded.loadFromData(png.data(), static_cast<int>(png.size()), "PNG")) {
        return {};
    }
    return decoded.scaled(pixelSize, Qt::KeepAspectRatio, Qt::SmoothTransformation);
}

}  // namespace

QSize ThumbnailCache::pixelSizeOf(QSize size, qreal devicePixelRatio) {
    return QSize(static_cast<int>(std::lround(size.width() * devicePixelRatio)),
                 static_cast<int>(std::lround(size.height() * devicePixelRatio)));
}

ThumbnailCache::Entry& ThumbnailCache::entryFor(const std::string& memberKey) {
    auto found = byKey_.find(memberKey);
    if (found != byKey_.end()) {
        entries_.splice(entries_.begin(), entries_, found->second);
        return entries_.front();
    }
    entries_.push_front(Entry{memberKey, {}, {}, {}});
    byKey_.emplace(memberKey, entries_.begin());
    while (entries_.size() > capacity_) {
        byKey_.erase(entries_.back().memberKey);
        entries_.pop_back();
    }
    return entries_.front();
}

QPixmap ThumbnailCache::image(const std::string& memberKey, const SharedBytes& png, QSize size, qreal devicePixelRatio) {
    const QSize pixelSize = pixelSizeOf(size, devicePixelRatio);
    Entry& entry = entryFor(memberKey);
    if (entry.pixelSize == pixelSize && entry.png == png) return entry.image;
    entry.png = png;
    entry.pixelSize = pixelSize;
    entry.image = QPixmap();
    ++decodes_;
    const QImage scaled = decodeScaled(png, pixelSize);
    if (!scaled.isNull()) {
        entry.image = QPixmap::fromImage(scaled);
        entry.image.setDevicePixelRatio(devicePixelRatio);
    }
    return entry.image;
}

std::optional<QPixmap> ThumbnailCache::imageSoon(const std::string& memberKey, const SharedBytes& png, QSize size,
                                                 qreal devicePixelRatio, std::function<void()> ready) {
    const QSize pixelSize = pixelSizeOf(size, devicePixelRatio);
    if (auto found = byKey_.find(memberKey); found != byKey_.end()) {
        const Entry& entry = *found->second;
        if (entry.pixelSize == pixelSize && entry.png == png) {
            entries_.splice(entries_.begin(), entries_, found->second);
            return entries_.front().image;
        }
    }
    Pending& pending = pending_[memberKey];
    if (!pending.png.empty() && pending.png == png && pending.pixelSize == pixelSize) {
        if (ready) pending.ready.push_back(std::move(ready));
        return std::nullopt;
    }
    pending = Pending{png, pixelSize, devicePixelRatio, {}};
    if (ready) pending.ready.push_back(std::move(ready));
    ++decodes_;
    std::weak_ptr<int> alive = alive_;
    decoders().start([this, alive, memberKey, bytes = pending.png, pixelSize] {
        pthread_setname_np(pthread_self(), "lumasift-thumb");
        const QImage scaled = decodeScaled(bytes, pixelSize);
        QMetaObject::invokeMethod(
            QCoreApplication::instance(),
            [this, alive, memberKey, bytes, pixelSize, scaled] {
                if (alive.expired()) return;
                install(memberKey, bytes, pixelSize, scaled);
            },
            Qt::QueuedConnection);
    });
    return std::nullopt;
}

void ThumbnailCache::install(const std::string& memberKey, const SharedBytes& png, QSize pixelSize, const QImage& scaled) {
    auto found = pending_.find(memberKey);
    // A request for other bytes or another size took this one's place.
    if (found == pending_.end() || found->second.png != png || found->second.pixelSize != pixelSize) return;
    Pending done = std::move(found->second);
    pending_.erase(found);
    Entry& entry = entryFor(memberKey);
    entry.png = png;
    entry.pixelSize = pixelSize;
    entry.image = QPixmap();
    if (!scaled.isNull()) {
        entry.image = QPixmap::fromImage(scaled);
        entry.image.setDevicePixelRatio(done.devicePixelRatio);
    }
    for (const auto& ready : done.ready) ready();
}

}  // namespace lumasift::screens
