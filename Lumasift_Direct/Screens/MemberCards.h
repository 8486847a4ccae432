#pragma once
// The members of an open group as the group detail shows them: the member thumbnail with its caption, one
// card per member of the visible page (what is known of it and the toggle that selects it for the review
// album), and the metadata comparison of the visible page, one row per field and one column per member.
// None keeps review state: every refresh reads what it is given and writes only what differs; the card's
// toggle calls the model and then shows what the model holds.
//
// Thread rules: main thread only.
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QFrame>
#include <QPixmap>
#include <QWidget>

#include "Lumasift_Direct/Screens/ThumbnailCache.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Review/PreviewReport.h"
#include "StoreCore/Review/ReviewComparison.h"

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QScrollArea;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
struct NativePresentation;
}  // namespace lumasift

namespace lumasift::screens {

class SymbolView;

using PresentationMap = std::map<std::string, NativePresentation>;

// Seconds since 1970 of a date in the default ISO 8601 form: full date, "T", full time without fractional
// seconds, and a zone designator ("Z" or an offset "+hh:mm" / "-hh:mm"); none for anything else.
std::optional<std::int64_t> parseCaptureDate(std::string_view text);

// The member's capture date (abbreviated date, hours and minutes) when its presentation carries one that
// parses, else its byte count as a file size. Shown as it is, never localized.
QString memberCaption(const PreviewMember& member, const PresentationMap& presentations, const SystemFormatter& formatter);

// A 100 × 78 tile: the presentation's image fitted into 100 × 62, or the "photo" symbol when there is no
// presentation or its bytes do not decode, above the caption. Images come from the cache given (shared
// by the thumbnails of a screen), else from the thumbnail's own, so a member is decoded only when its bytes
// change. A refresh only keeps the member's key and bytes; the image is decoded when the thumbnail is first
// painted (on a worker: the frame stays empty until the image is there) or asked whether it shows one (at
// once), so thumbnails that are never seen cost no decoding.
class MemberThumbnail final : public QFrame {
    Q_OBJECT

public:
    explicit MemberThumbnail(QWidget* parent = nullptr, ThumbnailCache* cache = nullptr);
    void refresh(const Localizer& tr, const PreviewMember& member, const PresentationMap& presentations,
                 const SystemFormatter& formatter);

    // Whether the presentation decodes into an image (decoding it now if it was not painted yet).
    bool showsImage();
    QLabel* caption() const { return caption_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    // Decodes the kept bytes through the cache when they were not decoded at the current pixel ratio yet:
    // at once (now), or on a worker, the thumbnail painting again once the image is there.
    void decode(bool now);

    std::unique_ptr<ThumbnailCache> ownCache_;
    ThumbnailCache* cache_;
    std::string key_;  // the member whose bytes are kept; empty without a presentation
    SharedBytes png_;  // the presentation's own bytes, shared with the cache, not copied
    bool decoded_ = true;
    qreal decodedRatio_ = 0;
    QPixmap pixmap_;
    SymbolView* placeholder_;
    QLabel* caption_;
};

// What a card shows of the model for its member.
struct MemberCardState {
    const NativePresentation* presentation = nullptr;  // none: no Favorite/Albums line, capture line or toggle
    bool selected = false;                             // ticked for the review album
    bool selectable = true;                            // the toggle is enabled
};
MemberCardState memberCardState(const ReviewModel& model, const PreviewMember& member, const std::string& groupID);

class MemberCard final : public PanelCard {
    Q_OBJECT

public:
    MemberCard(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
               QWidget* parent = nullptr);
    void refresh(const Localizer& tr, const PreviewMember& member, const std::string& groupID,
                 const PresentationMap& presentations, const MemberCardState& state);
    // How many of the card's rows refreshing it with this member and state would show or hide: showing a
    // widget lays out every shown ancestor at once, so a screen whose refresh shows or hides more than one
    // row hides their column meanwhile and lays it out once.
    std::size_t rowsChanging(const PreviewMember& member, const MemberCardState& state) const;

private:
    void toggled(bool selected);

    std::shared_ptr<ReviewModel> model_;
    std::shared_ptr<const SystemFormatter> formatter_;
    std::string memberKey_;
    std::string groupID_;
    MemberThumbnail* thumbnail_;
    QLabel* similarity_;
    QLabel* favorite_;
    QLabel* capture_;
    QCheckBox* toggle_;
    QLabel* original_;
    QLabel* missing_;
};

// The text of one cell of the comparison table.
QString comparisonCellText(const ComparisonRow& row, std::size_t cell, const Localizer& tr,
                           const SystemFormatter& formatter);

// The table of the visible page inside a horizontal scroller, with the note under it. Rows are keyed by
// field, cells by position.
class MetadataComparison final : public QWidget {
    Q_OBJECT

public:
    explicit MetadataComparison(std::shared_ptr<const SystemFormatter> formatter, QWidget* parent = nullptr);
    void refresh(const Localizer& tr, const std::vector<PreviewMember>& members, const PresentationMap& presentations);

private:
    struct Row {
        QWidget* widget;
        QHBoxLayout* layout;
        QLabel* title;
        QLabel* status;
        std::vector<QLabel*> cells;
    };
    Row& row(const std::string& id, int position);
    // Grows or shrinks the row's cells to count, keeping the first ones.
    static void fitCells(QHBoxLayout* layout, std::vector<QLabel*>& cells, std::size_t count, const QFont& font,
                         QWidget* parent, bool selectable);

    std::shared_ptr<const SystemFormatter> formatter_;
    QScrollArea* scroller_;
    QWidget* table_;
    QHBoxLayout* headerLayout_;
    QLabel* headerTitle_;
    std::vector<QLabel*> headerCells_;
    std::map<std::string, Row> rows_;
    QLabel* note_;
};

}  // namespace lumasift::screens
