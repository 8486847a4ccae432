#pragma once
// The settings and sessions panel: the interface language, the review mode with its two protection
// switches, discarding unsaved drafts, starting and ending a named review session and the history of
// sessions with their counts. The panel changes nothing itself: every control calls the model, which
// checks its own preconditions and publishes the outcome; each refresh shows what the model holds and
// writes only what differs. The session name being typed belongs to the window, so it outlives a refresh,
// a collapse of the panel and a change of route.
//
// Thread rules: main thread only.
#include <map>
#include <memory>
#include <string>

#include <QWidget>

#include "Lumasift_Direct/Screens/Widgets.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace lumasift {
class ReviewModel;
struct ReviewPreferences;
}  // namespace lumasift

namespace lumasift::screens {

class HistoryArea;
class NoticeLabel;
class ReviewView;

class SettingsPanel final : public QWidget {
public:
    // The window holds the session name being typed; the panel reads and clears it there.
    SettingsPanel(std::shared_ptr<ReviewModel> model, ReviewView& window, QWidget* parent = nullptr);
    void refresh(const Localizer& tr);

private:
    // One session of the history: its counts, its member-selection counts and whether it is open.
    struct HistoryRow {
        QWidget* box;
        QLabel* counts;
        QLabel* selections;
        QLabel* state;
    };

    // Hands the model's preferences with one field replaced to the model; a refused change puts the
    // controls back to what the model holds.
    void savePreferences(const ReviewPreferences& preferences);
    void showPreferences();
    void startSession();
    void refreshHistory(const Localizer& tr);
    HistoryRow makeHistoryRow(const std::string& sessionID);

    std::shared_ptr<ReviewModel> model_;
    ReviewView& window_;
    QLabel* languageLabel_;
    QComboBox* language_;
    QLabel* modeLabel_;
    QComboBox* mode_;
    QCheckBox* protectAlbums_;
    QCheckBox* preferHigherResolution_;
    QLabel* protectionNote_;
    NoticeLabel* preferencesNotice_;
    QLabel* draftsNote_;
    QPushButton* discardDrafts_;
    QLabel* activeSession_;
    QPushButton* endSession_;
    QWidget* startRow_;
    QLineEdit* sessionName_;
    QPushButton* startSession_;
    NoticeLabel* sessionNotice_;
    HistoryArea* history_;
    QWidget* historyColumn_;
    std::map<std::string, HistoryRow> historyRows_;
    QLabel* countsNote_;
    // A start was asked for and its outcome has not been shown yet.
    bool startPending_ = false;
};

}  // namespace lumasift::screens
