#pragma once
// The panels at the foot of a group's detail through which the user records what happens to the group:
// the local decision card (the "Keep both" / "Review later" choice, save, undo, history and recovery, and
// the album send, reconcile and cancel buttons) and the member and keeper selection block (save, undo,
// history and recovery of the members chosen for the review album, the album destination and the saved
// queue line). Both keep no review state: each refresh reads the model for the group it is given and
// writes only what changed; history rows are keyed by their entry id and reused, so an open history,
// its scroll position and focus survive a refresh. Every button calls one model operation.
//
// Thread rules: main thread only.
#include <memory>
#include <string>

#include <QWidget>

#include "Lumasift_Direct/Screens/Widgets.h"

class QComboBox;
class QLabel;
class QPushButton;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
struct PreviewGroup;
}  // namespace lumasift

namespace lumasift::screens {

class DestinationControls;
class HistoryDisclosure;

class DecisionCard final : public PanelCard {
    Q_OBJECT

public:
    DecisionCard(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                 QWidget* parent = nullptr);
    ~DecisionCard() override;
    void refresh(const Localizer& tr, const PreviewGroup& group);
    QPushButton* sendButton() const { return send_; }
    // Right below the send button: where the album write's outcome stands once the user sent. Hidden while
    // it holds nothing to show.
    QWidget* sendOutcomeSlot() const { return sendOutcome_; }

private:
    std::shared_ptr<ReviewModel> model_;
    std::shared_ptr<const SystemFormatter> formatter_;
    // The group the last refresh showed: the controls act on it.
    std::string groupID_;
    QWidget* choiceRow_;
    QLabel* choiceTitle_;
    QComboBox* choice_;
    QLabel* saved_;
    SteadyButton* save_;
    QPushButton* send_;
    QPushButton* cancelAlbum_;
    QWidget* sendOutcome_;
    QPushButton* undo_;
    QLabel* message_;
    HistoryDisclosure* history_;
    QLabel* note_;
};

class SelectionBlock final : public QWidget {
    Q_OBJECT

public:
    SelectionBlock(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                   QWidget* parent = nullptr);
    ~SelectionBlock() override;
    // The block shows only while the model holds the presentation of the group's first member; otherwise
    // it hides itself.
    void refresh(const Localizer& tr, const PreviewGroup& group);
    static bool shownFor(const ReviewModel& model, const PreviewGroup& group);
    // The outcome of a send stands in the slot the decision card keeps right below its send button.
    void placeOutcomeIn(QWidget* slot);

private:
    // The album steps' outcome (the model's gate message) stands right below the control that asked for
    // it: the selection's save and undo, the prepare button, the plan buttons. Until one asks, it closes
    // the block.
    void placeOutcomeAfter(QWidget* control);
    // Takes the outcome out of where it stands. The control that asked is held in the view meanwhile, so an
    // outcome leaving its place above that control moves the page, not the control under the pointer.
    void takeOutcome();
    // Another group opened: no control of it asked yet, so the outcome closes the block again.
    void returnOutcomeToItsPlace();

    std::shared_ptr<ReviewModel> model_;
    std::shared_ptr<const SystemFormatter> formatter_;
    std::string groupID_;
    QPushButton* save_;
    QLabel* blocked_;
    QPushButton* undo_;
    HistoryDisclosure* history_;
    DestinationControls* destination_;
    QWidget* planRow_;
    QPushButton* planNew_;
    QPushButton* planExisting_;
    QLabel* note_;
    QLabel* savedQueue_;
    QLabel* gate_;
};

}  // namespace lumasift::screens
