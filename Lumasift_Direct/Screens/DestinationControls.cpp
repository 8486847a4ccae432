/*
 * Builds the destination controls once and then keeps them in step with the album picker in both
 * directions. User signals write the picker or ask the review model to prepare, while refresh
 * carries the picker's target, title, choices and message back into the widgets. follow closes the
 * loop by running refresh again, with the stored language and group, when the picker announces a
 * change. Writes that refresh makes to the combo boxes run with signals blocked, since
 * currentIndexChanged does not tell the program's change from the user's. The constructor leaves
 * the texts empty and the group unset, so refresh has to run before the controls are of use.
 */
#include "Lumasift_Direct/Screens/DestinationControls.h"

#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include <algorithm>

#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/AlbumPicker/AlbumPickerModel.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

// Only "(digits)" may follow the picker's own title: anything else makes it a title the user gave.
bool isRepeatNumber(std::string_view rest) {
    // The shortest match is " (2)", four characters. Requiring that length also keeps " ()" out,
    // whose empty digit part would pass all_of. For " (12)" the size is 5, so the digits are the
    // two characters from index 2.
    if (rest.size() < 4 || rest.substr(0, 2) != " (" || rest.back() != ')') return false;
    const std::string_view digits = rest.substr(2, rest.size() - 3);
    return std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Even an equal text counts as a data change to the box, and under AdjustToContents that makes it
// work out its size again, so equal texts are skipped.
void setItemText(QComboBox* box, int index, const QString& text) {
    if (box->itemText(index) != text) box->setItemText(index, text);
}

}  // namespace

QString albumChoiceLabel(const Localizer& tr, std::string_view title) {
    if (title.starts_with(kUntitledAlbumTitle)) {
        const std::string_view rest = title.substr(kUntitledAlbumTitle.size());
        // "Untitled album (2)" leaves " (2)" and is translated with the number put back behind it;
        // "Untitled albums" leaves "s", fails the test and falls through to the user's own title.
        if (rest.empty() || isRepeatNumber(rest)) {
            return tr(kUntitledAlbumTitle) + QString::fromUtf8(rest.data(), static_cast<qsizetype>(rest.size()));
        }
    }
    return QString::fromUtf8(title.data(), static_cast<qsizetype>(title.size()));
}

DestinationControls::DestinationControls(std::shared_ptr<ReviewModel> model, QWidget* parent)
    : QWidget(parent), model_(std::move(model)) {
    setObjectName("album-destination-controls");
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* targetRow = new QHBoxLayout;
    targetRow->setSpacing(8);
    targetTitle_ = new QLabel(this);
    targetTitle_->setObjectName("review-album-target-title");
    target_ = new QComboBox(this);
    target_->setObjectName("review-album-target");
    target_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    target_->addItem(QString());  // newReviewAlbum
    target_->addItem(QString());  // existingReviewAlbum
    // The two items are added before this connection because the first item added to an empty box
    // becomes current, and that change would otherwise reach the picker as a choice. Row 0 must
    // stay the new album and row 1 the existing one: this handler, the one below and refresh all
    // rely on it.
    QObject::connect(target_, &QComboBox::currentIndexChanged, this, [this](int index) {
        if (auto picker = this->picker(); picker && index >= 0) {
            picker->setTarget(index == 1 ? ReviewAlbumTarget::existingReviewAlbum : ReviewAlbumTarget::newReviewAlbum);
        }
    });
    // Choosing an existing album, the user expects to see the albums: a list never loaded (or left empty) is
    // loaded then, rather than shown empty until "Refresh albums" is pressed.
    QObject::connect(target_, &QComboBox::activated, this, [this](int index) {
        // activated comes from the user alone, and also when the current item is picked again, so
        // choosing the existing album once more retries a list that is still empty. A load already
        // running is not started twice.
        auto picker = this->picker();
        if (picker && index == 1 && picker->choices().empty() && !picker->isLoading()) picker->loadChoices();
    });
    targetRow->addWidget(targetTitle_);
    targetRow->addWidget(target_);
    targetRow->addStretch(1);
    column->addLayout(targetRow);

    name_ = new QLineEdit(this);
    name_->setObjectName("review-album-name");
    name_->setMaximumWidth(420);
    // Only the user's edits write the picker; the refresh's own writes do not come back as edits.
    QObject::connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (auto picker = this->picker()) picker->setNewTitle(text.toStdString());
    });
    column->addWidget(name_);

    albumRow_ = new QWidget(this);
    albumRow_->setObjectName("review-album-existing");
    auto* albumRow = new QHBoxLayout(albumRow_);
    albumRow->setContentsMargins(0, 0, 0, 0);
    albumRow->setSpacing(8);
    albumTitle_ = new QLabel(albumRow_);
    albumTitle_->setObjectName("review-album-choice-title");
    album_ = new QComboBox(albumRow_);
    album_->setObjectName("review-album-choice");
    album_->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    album_->addItem(QString());  // "Choose an album": no value
    QObject::connect(album_, &QComboBox::currentIndexChanged, this, [this](int index) {
        auto picker = this->picker();
        if (!picker || index < 0) return;
        if (index == 0) {
            // Choosing no album writes nothing: the earlier choice stays, and the box shows it again.
            showSelectedChoice(*picker);
            return;
        }
        // The row's data holds the album's id. The visible label is localized and two albums may
        // share a title, so the label could not identify the choice.
        picker->selectChoice(album_->itemData(index).toString().toStdString());
    });
    reload_ = new QPushButton(albumRow_);
    reload_->setObjectName("refresh-albums");
    QObject::connect(reload_, &QPushButton::clicked, this, [this] {
        if (auto picker = this->picker()) picker->loadChoices();
    });
    albumRow->addWidget(albumTitle_);
    albumRow->addWidget(album_);
    albumRow->addWidget(reload_);
    albumRow->addStretch(1);
    column->addWidget(albumRow_);

    prepare_ = new QPushButton(this);
    prepare_->setObjectName("prepare-album");
    // The group id is read at the click, so the button acts on the group of the latest refresh.
    QObject::connect(prepare_, &QPushButton::clicked, this, [this] { model_->prepareAlbum(groupID_); });
    column->addWidget(prepare_, 0, Qt::AlignLeft);

    cancelLoad_ = new QPushButton(this);
    cancelLoad_->setObjectName("cancel-album-selection");
    QObject::connect(cancelLoad_, &QPushButton::clicked, this, [this] {
        if (auto picker = this->picker()) picker->cancelLoad();
    });
    column->addWidget(cancelLoad_, 0, Qt::AlignLeft);

    message_ = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), this);
    message_->setObjectName("album-picker-message");
    column->addWidget(message_);
}

DestinationControls::~DestinationControls() = default;

// Asked of the model at each use instead of being kept, so handlers work on the model's present
// picker and have to cope with there being none.
std::shared_ptr<AlbumPickerModel> DestinationControls::picker() const { return model_->albumPicker(); }

void DestinationControls::follow(const std::shared_ptr<AlbumPickerModel>& picker) {
    // Returns early while the same picker is still followed, so repeated refreshes do not rebuild
    // the bridge. An expired weak pointer locks to null, which differs from the picker passed in,
    // and a new bridge then replaces the old one. The picker must not be null here; refresh checks
    // that first.
    if (followed_.lock() == picker && pickerBridge_) return;
    followed_ = picker;
    pickerBridge_ = std::make_unique<ModelBridge>(picker->changed(), [this] {
        if (tr_) refresh(*tr_, groupID_);
    });
}

// Puts the box on the row whose data equals the chosen id. Without a choice, or with an id the
// list does not hold (findData gives -1, raised to 0), it shows the prompt in row 0. Signals are
// blocked because the index handler itself calls this, and the correction would otherwise be sent
// to the picker as a new selection.
void DestinationControls::showSelectedChoice(const AlbumPickerModel& picker) {
    int index = 0;
    if (picker.selectedChoice()) {
        index = std::max(0, album_->findData(QString::fromStdString(*picker.selectedChoice())));
    }
    if (album_->currentIndex() != index) {
        const QSignalBlocker quiet(album_);
        album_->setCurrentIndex(index);
    }
}

void DestinationControls::refresh(const Localizer& tr, const std::string& groupID) {
    // When the bridge calls, both arguments refer to these very members, so the two assignments
    // are self-assignments. Clearing either member beforehand would destroy the value being
    // passed.
    groupID_ = groupID;
    tr_ = tr;
    const std::shared_ptr<AlbumPickerModel> picker = this->picker();
    if (!picker) return;
    follow(picker);
    const ReviewModel& model = *model_;
    // While an album operation is being planned or carried out, the target, name, album list and
    // reload button are locked, so the destination cannot be edited from here under a running
    // operation.
    const bool busy = model.albumExecutionInProgress() || model.albumPlanningInProgress();
    const bool existing = picker->target() == ReviewAlbumTarget::existingReviewAlbum;
    const bool loading = picker->isLoading();

    updateText(targetTitle_, tr("Review album"));
    updateAccessibleName(target_, tr("Review album"));
    setItemText(target_, 0, tr("Create a new album"));
    setItemText(target_, 1, tr("Use an existing album"));
    if (target_->currentIndex() != (existing ? 1 : 0)) {
        const QSignalBlocker quiet(target_);
        target_->setCurrentIndex(existing ? 1 : 0);
    }
    updateEnabled(target_, !busy);

    updateShown(name_, !existing);
    const QString placeholder = tr("Album name");
    if (name_->placeholderText() != placeholder) name_->setPlaceholderText(placeholder);
    updateAccessibleName(name_, placeholder);
    const QString title = QString::fromStdString(picker->newTitle());
    if (name_->text() != title) name_->setText(title);
    updateEnabled(name_, !busy);

    updateShown(albumRow_, existing);
    updateText(albumTitle_, tr("Album"));
    updateAccessibleName(album_, tr("Album"));
    {
        // Held for the whole rewrite: removing the current row moves the index, and the handler
        // would take that for the user's choice.
        const QSignalBlocker quiet(album_);
        const auto& choices = picker->choices();
        setItemText(album_, 0, tr("Choose an album"));
        // The list is rewritten only where it differs, so an unchanged list keeps its open popup.
        for (std::size_t i = 0; i < choices.size(); ++i) {
            // Row 0 is the prompt, so choice i stands in row i + 1. Two choices need rows 0 to 2;
            // a box that had five rows loses the last two after the loop.
            const int index = static_cast<int>(i) + 1;
            const QString id = QString::fromStdString(choices[i].id);
            if (index >= album_->count()) {
                album_->addItem(QString(), id);
            } else if (album_->itemData(index).toString() != id) {
                album_->setItemData(index, id);
            }
            setItemText(album_, index, albumChoiceLabel(tr, choices[i].title));
        }
        while (album_->count() > static_cast<int>(choices.size()) + 1) album_->removeItem(album_->count() - 1);
    }
    // Has to follow the rewrite, as rows are reused in place. If row 1 held album A and the new
    // list is B, A, row 1 now means B, and looking A up by id moves the box to row 2.
    showSelectedChoice(*picker);
    updateEnabled(album_, !loading && !busy);
    updateButton(reload_, tr(loading ? "Loading…" : "Refresh albums"));
    updateEnabled(reload_, !loading && !busy);

    updateButton(prepare_, tr(model.albumPlanningInProgress() ? "Preparing…" : "Prepare selected assets"));
    updateEnabled(prepare_, model_->canPrepareAlbum(groupID_));
    updateShown(cancelLoad_, loading);
    updateButton(cancelLoad_, tr("Cancel album selection"));

    updateShown(message_, picker->message().has_value());
    if (picker->message()) updateText(message_, tr(*picker->message()));
}

}  // namespace lumasift::screens
