/*
 * Shows the photo probe as one column of labels and buttons and passes clicks to the PhotoAccess
 * model. Control runs in a circle: a button starts a model action, the model announces a change,
 * and the bridge brings it back to refresh(), which rewrites the widgets from the model's current
 * values. The view keeps no copy of those values, so refresh() can run any number of times once
 * the constructor has built the widgets.
 */
#include "Lumasift_Direct/Probe/ProbeView.h"

#include <QFontDatabase>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <array>
#include <utility>

#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"

namespace lumasift::screens {

namespace {

constexpr char kNote[] = "Local development only. This app does not purchase, delete, edit or create Photos albums.";
constexpr char kAllow[] = "Allow Photos and show read-only preview";
// The placeholders are replaced as text by previewCountsLine(), not by a printf call, and stand in
// the order of its counts array.
constexpr char kCounts[] =
    "Visible assets: %lld · sample: %lld · favorites: %lld · edited: %lld · Live Photos: %lld · RAW resources: %lld";
constexpr char kReadOriginal[] = "Test reading one local original";
constexpr char kFootnote[] =
    "No Full Disk Access request. Permission can be denied. Existing direct-sale app is separate.";

}  // namespace

QString previewCountsLine(const Localizer& localize, const PhotoPreview& preview) {
    const std::array<std::int64_t, 6> counts = {preview.count,       preview.sampledAssets,  preview.favoriteCount,
                                                preview.editedCount, preview.livePhotoCount, preview.rawResourceCount};
    QString line = localize(kCounts);
    // Each placeholder in turn, so a translation keeps the order of the English line.
    for (std::int64_t count : counts) {
        // The search restarts at the beginning each time, which works because a replaced
        // placeholder is gone: with counts 250 and 100, the first pass puts 250 after "Visible
        // assets:" and the second finds the placeholder after "sample:". A line with fewer
        // placeholders ends the loop early and drops the remaining counts; surplus ones stay as
        // they are.
        const qsizetype at = line.indexOf(QStringLiteral("%lld"));
        if (at < 0) break;
        line.replace(at, 4, QString::number(count));
    }
    return line;
}

ProbeView::ProbeView(std::shared_ptr<PhotoAccess> photos, std::optional<std::vector<std::string>> preferredLanguages,
                     QWidget* parent)
    : QWidget(parent),
      photos_(std::move(photos)),
      localize_(ReviewLanguage::system, preferredLanguages.value_or(ReviewLocalization::systemPreferredLanguages())) {
    setObjectName("probe-view");
    setMinimumSize(680, 340);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(24, 24, 24, 24);
    // Equal stretches above and below keep the column vertically centred when the window is taller
    // than its content.
    outer->addStretch(1);
    auto* column = new QVBoxLayout;
    column->setSpacing(16);
    outer->addLayout(column);
    outer->addStretch(1);

    // The labels and buttons start without their texts; the refresh() at the end of the
    // constructor fills them in.
    title_ = wrappingLabel(textFont(TextStyle::title2), color(SemanticColor::primaryText), this);
    title_->setObjectName("probe-title");
    column->addWidget(title_);
    note_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::primaryText), this);
    note_->setObjectName("probe-note");
    column->addWidget(note_);
    allow_ = new QPushButton(this);
    allow_->setObjectName("probe-allow");
    column->addWidget(allow_, 0, Qt::AlignLeft);
    status_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::primaryText), this);
    status_->setObjectName("probe-status");
    column->addWidget(status_);
    counts_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::primaryText), this);
    counts_->setObjectName("probe-preview-counts");
    column->addWidget(counts_);
    readOriginal_ = new QPushButton(this);
    readOriginal_->setObjectName("probe-read-original");
    column->addWidget(readOriginal_, 0, Qt::AlignLeft);
    // A fixed-width font for the line that carries the SHA-256 digest, given the body text's pixel
    // size to match the labels around it.
    QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    mono.setPixelSize(textFont(TextStyle::body).pixelSize());
    resourceSummary_ = wrappingLabel(mono, color(SemanticColor::primaryText), this);
    resourceSummary_->setObjectName("probe-resource-summary");
    // Lets the digest be selected with the mouse and copied.
    resourceSummary_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    column->addWidget(resourceSummary_);
    footnote_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
    footnote_->setObjectName("probe-footnote");
    column->addWidget(footnote_);

    // Passing this as the context ends the connection together with the view, so the lambda is not
    // called on a destroyed one.
    QObject::connect(allow_, &QPushButton::clicked, this, [this] { photos_->requestAccess(); });
    QObject::connect(readOriginal_, &QPushButton::clicked, this, [this] { photos_->readOneOriginal(); });
    // Built after the widgets, since refresh() touches them. The direct call that follows shows
    // the values the model already holds, for which no change is announced.
    bridge_ = std::make_unique<ModelBridge>(photos_->changed(), [this] { refresh(); });
    refresh();
}

ProbeView::~ProbeView() = default;

void ProbeView::refreshNow() { bridge_->refreshNow(); }

void ProbeView::refresh() {
    updateText(title_, localize_(kTitle));
    updateText(note_, localize_(kNote));
    updateButton(allow_, localize_(kAllow));
    // The model's own texts are shown as they are.
    updateText(status_, QString::fromStdString(photos_->status()));
    const std::optional<PhotoPreview>& preview = photos_->preview();
    // Both follow the preview, not the authorization: a refused request clears the preview and
    // hides them, and until a first preview exists reading an original is not offered.
    updateShown(counts_, preview.has_value());
    updateShown(readOriginal_, preview.has_value());
    // The counts label keeps its former text while hidden; a new preview rewrites it in the same
    // pass that shows it.
    if (preview) updateText(counts_, previewCountsLine(localize_, *preview));
    updateButton(readOriginal_, localize_(kReadOriginal));
    updateText(resourceSummary_, QString::fromStdString(photos_->resourceSummary()));
    updateText(footnote_, localize_(kFootnote));
}

}  // namespace lumasift::screens
