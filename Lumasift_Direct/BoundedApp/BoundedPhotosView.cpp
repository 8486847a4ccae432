/*
 * Switches one window between a permission card and the review screen. Announcements of the client
 * and the model reach the bridge, which calls refresh; that one method picks the content, rebuilds
 * it only when the choice or the scan permission changes, and otherwise just updates texts and
 * states. At most one content widget exists at a time, and the other widget pointers refer to it
 * or to parts inside it, so a null pointer tells refresh that a part is not shown. The card's
 * buttons only call the client.
 */
#include "Lumasift_Direct/BoundedApp/BoundedPhotosView.h"

#include <QHideEvent>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <utility>

#include "Lumasift_Direct/Screens/Theme.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

QLabel* cardLabel(const QString& text, const QFont& font, SemanticColor tint, QWidget* parent) {
    QLabel* label = wrappingLabel(font, color(tint), parent);
    label->setText(text);
    return label;
}

}  // namespace

// bridge_ is built from the member model_, because the parameter has been moved from by then. This
// relies on model_ being declared before bridge_, as members are initialised in declaration order.
BoundedPhotosView::BoundedPhotosView(std::shared_ptr<BoundedPhotosClient> client, std::shared_ptr<ReviewModel> model,
                                     ReviewView::Options options, QWidget* parent)
    : QWidget(parent),
      client_(std::move(client)),
      model_(std::move(model)),
      options_(std::move(options)),
      bridge_(model_->changed(), [this] { refresh(); }) {
    bridge_.alsoWatch(&client_->changed());
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    refresh();
}

BoundedPhotosView::~BoundedPhotosView() = default;

std::optional<QString> BoundedPhotosView::countsLine(const BoundedSummary& summary) {
    // Both counts must be present as integers; a float or a string gives no line at all. With 100
    // and 37 the line begins "Locked selection: 100 · Local originals: 37"; the words after that
    // are fixed text.
    const auto locked = summary.find("lockedSelectionCount");
    const auto read = summary.find("localOriginalsRead");
    if (locked == summary.end() || read == summary.end() || !locked->is_number_integer() || !read->is_number_integer()) {
        return std::nullopt;
    }
    return QStringLiteral("Locked selection: %1 · Local originals: %2 · Other resources skipped · Preview incomplete")
        .arg(locked->get<std::int64_t>())
        .arg(read->get<std::int64_t>());
}

void BoundedPhotosView::refreshNow() { bridge_.refreshNow(); }

void BoundedPhotosView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    // Spontaneous hides come from the window system, for example when the window is minimised.
    // They must not count as leaving, or the handler would end a running scan.
    if (event->spontaneous()) return;
    if (onDisappear_) onDisappear_();
}

void BoundedPhotosView::clearContent() {
    if (content_) {
        layout()->removeWidget(content_);
        delete content_;
    }
    // Deleting content_ also deleted the labels, buttons and review screen parented below it, so
    // every pointer is cleared with it; otherwise refresh would write to freed widgets.
    content_ = card_ = nullptr;
    status_ = notice_ = counts_ = nullptr;
    allow_ = nullptr;
    review_ = nullptr;
}

void BoundedPhotosView::refresh() {
    const bool canRead = client_->canRead();
    // A held report outranks missing access: with canRead false and a report present, the review
    // screen is made with scanning off. Only when both are missing does the card appear.
    if (!canRead && !model_->report()) {
        if (!card_) showCard();
        const std::string label = client_->authorizationLabel();
        updateText(status_, QStringLiteral("Photos permission: ") + QString::fromStdString(label));
        const std::optional<std::string>& notice = model_->persistenceNotice();
        updateText(notice_, notice ? QString::fromStdString(*notice) : QString());
        updateShown(notice_, notice.has_value());
        // Asking works only while the permission is undecided; with any other label the button is
        // disabled and refreshing the status is what remains.
        updateEnabled(allow_, label == "notDetermined");
        return;
    }
    // The review screen takes whether it may scan when it is made: a change of access makes it anew.
    if (!review_ || review_->canScan() != canRead) showReview(canRead);
    const std::optional<QString> line = countsLine(client_->summary());
    updateText(counts_, line.value_or(QString()));
    updateShown(counts_, line.has_value());
}

void BoundedPhotosView::showCard() {
    clearContent();
    card_ = content_ = new QWidget(this);
    card_->setObjectName(QStringLiteral("boundedPermissionCard"));
    card_->setMinimumSize(660, 380);
    auto* column = new QVBoxLayout(card_);
    column->setContentsMargins(28, 28, 28, 28);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignLeading | Qt::AlignTop);

    QFont title = textFont(TextStyle::title2);
    title.setBold(true);
    column->addWidget(cardLabel(QString::fromUtf8(kTitle), title, SemanticColor::primaryText, card_));
    // Left empty here: refresh fills in the status, the notice and the button's state right after
    // this method returns.
    status_ = cardLabel(QString(), textFont(TextStyle::body), SemanticColor::primaryText, card_);
    column->addWidget(status_);
    notice_ = cardLabel(QString(), textFont(TextStyle::body), SemanticColor::warning, card_);
    notice_->hide();
    column->addWidget(notice_);
    column->addWidget(
        cardLabel(QString::fromUtf8(kExplanation), textFont(TextStyle::body), SemanticColor::primaryText, card_));
    column->addWidget(cardLabel(QString::fromUtf8(BoundedPhotosClient::kUsageDescription.data(),
                                                  qsizetype(BoundedPhotosClient::kUsageDescription.size())),
                                textFont(TextStyle::body), SemanticColor::secondaryText, card_));
    allow_ = new QPushButton(card_);
    updateButton(allow_, QString::fromUtf8(kAllowButton));
    connect(allow_, &QPushButton::clicked, this, [this] { client_->requestAuthorization(); });
    column->addWidget(allow_, 0, Qt::AlignLeading);
    column->addWidget(
        cardLabel(QString::fromUtf8(kButtonNote), textFont(TextStyle::body), SemanticColor::secondaryText, card_));
    auto* refreshButton = new QPushButton(card_);
    refreshButton->setObjectName(QStringLiteral("boundedRefreshPermission"));
    updateButton(refreshButton, QString::fromUtf8(kRefreshButton));
    connect(refreshButton, &QPushButton::clicked, this, [this] { client_->refreshAuthorization(); });
    column->addWidget(refreshButton, 0, Qt::AlignLeading);
    column->addWidget(cardLabel(QString::fromUtf8(kFootnote), textFont(12), SemanticColor::secondaryText, card_));
    column->addStretch(1);
    allow_->setObjectName(QStringLiteral("boundedAllowPhotos"));
    layout()->addWidget(card_);
}

// Runs again whenever read access changes while the review is shown, so options_ is kept as a
// member and each new screen gets the same ones.
void BoundedPhotosView::showReview(bool canScan) {
    clearContent();
    content_ = new QWidget(this);
    auto* column = new QVBoxLayout(content_);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    review_ = new ReviewView(model_, ReviewContext::boundedPhotos, canScan, options_, content_);
    // A review window on its own would be a top-level window; here it is one part of this one.
    review_->setWindowFlags(Qt::Widget);
    column->addWidget(review_, 1);
    counts_ = cardLabel(QString(), textFont(12), SemanticColor::secondaryText, content_);
    counts_->setObjectName(QStringLiteral("boundedCountsLine"));
    counts_->setAlignment(Qt::AlignCenter);
    counts_->setContentsMargins(10, 10, 10, 10);
    counts_->hide();
    column->addWidget(counts_, 0, Qt::AlignHCenter);
    layout()->addWidget(content_);
}

}  // namespace lumasift::screens
