#pragma once
// Decoded thumbnail images by member key. A member's PNG is decoded and scaled to its frame once; the entry
// is made again only when the member's presentation bytes or the size asked for change, so a refresh or a
// page change that shows the same presentations decodes nothing. Screens that show the same members share
// one cache.
//
// A screen that paints asks with imageSoon: the PNG is then decoded and scaled on a worker, and only the
// pixmap is made on the main thread; a decode of the same member, bytes and size is never started twice.
// A member's bytes are the presentation's own, shared by the thumbnails that show it, the entry and the
// worker, never copied: a photo's PNG is hundreds of kilobytes.
//
// Thread rules: main thread only (pixmaps belong to the GUI thread); the workers touch only their own copy
// of the bytes and hand the image back through the event loop, which drops it once the cache is gone.
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <QPixmap>
#include <QSize>

#include "StoreCore/LiveSession/LibrarySource.h"

namespace lumasift::screens {

class ThumbnailCache {
public:
    explicit ThumbnailCache(std::size_t capacity = 256) : capacity_(capacity > 0 ? capacity : 1) {}
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    // The PNG scaled to fit size (device-independent pixels) at the device pixel ratio, keeping its aspect
    // ratio; a null pixmap when the bytes do not decode. The same entry returns the same pixmap.
    QPixmap image(const std::string& memberKey, const SharedBytes& png, QSize size, qreal devicePixelRatio = 1);
    // The same entry when it is made (a null pixmap for bytes that do not decode); none while it is being
    // decoded on a worker, and `ready` then runs on the main thread once the entry is made (not when a later
    // request for other bytes or another size replaced this one).
    std::optional<QPixmap> imageSoon(const std::string& memberKey, const SharedBytes& png, QSize size,
                                     qreal devicePixelRatio, std::function<void()> ready);
    // PNG decodes so far: one for each entry made.
    std::size_t decodeCount() const { return decodes_; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string memberKey;
        SharedBytes png;
        QSize pixelSize;
        QPixmap image;
    };
    struct Pending {
        SharedBytes png;
        QSize pixelSize;
        qreal devicePixelRatio = 1;
        std::vector<std::function<void()>> ready;
    };
    static QSize pixelSizeOf(QSize size, qreal devicePixelRatio);
    // The entry of the member, made the least recently used one's place when it is new.
    Entry& entryFor(const std::string& memberKey);
    void install(const std::string& memberKey, const SharedBytes& png, QSize pixelSize, const QImage& scaled);

    std::size_t capacity_;
    std::unordered_map<std::string, Pending> pending_;
    // Gone with the cache, so a decode that lands later finds nothing to fill.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::size_t decodes_ = 0;
    std::list<Entry> entries_;  // most recently used first; the last goes beyond the capacity
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

}  // namespace lumasift::screens
