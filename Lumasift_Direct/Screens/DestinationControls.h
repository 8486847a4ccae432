#pragma once
// Where the selected members of a "Review later" group go: a new review album with a typed name or an
// existing album from the loaded list, and the button that prepares the album operation. The destination
// lives in the model's album picker, the preparation in the review model; the controls keep nothing of
// their own. The name field writes the picker on every edit and is rewritten only when the picker's title
// differs, so text being typed (and the cursor) survives every refresh.
//
// Thread rules: main thread only.
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QWidget>

#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/Widgets.h"

class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumasift {
class AlbumPickerModel;
class ReviewModel;
}  // namespace lumasift

namespace lumasift::screens {

class DestinationControls final : public QWidget {
    Q_OBJECT

public:
    explicit DestinationControls(std::shared_ptr<ReviewModel> model, QWidget* parent = nullptr);
    ~DestinationControls() override;
    // Reads the model's current picker; shows nothing while there is none. From then on, each change the
    // picker announces (a typed name, a chosen album, a list loading) refreshes these controls alone, on
    // the next turn of the event loop, in the language and for the group of this call.
    void refresh(const Localizer& tr, const std::string& groupID);
    QPushButton* prepareButton() const { return prepare_; }

private:
    std::shared_ptr<AlbumPickerModel> picker() const;
    void follow(const std::shared_ptr<AlbumPickerModel>& picker);
    void showSelectedChoice(const AlbumPickerModel& picker);

    std::shared_ptr<ReviewModel> model_;
    std::string groupID_;
    std::optional<Localizer> tr_;
    std::weak_ptr<AlbumPickerModel> followed_;
    std::unique_ptr<ModelBridge> pickerBridge_;
    QLabel* targetTitle_;
    QComboBox* target_;
    QLineEdit* name_;
    QWidget* albumRow_;
    QLabel* albumTitle_;
    QComboBox* album_;
    QPushButton* reload_;
    QPushButton* prepare_;
    QPushButton* cancelLoad_;
    QLabel* message_;
};

// The label of an album choice: the picker's title for an unnamed album ("Untitled album", or with a
// repeat number "Untitled album (2)") is localized, keeping the number; any other title is the user's own
// and stands as it is.
QString albumChoiceLabel(const Localizer& tr, std::string_view title);

}  // namespace lumasift::screens
