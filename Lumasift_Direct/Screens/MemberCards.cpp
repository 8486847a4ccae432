/*
 * Draws what a group page shows per member: a thumbnail with a caption, a card of facts with the
 * album toggle, and a table that sets the members' metadata side by side. Data flows one way: each
 * refresh takes members and the presentation map keyed by member id, and writes the differences
 * into widgets that are kept and reused. A member without a presentation still gets a card and a
 * caption, with fewer rows. The one path back is the toggle, which hands the choice to the model
 * and then shows what the model holds. Image bytes are only noted by a refresh and decoded later,
 * when the thumbnail paints or is asked for its image.
 */
#include "Lumasift_Direct/Screens/MemberCards.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <iterator>
#include <set>

#include "Lumasift_Direct/Screens/FieldLabels.h"
#include "Lumasift_Direct/Screens/Symbols.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/core/Identifiers.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/SavedReviewResult.h"

namespace lumasift::screens {

namespace {

using L = ReviewLocalization;

// The thumbnail's height splits into the image area and the caption strip: 78 - 62 leaves 16
// pixels for the caption. The two column widths are shared by the header and every row, which is
// what keeps the table's columns aligned.
constexpr int kThumbnailWidth = 100;
constexpr int kThumbnailHeight = 78;
constexpr int kThumbnailImageHeight = 62;
constexpr int kFirstColumnWidth = 150;
constexpr int kMemberColumnWidth = 170;

QString qs(const std::string& text) { return QString::fromStdString(text); }
std::string utf8(const QString& text) { return text.toStdString(); }

// The result points into the map and is null when the member has no entry, so it must not be kept
// beyond a change of the map.
const NativePresentation* presentationOf(const PresentationMap& presentations, const std::string& key) {
    auto found = presentations.find(key);
    return found == presentations.end() ? nullptr : &found->second;
}

// The labels of field keys, each localized on its own, joined by ", ".
std::string joinedLabels(const std::vector<std::string>& keys, const Localizer& tr) {
    std::string joined;
    for (const std::string& key : keys) {
        if (!joined.empty()) joined += ", ";
        joined += utf8(tr(metadataFieldLabel(key)));
    }
    return joined;
}

// A decimal integer: an optional sign, then digits only, within the 64-bit range.
std::optional<std::int64_t> parseCount(std::string_view text) {
    // std::from_chars takes a leading minus but no plus, so the plus is dropped first.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    const std::string_view digits = !text.empty() && text.front() == '-' ? text.substr(1) : text;
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number of digits alone can still be too large: "9223372036854775808" is one above the
    // 64-bit maximum and ends here with a range error.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// Rows whose cell values are words to translate. The values of other rows, such as a file name or
// a size, are shown as they are or formatted by comparisonCellText.
bool isLocalizedValueRow(std::string_view id) {
    for (std::string_view each : {"favorite", "edited", "raw", "livePhoto", "albums"}) {
        if (id == each) return true;
    }
    return false;
}

// A cell whose text can be selected and copied. A selectable label keeps a whole text document, which
// makes a table of a page of members slow to fill, so a cell becomes selectable only once the pointer
// reaches it.
class SelectableCell final : public WrappingLabel {
public:
    using WrappingLabel::WrappingLabel;

protected:
    // The flags are set before the base class handles the event, and only on the first entry; the
    // cell stays selectable from then on.
    void enterEvent(QEnterEvent* event) override {
        if (textInteractionFlags() == Qt::NoTextInteraction) {
            setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
        }
        WrappingLabel::enterEvent(event);
    }
};

// The fixed width makes long text wrap and grow downwards instead of pushing the columns of one
// row out of line with those of the others.
QLabel* fixedWidthLabel(int width, const QFont& font, QWidget* parent, bool selectable) {
    QLabel* label = wrappingLabel(selectable ? new SelectableCell(parent) : new WrappingLabel(parent), font,
                                  color(SemanticColor::primaryText));
    label->setFixedWidth(width);
    return label;
}

// A horizontal scroller as tall as what it holds (plus its scroll bar), so the page's own scroll view
// scrolls vertically and this one only sideways.
class HorizontalScroller final : public QScrollArea {
public:
    explicit HorizontalScroller(QWidget* parent) : QScrollArea(parent) {
        setFrameShape(QFrame::NoFrame);
        setWidgetResizable(true);
        setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    // The height is asked for at the content's minimum width, where wrapped text is tallest, and
    // the scroll bar's height is added because that bar is always on and would otherwise cover the
    // last row. Without a content widget the base class answers.
    QSize sizeHint() const override {
        const QWidget* content = widget();
        if (!content) return QScrollArea::sizeHint();
        const int width = content->minimumSizeHint().width();
        const int height = content->hasHeightForWidth() ? content->heightForWidth(width) : content->sizeHint().height();
        return {width, height + horizontalScrollBar()->sizeHint().height()};
    }
    // A minimum width of 0 lets the page become narrower than the table, which then scrolls
    // sideways. The height stays at the full hint so that no row is cut off.
    QSize minimumSizeHint() const override { return {0, sizeHint().height()}; }
};

}  // namespace

// Takes two shapes, told apart by length: 20 characters go to parseIsoDate directly, and 25
// characters are a local time with an offset such as +02:00. For the second, the first 19
// characters are read as if they were UTC and the offset is then taken out.
// "2024-05-01T10:00:00+02:00" reads as 10:00:00Z, less 7200 seconds, which gives 08:00:00Z. Any
// other shape gives none.
std::optional<std::int64_t> parseCaptureDate(std::string_view text) {
    if (text.size() == 20) return parseIsoDate(text);
    if (text.size() != 25 || (text[19] != '+' && text[19] != '-') || text[22] != ':') return std::nullopt;
    const std::optional<std::int64_t> local = parseIsoDate(std::string(text.substr(0, 19)) + "Z");
    const std::optional<std::int64_t> hours = parseCount(text.substr(20, 2));
    const std::optional<std::int64_t> minutes = parseCount(text.substr(23, 2));
    // parseCount accepts a sign, so "+5" would pass as 5 hours. Both signs sort below '0', and
    // checking the first character of each pair turns them away.
    if (!local || !hours || !minutes || text[20] < '0' || text[23] < '0' || *hours > 23 || *minutes > 59) {
        return std::nullopt;
    }
    const std::int64_t offset = *hours * 3600 + *minutes * 60;
    // A zone ahead of UTC reaches a given clock time earlier, so a plus offset is subtracted and a
    // minus offset added.
    return text[19] == '+' ? *local - offset : *local + offset;
}

// Prefers the capture date and falls back to the file size when any step fails: no presentation,
// no date, a date that does not parse, or one the formatter cannot write. The caption is therefore
// made from the member's byte count even before its presentation arrives.
QString memberCaption(const PreviewMember& member, const PresentationMap& presentations,
                      const SystemFormatter& formatter) {
    if (const NativePresentation* presentation = presentationOf(presentations, member.id())) {
        if (const auto& captured = presentation->metadata.captureDate) {
            if (const std::optional<std::int64_t> seconds = parseCaptureDate(*captured)) {
                if (std::optional<std::string> date = formatter.dateTime(static_cast<double>(*seconds),
                                                                         SystemFormatter::DateStyle::abbreviatedDate,
                                                                         SystemFormatter::TimeStyle::shortTime)) {
                    return qs(*date);
                }
            }
        }
    }
    return qs(formatter.fileSize(member.byteCount));
}

// ---- thumbnail ----

MemberThumbnail::MemberThumbnail(QWidget* parent, ThumbnailCache* cache)
    : QFrame(parent),
      ownCache_(cache ? nullptr : std::make_unique<ThumbnailCache>(1)),
      cache_(cache ? cache : ownCache_.get()),
      placeholder_(new SymbolView(
          "photo",
          [] {
              QColor accent = color(SemanticColor::accent);
              accent.setAlphaF(0.8);
              return accent;
          }(),
          27, this)),
      caption_(new QLabel(this)) {
    setObjectName("member-thumbnail");
    setFixedSize(kThumbnailWidth, kThumbnailHeight);
    // Centres the 27 pixel symbol in the image area rather than in the whole frame: (100 - 27) / 2
    // is 36 across and (62 - 27) / 2 is 17 down.
    placeholder_->move((kThumbnailWidth - 27) / 2, (kThumbnailImageHeight - 27) / 2);
    caption_->setObjectName("member-caption");
    caption_->setFont(textFont(11, QFont::Medium));
    caption_->setTextFormat(Qt::PlainText);
    caption_->setAlignment(Qt::AlignCenter);
    updateTextColor(caption_, color(SemanticColor::primaryText));
    caption_->setGeometry(2, kThumbnailImageHeight, kThumbnailWidth - 4, kThumbnailHeight - kThumbnailImageHeight);
}

// Notes which bytes to show without decoding them. Three cases: no presentation clears the image,
// a new member or new bytes ask for a decode, and unchanged bytes keep the pixmap that is already
// there.
void MemberThumbnail::refresh(const Localizer& tr, const PreviewMember& member, const PresentationMap& presentations,
                              const SystemFormatter& formatter) {
    const NativePresentation* presentation = presentationOf(presentations, member.id());
    if (!presentation) {
        key_.clear();
        png_ = SharedBytes();
        // With nothing to decode the state counts as decoded with a null pixmap, which is exactly
        // the condition that shows the placeholder below.
        decoded_ = true;
        if (!pixmap_.isNull()) {
            pixmap_ = QPixmap();
            update();
        }
    } else if (key_ != member.id() || png_.empty() || png_ != presentation->png) {
        // The old pixmap is left in place until the new one is ready. Clearing decoded_ is what
        // makes the next paint decode again, and it also keeps the placeholder hidden until then.
        key_ = member.id();
        png_ = presentation->png;
        decoded_ = false;
        update();
    }
    // Until the bytes are decoded the frame stays empty; the placeholder comes only when they do not decode.
    updateShown(placeholder_, decoded_ && pixmap_.isNull());

    const QString caption = memberCaption(member, presentations, formatter);
    // The caption is cut to the label's width, so the tooltip and the accessible name carry the
    // whole text.
    updateText(caption_, caption_->fontMetrics().elidedText(caption, Qt::ElideRight, caption_->width()));
    if (caption_->toolTip() != caption) caption_->setToolTip(caption);
    updateAccessibleName(this, tr(L::compose("Resource slot {0}", {utf8(caption)})));
}

// Leaves early when there is no member, or when the bytes were already decoded for the current
// pixel ratio. Moving the window from a screen of ratio 1 to one of ratio 2 therefore decodes
// again at the next paint. With `now` the image is there on return; otherwise it may arrive later.
void MemberThumbnail::decode(bool now) {
    if (key_.empty() || (decoded_ && decodedRatio_ == devicePixelRatioF())) return;
    const qreal ratio = devicePixelRatioF();
    const QSize frame(kThumbnailWidth, kThumbnailImageHeight);
    if (now) {
        pixmap_ = cache_->image(key_, png_, frame, ratio);
    } else {
        // Decoded on a worker; the frame stays as it is until the image is there and paints again.
        QPointer<MemberThumbnail> self(this);
        std::optional<QPixmap> ready = cache_->imageSoon(key_, png_, frame, ratio, [self] {
            if (self) self->update();
        });
        // decoded_ stays false here, so the paint that the callback asks for comes back into this
        // method and asks the cache again.
        if (!ready) return;
        pixmap_ = std::move(*ready);
    }
    decoded_ = true;
    decodedRatio_ = ratio;
}

// Decodes within the call, so the answer holds at once. It also settles the placeholder, which a
// normal paint would leave to a later turn.
bool MemberThumbnail::showsImage() {
    decode(true);
    updateShown(placeholder_, pixmap_.isNull());
    return !pixmap_.isNull();
}

void MemberThumbnail::paintEvent(QPaintEvent*) {
    // A refresh leaves decoding to the paint, so a thumbnail that has not been painted yet has not
    // cost a decode.
    decode(false);
    if (decoded_ && pixmap_.isNull() && !placeholder_->isVisibleTo(this)) {
        // Showing a child while painting would paint into this pass; the next turn shows it.
        QMetaObject::invokeMethod(
            this, [this] { updateShown(placeholder_, pixmap_.isNull()); }, Qt::QueuedConnection);
    }
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(rect()), 8, 8);
    painter.setClipPath(clip);
    painter.fillRect(rect(), color(SemanticColor::background));
    if (!pixmap_.isNull()) {
        // Fits the image into the 100 by 62 area without distorting it and centres what is left
        // over. A 400 by 300 pixmap becomes 82 by 62 and is drawn 9 pixels from the left edge.
        const QSize fitted = pixmap_.size().scaled(kThumbnailWidth, kThumbnailImageHeight, Qt::KeepAspectRatio);
        const QRect target((kThumbnailWidth - fitted.width()) / 2, (kThumbnailImageHeight - fitted.height()) / 2,
                           fitted.width(), fitted.height());
        painter.drawPixmap(target, pixmap_);
    }
}

// ---- member card ----

MemberCardState memberCardState(const ReviewModel& model, const PreviewMember& member, const std::string& groupID) {
    MemberCardState state;
    const std::string key = member.id();
    // A pointer into the model's map, not a copy: the state is meant to be used right away, before
    // the presentations change.
    state.presentation = presentationOf(model.presentations(), key);
    auto selection = model.selectedAlbumMembers().find(groupID);
    // A group without an entry in the selection map counts as having nothing selected.
    state.selected = selection != model.selectedAlbumMembers().end() && selection->second.contains(key);
    // A group waiting to be bound shows no selection in place of its saved one: nothing there to tick over.
    state.selectable = !model.restoredResult() && !model.resultPreparationInProgress() && !model.waitsToBind(groupID);
    return state;
}

MemberCard::MemberCard(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                       QWidget* parent)
    : PanelCard(parent), model_(std::move(model)), formatter_(std::move(formatter)) {
    setObjectName("member-card");
    auto* row = new QHBoxLayout;
    row->setSpacing(20);
    thumbnail_ = new MemberThumbnail(this);
    row->addWidget(thumbnail_, 0, Qt::AlignTop);

    auto* details = new QVBoxLayout;
    details->setSpacing(9);
    const QColor primary = color(SemanticColor::primaryText);
    similarity_ = wrappingLabel(textFont(TextStyle::body), primary, this);
    similarity_->setObjectName("member-similarity");
    favorite_ = wrappingLabel(textFont(TextStyle::body), primary, this);
    favorite_->setObjectName("member-favorite-albums");
    capture_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
    capture_->setObjectName("member-capture-date");
    toggle_ = new QCheckBox(this);
    toggle_->setObjectName("select-album-member");
    // Connected to clicked, which a user's action emits and setChecked does not. A refresh that
    // sets the box thus cannot write back into the model.
    QObject::connect(toggle_, &QCheckBox::clicked, this, [this](bool selected) { toggled(selected); });
    original_ = wrappingLabel(textFont(TextStyle::headline), primary, this);
    original_->setObjectName("member-original-file");
    missing_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::warning), this);
    missing_->setObjectName("member-missing-metadata");
    details->addWidget(similarity_);
    details->addWidget(favorite_);
    details->addWidget(capture_);
    details->addWidget(toggle_, 0, Qt::AlignLeft);
    details->addWidget(original_);
    details->addWidget(missing_);
    row->addLayout(details, 1);
    content()->addLayout(row);
}

void MemberCard::refresh(const Localizer& tr, const PreviewMember& member, const std::string& groupID,
                         const PresentationMap& presentations, const MemberCardState& state) {
    // Cards are reused for other members, and toggled reads these two keys when the user clicks.
    // They have to be replaced on every refresh, or a click would change the previous member's
    // selection.
    memberKey_ = member.id();
    groupID_ = groupID;
    if (property("member-key").toString() != qs(memberKey_)) setProperty("member-key", qs(memberKey_));
    thumbnail_->refresh(tr, member, presentations, *formatter_);

    updateShown(similarity_, member.similarity.has_value());
    if (member.similarity) {
        updateText(similarity_,
                   tr(L::compose("pHash similarity: {0}% · distance {1}/64",
                                 {L::oneDecimal(*member.similarity), L::decimal(member.distance.value_or(0))})));
    }

    // Stays null until the presentation arrives. The favorite, capture and toggle rows are hidden
    // while it is null, and their texts are not touched.
    const PhotoSafetyMetadata* metadata = state.presentation ? &state.presentation->metadata : nullptr;
    updateShown(favorite_, metadata != nullptr);
    updateShown(capture_, metadata != nullptr);
    updateShown(toggle_, metadata != nullptr);
    if (metadata) {
        const std::string unknown = utf8(tr("Unknown"));
        // A value counts only when the field is marked as known and is also present; otherwise the
        // row says "Unknown" rather than "No" or 0. A known list of three albums shows 3, and a
        // known empty list shows 0.
        const std::string favorite =
            metadata->knows("favorite") && metadata->favorite ? utf8(tr(*metadata->favorite ? "Yes" : "No")) : unknown;
        const std::string albums = metadata->knows("albums") && metadata->albums
                                       ? L::decimal(static_cast<std::int64_t>(metadata->albums->size()))
                                       : unknown;
        updateText(favorite_, tr(L::compose("Favorite: {0} · Albums: {1}", {favorite, albums})));

        std::optional<std::string> captured;
        // A missing date, one that does not parse and one that cannot be formatted all leave
        // `captured` empty and end in the same "unknown" text.
        if (metadata->captureDate) {
            if (const std::optional<std::int64_t> seconds = parseCaptureDate(*metadata->captureDate)) {
                captured = formatter_->dateTime(static_cast<double>(*seconds), SystemFormatter::DateStyle::longDate,
                                                SystemFormatter::TimeStyle::shortTime);
            }
        }
        updateText(capture_, captured ? tr(L::compose("Captured {0}", {*captured})) : tr("Capture date unknown"));

        updateText(toggle_, tr("Select for review album"));
        updateAccessibleName(toggle_, tr("Select for review album"));
        if (toggle_->isChecked() != state.selected) {
            const QSignalBlocker quiet(toggle_);
            toggle_->setChecked(state.selected);
        }
        updateEnabled(toggle_, state.selectable);
    }

    std::string original = formatter_->fileSize(member.byteCount);
    // The dimensions join the file size only when both are present and above zero, so a half-known
    // size is left out entirely.
    if (metadata && metadata->width && metadata->height && *metadata->width > 0 && *metadata->height > 0) {
        original += " · " + L::decimal(*metadata->width) + " × " + L::decimal(*metadata->height);
    }
    updateText(original_, tr(L::compose("Original file · {0}", {original})));

    // A restored review's mark is no field that failed to be read (the snapshot panel says the review is a
    // saved one), so it is not listed as one.
    std::vector<std::string> unread;
    std::copy_if(member.missingMetadata.begin(), member.missingMetadata.end(), std::back_inserter(unread),
                 [](const std::string& key) { return key != kSavedResultNotRevalidated; });
    updateShown(missing_, !unread.empty());
    if (!unread.empty()) {
        updateText(missing_, tr(L::compose("Couldn't read from Photos: {0}", {joinedLabels(unread, tr)})));
    }
}

// Tells how much a refresh would alter the card's layout without altering it. A row counts as
// changing when its hidden flag equals the wanted visibility. If a presentation arrives for a card
// that was filled without one, the favorite, capture and toggle rows each count, which makes 3.
// The test uses isHidden because isVisible is also false for a row whose parents are not shown.
std::size_t MemberCard::rowsChanging(const PreviewMember& member, const MemberCardState& state) const {
    const bool metadata = state.presentation != nullptr;
    const bool changes[] = {similarity_->isHidden() == member.similarity.has_value(), favorite_->isHidden() == metadata,
                            capture_->isHidden() == metadata, toggle_->isHidden() == metadata,
                            missing_->isHidden() == !member.missingMetadata.empty()};
    return static_cast<std::size_t>(std::count(std::begin(changes), std::end(changes), true));
}

void MemberCard::toggled(bool selected) {
    model_->setAlbumMember(memberKey_, selected, groupID_);
    // The model may ignore the change; the toggle then shows what the model holds.
    auto selection = model_->selectedAlbumMembers().find(groupID_);
    // Looked up again after the call, since the model's answer decides and not the state the click
    // left in the box.
    const bool held = selection != model_->selectedAlbumMembers().end() && selection->second.contains(memberKey_);
    if (toggle_->isChecked() != held) {
        // Keeps the correction from being announced as another change of the box.
        const QSignalBlocker quiet(toggle_);
        toggle_->setChecked(held);
    }
}

// ---- comparison ----

QString comparisonCellText(const ComparisonRow& row, std::size_t cell, const Localizer& tr,
                           const SystemFormatter& formatter) {
    // A cell index outside the row throws instead of reading past the end.
    const ComparisonCell& shown = row.cells.at(cell);
    // A cell without an identity holds a text to translate, not a value, so it skips the
    // formatting below.
    if (!shown.identity) return tr(shown.text);
    // Dates and sizes that do not parse are not dropped: they fall through to the end and show
    // their raw text.
    if (row.id == "captureDate") {
        if (const std::optional<std::int64_t> seconds = parseCaptureDate(shown.text)) {
            if (std::optional<std::string> date = formatter.dateTime(static_cast<double>(*seconds),
                                                                     SystemFormatter::DateStyle::abbreviatedDate,
                                                                     SystemFormatter::TimeStyle::standardTime)) {
                return qs(*date);
            }
        }
    } else if (row.id == "byteCount") {
        if (const std::optional<std::int64_t> count = parseCount(shown.text)) {
            const std::string size = formatter.fileSize(*count);
            // Exact counts are added only where they help. With 2,400,100 and 2,400,200 bytes both
            // formatted as "2.4 MB", the row would be marked different while its cells look alike,
            // so each gets its count in brackets. Sizes that already read differently stay short.
            if (row.status() == ComparisonStatus::different) {
                // Two sizes that round to the same file size are told apart by their exact counts.
                for (const ComparisonCell& other : row.cells) {
                    // Passes over this cell itself and any cell with the same value, as neither
                    // needs telling apart.
                    if (other.text == shown.text && other.identity == shown.identity) continue;
                    const std::optional<std::int64_t> otherCount = parseCount(other.text);
                    if (otherCount && formatter.fileSize(*otherCount) == size) {
                        return qs(size + " (" + formatter.byteCount(*count) + ")");
                    }
                }
            }
            return qs(size);
        }
    }
    if (isLocalizedValueRow(row.id)) return tr(shown.text);
    return qs(shown.text);
}

MetadataComparison::MetadataComparison(std::shared_ptr<const SystemFormatter> formatter, QWidget* parent)
    : QWidget(parent), formatter_(std::move(formatter)) {
    setObjectName("metadata-comparison");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    scroller_ = new HorizontalScroller(this);
    scroller_->setObjectName("comparison-scroller");
    // Made without a parent because setWidget below hands it to the scroller, which then owns it.
    table_ = new QWidget;
    table_->setObjectName("comparison-table");
    table_->setFont(textFont(12));
    auto* rows = new QVBoxLayout(table_);
    rows->setContentsMargins(0, 8, 0, 8);
    rows->setSpacing(10);
    // Holds the table's minimum size at what its rows need, so the resizable scroller cannot
    // squeeze the columns and scrolls instead.
    rows->setSizeConstraint(QLayout::SetMinimumSize);

    auto* header = new QWidget(table_);
    header->setObjectName("comparison-header-row");
    headerLayout_ = new QHBoxLayout(header);
    headerLayout_->setContentsMargins(0, 0, 0, 0);
    headerLayout_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    headerTitle_ = fixedWidthLabel(kFirstColumnWidth, textFont(TextStyle::headline), header, false);
    headerTitle_->setObjectName("comparison-header");
    headerLayout_->addWidget(headerTitle_);
    rows->addWidget(header);
    scroller_->setWidget(table_);
    column->addWidget(scroller_);

    note_ = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), this);
    note_->setObjectName("comparison-note");
    column->addWidget(note_);
}

// Brings a row to `count` cells by adding or removing at the end, so the cells that stay keep
// their place and their widgets. Deleting a label also takes it out of its layout. Texts are not
// set here: a new cell is empty until the caller fills it.
void MetadataComparison::fitCells(QHBoxLayout* layout, std::vector<QLabel*>& cells, std::size_t count, const QFont& font,
                                  QWidget* parent, bool selectable) {
    while (cells.size() > count) {
        delete cells.back();
        cells.pop_back();
    }
    while (cells.size() < count) {
        QLabel* cell = fixedWidthLabel(kMemberColumnWidth, font, parent, selectable);
        cell->setObjectName(selectable ? "comparison-cell" : "comparison-header");
        layout->addWidget(cell, 0, Qt::AlignTop);
        cells.push_back(cell);
    }
}

// Finds the row of an id or builds it, then puts it at its position in the table. The reference
// points into rows_ and is no longer valid once the row is erased.
MetadataComparison::Row& MetadataComparison::row(const std::string& id, int position) {
    auto found = rows_.find(id);
    if (found == rows_.end()) {
        auto* widget = new QWidget(table_);
        widget->setObjectName("comparison-row");
        widget->setProperty("row-id", qs(id));
        auto* layout = new QHBoxLayout(widget);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        auto* heading = new QWidget(widget);
        heading->setFixedWidth(kFirstColumnWidth);
        auto* stack = new QVBoxLayout(heading);
        stack->setContentsMargins(0, 0, 0, 0);
        QLabel* title = wrappingLabel(textFont(12), color(SemanticColor::primaryText), heading);
        title->setObjectName("comparison-row-title");
        QLabel* status = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), heading);
        status->setObjectName("comparison-row-status");
        stack->addWidget(title);
        stack->addWidget(status);
        layout->addWidget(heading, 0, Qt::AlignTop);
        found = rows_.emplace(id, Row{widget, layout, title, status, {}}).first;
    }
    auto* rows = static_cast<QVBoxLayout*>(table_->layout());
    const int index = position + 1;  // after the header row
    // Position 0 belongs at layout index 1. The caller goes through the rows from the top, so
    // those above are already in place, and a row that sits right is not moved and causes no new
    // layout.
    if (rows->indexOf(found->second.widget) != index) {
        rows->removeWidget(found->second.widget);
        rows->insertWidget(index, found->second.widget);
    }
    return found->second;
}

void MetadataComparison::refresh(const Localizer& tr, const std::vector<PreviewMember>& members,
                                 const PresentationMap& presentations) {
    // New cells of a shown table would each lay the page out when they appear: the table is hidden
    // while its columns change and shown once afterwards.
    const bool batch = scroller_->isVisible() && (headerCells_.size() != members.size() || rows_.empty());
    // Skipped for a table that is not visible, and for one that keeps both its rows and its number
    // of members, where only texts change.
    if (batch) scroller_->hide();
    updateText(headerTitle_, tr("Metadata"));
    fitCells(headerLayout_, headerCells_, members.size(), textFont(TextStyle::headline), headerTitle_->parentWidget(),
             false);
    for (std::size_t i = 0; i < members.size(); ++i) {
        // The headers use the same caption as the thumbnails, with a number counted from 1, so a
        // column can be matched to its card.
        const std::string caption = utf8(memberCaption(members[i], presentations, *formatter_));
        updateText(headerCells_[i],
                   tr(L::compose("Item {0} · {1}", {L::decimal(static_cast<std::int64_t>(i + 1)), caption})));
    }

    const std::vector<ComparisonRow> rows = ReviewComparison::rows(members, presentations);
    std::set<std::string> current;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const ComparisonRow& data = rows[r];
        // Remembers which ids this refresh has used; the loop further down removes the rows of all
        // others.
        current.insert(data.id);
        Row& shown = row(data.id, static_cast<int>(r));
        updateText(shown.title, tr(data.title));
        const ComparisonStatus status = data.status();
        updateText(shown.status, tr(status == ComparisonStatus::same        ? "Same"
                                    : status == ComparisonStatus::different ? "Different"
                                                                            : "Unknown"));
        updateTextColor(shown.status,
                        color(status == ComparisonStatus::same ? SemanticColor::secondaryText : SemanticColor::warning));
        // Column counts are fitted per row, before the texts are written, because the loop below
        // indexes the labels by the data's cell number.
        fitCells(shown.layout, shown.cells, data.cells.size(), textFont(12), shown.widget, true);
        for (std::size_t c = 0; c < data.cells.size(); ++c) {
            updateText(shown.cells[c], comparisonCellText(data, c, tr, *formatter_));
        }
    }
    // Rows left over from an earlier refresh go last. Deleting the row's widget deletes its labels
    // too, so the map entry that points at them is erased in the same step.
    for (auto it = rows_.begin(); it != rows_.end();) {
        if (current.contains(it->first)) {
            ++it;
        } else {
            delete it->second.widget;
            it = rows_.erase(it);
        }
    }
    updateText(note_, tr("Compares this visible page only. Matching values do not prove complete Photos assets are "
                         "duplicates. Unknown fields remain unverified."));
    // The table takes its new size first, and then the scroller tells its layout to ask for its
    // size hint again. That hint is computed from the table, and the page would otherwise keep the
    // old height.
    table_->adjustSize();
    scroller_->updateGeometry();
    if (batch) scroller_->show();
}

}  // namespace lumasift::screens
