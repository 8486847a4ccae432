/*
 * Shows one decision card for a group fixed at construction and refills it from the model. The
 * constructor builds the card, then ties the bridge to the model's change signal and fills the
 * card once itself. Later refreshes come through the bridge with the same group, so only what the
 * card reads from the model and the language can differ between them.
 */
#include "Lumasift_Direct/Screens/LocalDecisionPanel.h"

#include <QPalette>
#include <QVBoxLayout>

#include <utility>

#include "Lumasift_Direct/Screens/DecisionPanels.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "Lumasift_Direct/Screens/Widgets.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

LocalDecisionPanel::LocalDecisionPanel(std::shared_ptr<ReviewModel> model, PreviewGroup group, Options options,
                                       QWidget* parent)
    : QWidget(parent),
      model_(std::move(model)),
      group_(std::move(group)),
      preferredLanguages_(options.preferredLanguages ? std::move(*options.preferredLanguages)
                                                     : ReviewLocalization::systemPreferredLanguages()) {
    setObjectName("local-decision-panel");
    QPalette palette = this->palette();
    palette.setColor(QPalette::Window, color(SemanticColor::background));
    setPalette(palette);
    setAutoFillBackground(true);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(20, 20, 20, 20);
    column->setSpacing(0);
    card_ = new DecisionCard(model_, options.formatter ? std::move(options.formatter) : makeSystemFormatter(), this);
    column->addWidget(card_);
    column->addStretch(1);

    // Made after the card, because the callback uses card_. The direct refresh below fills the
    // panel without waiting for a first announcement.
    bridge_ = std::make_unique<ModelBridge>(model_->changed(), [this] { refresh(); });
    refresh();
}

LocalDecisionPanel::~LocalDecisionPanel() = default;

void LocalDecisionPanel::refreshNow() { bridge_->refreshNow(); }

void LocalDecisionPanel::refresh() {
    // Built anew on each refresh, so a changed language preference shows with the next one.
    const Localizer tr(model_->preferences().language, preferredLanguages_);
    card_->refresh(tr, group_);
}

}  // namespace lumasift::screens
