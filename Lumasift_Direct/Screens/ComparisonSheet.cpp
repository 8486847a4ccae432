/*
 * Shows two photos of one group side by side in a window-modal sheet, each either scaled to its
 * pane or at decoded size. A new group or a picker choice sets the two chosen ids and asks the
 * model to load them; when the comparison reports a change, the bridge runs refresh, which
 * rewrites texts and pickers and hands finished images to the panes. The panes paint straight from
 * the decoded buffers the model shares, so those buffers live until the last image using them is
 * gone. Until refresh has run once there is no localizer, and changes draw nothing. An optional
 * warm-up on a worker touches the window's pixel memory before first showing.
 */
#include "Lumasift_Direct/Screens/ComparisonSheet.h"

#include <QBackingStore>
#include <QCheckBox>
#include <QComboBox>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QPaintEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>

#include "Lumasift_Direct/Screens/MemberCards.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/concurrency/WorkerPool.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

using L = ReviewLocalization;

// The sheet's size on a window with room for it, and the least it needs.
constexpr QSize kPreferredSize(1000, 700);
constexpr QSize kMinimumSize(850, 580);

std::string utf8(const QString& text) { return text.toStdString(); }

using SharedImages = std::shared_ptr<const std::vector<ComparisonImage>>;

// What an image shown in place holds: the images its pixels belong to, and the pool that lets them go.
struct HeldImages {
    // One share of the whole vector, so either pane alone keeps the pixels of both images alive.
    SharedImages images;
    // Not owned: the pool object must outlive each QImage made by imageOf, because the cleanup
    // posts to it.
    concurrency::WorkerPool* workers;
};

// The decoded bitmap (8-bit RGBA rows) seen as an image in place, the images it belongs to kept alive as
// long as the image is; null when the rows do not fit the bytes.
QImage imageOf(const SharedImages& images, std::size_t index, concurrency::WorkerPool& workers) {
    const ComparisonBitmap& bitmap = (*images)[index].image;
    // Four bytes a pixel: a row 100 pixels wide needs at least 400 bytes, and longer, padded rows
    // are accepted.
    if (bitmap.width < 1 || bitmap.height < 1 || bitmap.bytesPerRow < bitmap.width * 4) return {};
    // Dividing avoids the overflow that height times row length could give. With 10 rows of 400
    // bytes, 4000 bytes give 400 and pass; 3999 give 399 and are refused, so the last row must be
    // complete too.
    if (static_cast<std::int64_t>(bitmap.pixels.size()) / bitmap.height < bitmap.bytesPerRow) return {};
    // On the heap because QImage's cleanup is a plain function with one void pointer; that
    // function deletes it.
    auto* keep = new HeldImages{images, &workers};
    return QImage(
        static_cast<const uchar*>(bitmap.pixels.data()), static_cast<int>(bitmap.width), static_cast<int>(bitmap.height),
        static_cast<qsizetype>(bitmap.bytesPerRow), QImage::Format_RGBA8888,
        [](void* held) {
            // Runs when the last QImage copy sharing this buffer goes, not when the first one
            // does.
            auto* kept = static_cast<HeldImages*>(held);
            // The last hold of decoded images of many megabytes: handing that memory back to the system takes
            // the main thread milliseconds, so a worker lets go of them (or this thread, once the pool is shut).
            if (kept->images.use_count() == 1) kept->workers->post([images = std::move(kept->images)] {});
            // After a post the share has been moved out and this frees only the small holder;
            // otherwise it also drops this image's share, while others still keep the pixels.
            delete kept;
        },
        keep);
}

}  // namespace

// Builds a picker entry such as "Item 2 · caption · Favorite · Albums: 3". A flag is added only
// when the metadata knows it and it is true, so an unknown value looks the same as a false one; a
// known but empty album list still reads "Albums: 0". A member without a presentation gets just
// its position and caption.
QString comparisonOptionLabel(const Localizer& tr, std::size_t position, const PreviewMember& member,
                              const std::map<std::string, NativePresentation>& presentations,
                              const SystemFormatter& formatter) {
    std::string parts = utf8(memberCaption(member, presentations, formatter));
    if (const auto found = presentations.find(member.id()); found != presentations.end()) {
        const PhotoSafetyMetadata& metadata = found->second.metadata;
        if (metadata.knows("favorite") && metadata.favorite.value_or(false)) parts += " · " + utf8(tr("Favorite"));
        if (metadata.knows("edited") && metadata.edited.value_or(false)) parts += " · " + utf8(tr("Edited"));
        if (metadata.knows("albums") && metadata.albums) {
            parts += " · " +
                     utf8(tr(L::compose("Albums: {0}", {L::decimal(static_cast<std::int64_t>(metadata.albums->size()))})));
        }
    }
    return tr(L::compose("Item {0} · {1}", {L::decimal(static_cast<std::int64_t>(position)), parts}));
}

// The image scaled to fit the pane, its aspect ratio kept, centred.
class ComparisonPane::Fitted final : public QWidget {
public:
    explicit Fitted(QWidget* parent) : QWidget(parent) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
        setMinimumSize(1, 1);
    }
    // QImage shares its pixels on copy, so this costs no second buffer, but it does hold the
    // decoded images until replaced or cleared.
    void setImage(const QImage& image) {
        image_ = image;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (image_.isNull()) return;
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        // Worked out at each paint, so a resize needs no other step. A 4000 × 3000 image in a 400
        // × 400 pane becomes 400 × 300 and starts 50 down; an image smaller than the pane is
        // enlarged.
        const QSize fitted = image_.size().scaled(size(), Qt::KeepAspectRatio);
        const QRect target((width() - fitted.width()) / 2, (height() - fitted.height()) / 2, fitted.width(),
                           fitted.height());
        painter.drawImage(target, image_);
    }

private:
    QImage image_;
};

// The image at one point per decoded pixel; only the part in sight is painted.
class ComparisonPane::Actual final : public QWidget {
public:
    explicit Actual(QWidget* parent = nullptr) : QWidget(parent) {}
    void setImage(const QImage& image) {
        image_ = image;
        // The scroll area takes its range from this size; without an image it shrinks to nothing,
        // so no old scroll range remains.
        setFixedSize(image_.isNull() ? QSize(0, 0) : image_.size());
        update();
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        if (image_.isNull()) return;
        QPainter painter(this);
        // The widget is exactly as large as the image, so one rectangle serves as both widget and
        // image coordinates. The cut with the image's bounds keeps the source inside the pixels.
        const QRect area = event->rect().intersected(image_.rect());
        painter.drawImage(area.topLeft(), image_, area);
    }

private:
    QImage image_;
};

ComparisonPane::ComparisonPane(concurrency::WorkerPool& workers, QWidget* parent)
    : QWidget(parent),
      workers_(workers),
      caption_(new QLabel(this)),
      fitted_(new Fitted(this)),
      scroller_(new QScrollArea(this)),
      actual_(new Actual) {
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(8);
    caption_->setObjectName("comparison-image-size");
    caption_->setFont(textFont(11));
    updateTextColor(caption_, color(SemanticColor::secondaryText));
    caption_->setAlignment(Qt::AlignHCenter);
    fitted_->setObjectName("comparison-fit-image");
    scroller_->setObjectName("comparison-actual-image");
    scroller_->setFrameShape(QFrame::NoFrame);
    // Keeps the child at its own fixed size; a resizable child would be fitted to the viewport
    // instead of scrolling.
    scroller_->setWidgetResizable(false);
    scroller_->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    scroller_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    actual_->setObjectName("comparison-actual-pixels-image");
    // The scroll area takes ownership here, which is why the widget was created without a parent.
    scroller_->setWidget(actual_);
    // A new pane starts in the fitted view, matching the unchecked toggle of the sheet.
    scroller_->hide();
    column->addWidget(caption_);
    column->addWidget(fitted_, 1);
    column->addWidget(scroller_, 1);
}

// The index must lie within the vector; it is not checked here, and refresh calls this only with
// two images present. Both views get the image, shown or hidden, so switching between them loads
// nothing. When the bitmap's rows do not fit its bytes, the views stay blank while the caption
// still gives the sizes.
void ComparisonPane::setImage(const SharedImages& images, std::size_t index) {
    const ComparisonImage& image = (*images)[index];
    image_ = imageOf(images, index, workers_);
    // The one text of the sheet that is not localized: source size, then decoded size.
    updateText(caption_, QString("%1 × %2 → %3 × %4")
                             .arg(image.sourceWidth)
                             .arg(image.sourceHeight)
                             .arg(image.image.width)
                             .arg(image.image.height));
    fitted_->setImage(image_);
    actual_->setImage(image_);
}

// All three holders, the pane and its two views, have to let go; one remaining copy would keep the
// decoded buffers alive.
void ComparisonPane::clear() {
    image_ = QImage();
    fitted_->setImage(image_);
    actual_->setImage(image_);
    updateText(caption_, QString());
}

void ComparisonPane::setActualPixels(bool actualPixels) {
    updateShown(fitted_, !actualPixels);
    updateShown(scroller_, actualPixels);
}

ComparisonSheet::ComparisonSheet(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                                 concurrency::WorkerPool& workers, QWidget* parent)
    : QDialog(parent, Qt::Sheet), model_(std::move(model)), formatter_(std::move(formatter)), workers_(workers) {
    setObjectName("full-image-comparison");
    setWindowModality(Qt::WindowModal);
    fitTo(kPreferredSize);
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color(SemanticColor::background));
    setPalette(palette);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(14);

    auto* header = new QHBoxLayout;
    title_ = new QLabel(this);
    title_->setObjectName("comparison-title");
    title_->setFont(textFont(TextStyle::title2));
    updateTextColor(title_, color(SemanticColor::primaryText));
    actualToggle_ = new QCheckBox(this);
    actualToggle_->setObjectName("comparison-actual-pixels");
    // The panes are created further down in this constructor, so the toggle must not change state
    // before they exist.
    QObject::connect(actualToggle_, &QCheckBox::toggled, this, [this](bool on) {
        // Switches the panes only; nothing is loaded again.
        actualPixels_ = on;
        leftPane_->setActualPixels(on);
        rightPane_->setActualPixels(on);
    });
    close_ = new QPushButton(this);
    close_->setObjectName("comparison-close");
    // Push buttons in a QDialog are auto-default, so without this the Return key could close the
    // sheet.
    close_->setAutoDefault(false);
    QObject::connect(close_, &QPushButton::clicked, this, [this] { reject(); });
    header->addWidget(title_);
    header->addStretch(1);
    header->addWidget(actualToggle_);
    header->addSpacing(12);
    header->addWidget(close_);
    column->addLayout(header);

    auto* pickers = new QHBoxLayout;
    pickers->setSpacing(10);
    // Title and box are references to the sheet's fields, so the fields are set before any signal
    // can reach choose, which tells the sides apart by comparing against the left picker.
    auto picker = [&](const char* titleName, const char* name, QLabel*& title, QComboBox*& box) {
        title = new QLabel(this);
        title->setObjectName(titleName);
        title->setFont(textFont(TextStyle::body));
        box = new QComboBox(this);
        box->setObjectName(name);
        box->setSizeAdjustPolicy(QComboBox::AdjustToContents);
        // The box pointer is captured by value because the reference parameter ends with this
        // call.
        QObject::connect(box, &QComboBox::currentIndexChanged, this, [this, box](int index) { choose(box, index); });
        pickers->addWidget(title);
        pickers->addWidget(box);
    };
    picker("comparison-left-title", "comparison-left-image", leftTitle_, leftPicker_);
    pickers->addSpacing(16);
    picker("comparison-right-title", "comparison-right-image", rightTitle_, rightPicker_);
    pickers->addStretch(1);
    column->addLayout(pickers);

    loading_ = new QWidget(this);
    loading_->setObjectName("comparison-loading");
    auto* loadingRow = new QHBoxLayout(loading_);
    loadingRow->setContentsMargins(0, 0, 0, 0);
    auto* spinner = new QProgressBar(loading_);
    spinner->setRange(0, 0);  // busy, no fraction
    spinner->setTextVisible(false);
    spinner->setFixedSize(120, 6);
    loadingText_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), loading_);
    loadingText_->setObjectName("comparison-loading-text");
    loadingRow->addWidget(spinner, 0, Qt::AlignVCenter);
    loadingRow->addWidget(loadingText_, 1);
    unavailable_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
    unavailable_->setObjectName("comparison-unavailable");
    prompt_ = wrappingLabel(textFont(TextStyle::body), color(SemanticColor::secondaryText), this);
    prompt_->setObjectName("comparison-prompt");
    panes_ = new QWidget(this);
    panes_->setObjectName("comparison-panes");
    panes_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    auto* paneRow = new QHBoxLayout(panes_);
    paneRow->setContentsMargins(0, 0, 0, 0);
    paneRow->setSpacing(16);
    leftPane_ = new ComparisonPane(workers_, panes_);
    leftPane_->setObjectName("comparison-left-pane");
    rightPane_ = new ComparisonPane(workers_, panes_);
    rightPane_->setObjectName("comparison-right-pane");
    paneRow->addWidget(leftPane_, 1);
    paneRow->addWidget(rightPane_, 1);
    // These four share one place in the column; refresh shows at most one of them at a time.
    column->addWidget(loading_);
    column->addWidget(unavailable_);
    column->addWidget(prompt_);
    column->addWidget(panes_, 1);
    column->addStretch(0);

    note_ = wrappingLabel(textFont(11), color(SemanticColor::secondaryText), this);
    note_->setObjectName("comparison-note");
    column->addWidget(note_);

    // Repeats the last refresh with the stored localizer. Before the first refresh there is none,
    // and the change is picked up when that refresh reads the state.
    bridge_ = std::make_unique<ModelBridge>(model_->imageComparison()->changed(), [this] {
        if (tr_) refresh(*tr_);
    });
}

// The worker may still be writing into the window's pixel memory, so it has to be finished or
// called off before the base class destroys the window.
ComparisonSheet::~ComparisonSheet() { awaitPreparedWindow(); }

// Creates the native window and its pixel memory ahead of the first showing, without showing it.
// It works once at most and does nothing for a visible sheet.
void ComparisonSheet::prepareWindow(const QSize& window) {
    if (windowPrepared_ || isVisible()) return;
    // Set before the early returns, so an attempt that finds no usable store is not repeated.
    windowPrepared_ = true;
    fitTo(window);
    // The backing store belongs to the native window, which has to exist before the store can be
    // asked for.
    create();
    QBackingStore* store = backingStore();
    if (!store) return;
    store->resize(size());
    // An empty paint only hands over the surface; nothing is drawn or shown.
    store->beginPaint(QRegion());
    // Only a store that paints into a QImage exposes plain memory; for others the cast gives null
    // and the warm-up is skipped.
    auto* image = dynamic_cast<QImage*>(store->paintDevice());
    uchar* pixels = image && !image->isNull() ? image->bits() : nullptr;
    const qsizetype bytes = pixels ? image->sizeInBytes() : 0;
    // Comes before the null check so that the begun paint is ended on both paths.
    store->endPaint();
    if (!pixels) return;
    // A write to each page makes it the process's; what is written is painted over by the first paint,
    // which covers the whole window.
    auto claimed = std::make_shared<std::atomic<bool>>(false);
    // Whoever sets the flag first wins: the worker goes on to write, or the sheet calls the job
    // off and the pointer is never used. The flag is shared, so a job starting late can still read
    // it after the sheet is gone.
    touching_ = workers_.submit([pixels, bytes, claimed] {
        if (claimed->exchange(true)) return;  // called off before it began
        constexpr qsizetype kPage = 4096;
        // One byte a page is enough: 1000 × 700 pixels of four bytes are 2,800,000 bytes, hence
        // 684 writes.
        for (qsizetype at = 0; at < bytes; at += kPage) pixels[at] = 0;
    });
    touchingClaimed_ = std::move(claimed);
}

// Afterwards no worker touches the window's memory. May be called repeatedly or without a prepared
// window; it then returns at once.
void ComparisonSheet::awaitPreparedWindow() {
    if (!touching_.valid()) return;
    // Begun: it only writes a byte per page and waits for nothing, so it ends soon. Not begun: it never will.
    if (touchingClaimed_->exchange(true)) touching_.wait();
    touching_ = {};
    touchingClaimed_.reset();
}

void ComparisonSheet::fitTo(const QSize& window) {
    // The minimum is lowered first, or it could hold the resize above a small window. Width and
    // height are bounded separately: a window of 800 × 600 gives a minimum of 800 × 580 and a size
    // of 800 × 600.
    setMinimumSize(kMinimumSize.boundedTo(window));
    resize(kPreferredSize.boundedTo(window));
}

// Starts afresh for a group: its first two visible members are chosen and the view goes back to
// fitted. With fewer than two members the missing id is empty, and the load is still requested
// with it.
void ComparisonSheet::present(const PreviewGroup& group) {
    group_ = group;
    const std::vector<PreviewMember> members = model_->visibleMembers(group);
    leftID_ = members.size() > 0 ? members[0].id() : std::string();
    rightID_ = members.size() > 1 ? members[1].id() : std::string();
    actualPixels_ = false;
    {
        // Blocks the toggled signal, so the panes are reset explicitly below.
        const QSignalBlocker quiet(actualToggle_);
        actualToggle_->setChecked(false);
    }
    leftPane_->setActualPixels(false);
    rightPane_->setActualPixels(false);
    load();
}

void ComparisonSheet::load() {
    // Without a presented group there is nothing to ask for.
    if (group_) model_->loadFullImageComparison(group_->id(), leftID_, rightID_);
}

void ComparisonSheet::choose(QComboBox* picker, int index) {
    // A combo box reports -1 when it has no current entry, which is not a choice.
    if (index < 0) return;
    // The member id travels as item data; labels change with language and metadata and cannot
    // identify a member.
    const std::string key = utf8(picker->itemData(index).toString());
    std::string& chosen = picker == leftPicker_ ? leftID_ : rightID_;
    if (key == chosen) return;
    chosen = key;
    load();
    // The other picker must now leave out this choice. With A, B, C and B on the right, choosing C
    // on the left makes the right picker offer A and B.
    if (tr_) refresh(*tr_);
}

void ComparisonSheet::refreshPicker(QComboBox* picker, const std::vector<std::pair<QString, QString>>& options,
                                    const std::string& chosen) {
    // Written in place (the programme's own writes never count as a choice).
    const QSignalBlocker quiet(picker);
    const int count = static_cast<int>(options.size());
    for (int i = 0; i < count; ++i) {
        const auto& [key, label] = options[static_cast<std::size_t>(i)];
        if (i >= picker->count()) {
            picker->addItem(label, key);
            continue;
        }
        // Unchanged entries are not written, so a refresh that alters nothing leaves the box
        // alone.
        if (picker->itemData(i).toString() != key) picker->setItemData(i, key);
        if (picker->itemText(i) != label) picker->setItemText(i, label);
    }
    while (picker->count() > count) picker->removeItem(picker->count() - 1);
    // Looked up only after the rewrite, since the chosen id may now sit in another row. When it is
    // not offered, findData gives -1 and the box shows no selection.
    const int current = picker->findData(QString::fromStdString(chosen));
    if (picker->currentIndex() != current) picker->setCurrentIndex(current);
    updateEnabled(picker, count > 0);
}

// Brings the whole sheet in line with the model and the chosen ids; it may run any number of times
// and starts no load. The localizer is kept for refreshes caused by the model or a picker.
void ComparisonSheet::refresh(const Localizer& tr) {
    tr_ = tr;
    updateText(title_, tr("Compare full images"));
    setWindowTitle(tr("Compare full images"));
    updateButton(actualToggle_, tr("100% decoded pixels"));
    updateButton(close_, tr("Close"));
    updateText(leftTitle_, tr("Left image"));
    updateAccessibleName(leftPicker_, tr("Left image"));
    updateText(rightTitle_, tr("Right image"));
    updateAccessibleName(rightPicker_, tr("Right image"));
    updateText(note_, tr("Fit shows the entire image. Large images are downsampled; 100% refers to decoded pixels. "
                         "Comparison does not verify companion preservation or change your decisions."));

    // Each picker offers the visible members in page order but the one chosen in the other.
    std::vector<std::pair<QString, QString>> left;
    std::vector<std::pair<QString, QString>> right;
    if (group_) {
        const std::vector<PreviewMember> members = model_->visibleMembers(*group_);
        for (std::size_t i = 0; i < members.size(); ++i) {
            const std::string key = members[i].id();
            // Numbered by place among all visible members, before filtering: with item 2 chosen on
            // the right, the left picker offers items 1 and 3, so a photo keeps its number on both
            // sides.
            const QString label = comparisonOptionLabel(tr, i + 1, members[i], model_->presentations(), *formatter_);
            if (key != rightID_) left.emplace_back(QString::fromStdString(key), label);
            if (key != leftID_) right.emplace_back(QString::fromStdString(key), label);
        }
    }
    refreshPicker(leftPicker_, left, leftID_);
    refreshPicker(rightPicker_, right, rightID_);

    const ImageComparisonModel& comparison = *model_->imageComparison();
    const ImageComparisonState state = comparison.state();
    // Both panes need an image, so a ready state with any other count shows the prompt instead.
    const bool ready = state == ImageComparisonState::ready && comparison.images().size() == 2;
    updateShown(loading_, state == ImageComparisonState::loading);
    updateText(loadingText_, tr("Loading comparison…"));
    updateAccessibleName(loading_, tr("Loading comparison…"));
    updateShown(unavailable_, state == ImageComparisonState::unavailable);
    updateText(unavailable_, tr("Images are unavailable, changed or exceed the comparison limit. Nothing was "
                                "downloaded."));
    updateShown(prompt_, !ready && (state == ImageComparisonState::idle || state == ImageComparisonState::ready));
    updateText(prompt_, tr("Select two different images to compare."));
    updateShown(panes_, ready);
    // Images are handed over once per generation; a refresh for a new language or label leaves the
    // panes' pixels as they are.
    if (ready && shownGeneration_ != comparison.generation()) {
        leftPane_->setImage(comparison.sharedImages(), 0);
        rightPane_->setImage(comparison.sharedImages(), 1);
        shownGeneration_ = comparison.generation();
    } else if (!ready && shownGeneration_) {
        // The comparison dropped its images; so do the panes.
        leftPane_->clear();
        rightPane_->clear();
        // Forgetting the generation makes the next ready state fill the cleared panes again, even
        // if its number is unchanged.
        shownGeneration_.reset();
    }
}

}  // namespace lumasift::screens
