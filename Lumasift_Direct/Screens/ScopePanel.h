#pragma once
// The snapshot scope panel: a card of text only that says what the result the model holds covers and what
// it does not (fresh scan or restored review, when it completed, the selection it came from, the selected,
// visited and skipped counts with the skip reasons, the kinds of asset seen, the metadata that could not be
// read) and two fixed cautions. It keeps no review state: each refresh reads the model and writes only what
// changed.
//
// Thread rules: main thread only.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/SavedReview/ScanCoverage.h"

class QLabel;

namespace lumasift {
class ReviewModel;
class SystemFormatter;
}  // namespace lumasift

namespace lumasift::screens {

class ScopePanel final : public PanelCard {
public:
    ScopePanel(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
               QWidget* parent = nullptr);
    // Only while the model holds a report.
    void refresh(const Localizer& tr);

private:
    // The completeness notice walks every group of the report, so it is worked out once per result.
    const std::string& snapshotNotice();

    std::shared_ptr<ReviewModel> model_;
    std::shared_ptr<const SystemFormatter> formatter_;
    QLabel* title_;
    QLabel* completed_;
    QLabel* scopeLine_;
    QLabel* notice_;
    QLabel* counts_;
    QLabel* observed_;
    QWidget* skips_;
    std::vector<QLabel*> skipRows_;
    QLabel* cloudNote_;
    QLabel* unknown_;
    QLabel* titleNote_;
    QLabel* libraryNote_;
    QLabel* originalsNote_;

    struct NoticeKey {
        std::uint64_t generation = 0;
        ScanCoverage coverage;
        bool operator==(const NoticeKey&) const = default;
    };
    std::optional<NoticeKey> noticeKey_;
    std::string noticeText_;
};

}  // namespace lumasift::screens
