#pragma once
// The store feasibility probe's one window: a column of the title, the local-development note, the button
// that asks for photo library access and shows the read-only preview, the model's status, the counts
// line with the one-original button (only while a preview exists), the model's resource summary
// (monospaced, selectable so the digest can be copied) and a closing note. It makes its own PhotoAccess
// once and keeps it for its lifetime.
//
// Ownership: the view owns its widgets and shares its model with the model's pending callbacks.
// Thread rules: main thread only.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QWidget>

#include "Lumasift_Direct/Probe/PhotoAccess.h"
#include "Lumasift_Direct/Screens/ModelBridge.h"
#include "Lumasift_Direct/Screens/Widgets.h"

class QLabel;
class QPushButton;

namespace lumasift::screens {

class ProbeView final : public QWidget {
public:
    static constexpr char kTitle[] = "Lumasift — Store feasibility probe";

    // preferredLanguages: none means the system's.
    explicit ProbeView(std::shared_ptr<PhotoAccess> photos,
                       std::optional<std::vector<std::string>> preferredLanguages = std::nullopt,
                       QWidget* parent = nullptr);
    ~ProbeView() override;

    const std::shared_ptr<PhotoAccess>& photos() const { return photos_; }
    void refreshNow();

private:
    void refresh();

    std::shared_ptr<PhotoAccess> photos_;
    Localizer localize_;
    QLabel* title_ = nullptr;
    QLabel* note_ = nullptr;
    QPushButton* allow_ = nullptr;
    QLabel* status_ = nullptr;
    QLabel* counts_ = nullptr;
    QPushButton* readOriginal_ = nullptr;
    QLabel* resourceSummary_ = nullptr;
    QLabel* footnote_ = nullptr;
    std::unique_ptr<ModelBridge> bridge_;
};

// "Visible assets: … · sample: … · favorites: … · edited: … · Live Photos: … · RAW resources: …" with the
// six counts in that order, through the localizer.
QString previewCountsLine(const Localizer& localize, const PhotoPreview& preview);

}  // namespace lumasift::screens
