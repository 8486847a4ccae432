#pragma once
// Decoded thumbnail images by member key. A member's PNG is decoded and scaled to its frame once; the entry
// is made again only when the member's presentation bytes or the size asked for change, so a refresh or a
// page change that shows the same presentations decodes nothing. Screens that show the same members share
// one cache.
//
// Thread rules: main thread only (pixmaps belong to the GUI thread).
#include <cstddef>
#include <list>
#include <string>
#include <unordered_map>

#include <QPixmap>
#include <QSize>

#include "platform/core/Bytes.h"

namespace lumasift::screens {

class ThumbnailCache {
public:
    explicit ThumbnailCache(std::size_t capacity = 256) : capacity_(capacity > 0 ? capacity : 1) {}
    ThumbnailCache(const ThumbnailCache&) = delete;
    ThumbnailCache& operator=(const ThumbnailCache&) = delete;

    // The PNG scaled to fit size (device-independent pixels) at the device pixel ratio, keeping its aspect
    // ratio; a null pixmap when the bytes do not decode. The same entry returns the same pixmap.
    QPixmap image(const std::string& memberKey, const Bytes& png, QSize size, qreal devicePixelRatio = 1);
    // PNG decodes so far: one for each entry made.
    std::size_t decodeCount() const { return decodes_; }
    std::size_t size() const { return entries_.size(); }

private:
    struct Entry {
        std::string memberKey;
        Bytes png;
        QSize pixelSize;
        QPixmap image;
    };
    std::size_t capacity_;
    std::size_t decodes_ = 0;
    std::list<Entry> entries_;  // most recently used first; the last goes beyond the capacity
    std::unordered_map<std::string, std::list<Entry>::iterator> byKey_;
};

}  // namespace lumasift::screens
