/*
 * Draws a review model's current state into a PNG file and waits for the model's asynchronous work
 * by polling it. A render picks the decision panel or the whole window, encodes the picture in
 * memory and then writes the file. The four waits share one poll loop and differ in the condition
 * they read: three turn a spent budget into a failed check, while the wait for a paused recovery
 * drops the poll's answer. Nothing is kept here between calls; the state lives in the model passed
 * in.
 */
#include "Lumasift_Direct/QA/ReviewUIFixtureChecks.h"

#include <QApplication>
#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QPainter>
#include <QProxyStyle>
#include <QStyleFactory>
#include <QStyleOptionProgressBar>

#include <utility>

#include "Lumasift_Direct/Fixture/FixtureFiles.h"
#include "Lumasift_Direct/Screens/LocalDecisionPanel.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/ScreenRender.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "platform/concurrency/Sleep.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::qa {

using concurrency::MainTask;
using concurrency::TaskContext;
using concurrency::TimerService;

namespace {

[[noreturn]] void renderingFailed() { throw Failure<ReviewUIFixtureError>(ReviewUIFixtureError::renderingFailed); }

// Fusion, except that an indeterminate progress bar is drawn as one still segment in its middle third:
// Fusion moves its stripes with the time of the paint, which no headless render may depend on.
class StillBusyStyle final : public QProxyStyle {
public:
    StillBusyStyle() : QProxyStyle(QStyleFactory::create("Fusion")) {}

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
        // Minimum and maximum both 0 is how Qt marks an indeterminate bar. The cast gives null for
        // an option of another type, so that case, other elements and bars with a real range go to
        // Fusion unchanged.
        if (element != CE_ProgressBarContents || !bar || bar->minimum != 0 || bar->maximum != 0) {
            QProxyStyle::drawControl(element, option, painter, widget);
            return;
        }
        // One pixel is taken off each side before the split into thirds: a bar 302 pixels wide
        // leaves 300, and the segment is 100 wide, starting 100 from the inner left edge.
        const QRect inner = option->rect.adjusted(1, 1, -1, -1);
        const QRect segment(inner.left() + inner.width() / 3, inner.top(), inner.width() / 3, inner.height());
        // The painter belongs to the caller, so the hint, pen and brush set here must not leak
        // into what is drawn after this element.
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(Qt::NoPen);
        painter->setBrush(option->palette.color(QPalette::Highlight));
        const qreal radius = segment.height() / 2.0;
        painter->drawRoundedRect(segment, radius, radius);
        painter->restore();
    }
};

}  // namespace

std::optional<std::string> checkFailureMessage(const std::exception& error) {
    // An error of another type gives null, and renderingFailed is filtered by its code, so a
    // caller can tell a failed check from a broken render.
    const auto* failure = dynamic_cast<const Failure<ReviewUIFixtureError>*>(&error);
    if (!failure || failure->code() != ReviewUIFixtureError::checkFailed) return std::nullopt;
    return failure->detail();
}

void ReviewUIFixtureChecks::check(const std::function<bool()>& condition, std::string_view message) {
    // The failure owns a copy of the message, because the view may look into a temporary string
    // that is gone once the exception leaves the caller.
    if (!condition()) throw Failure<ReviewUIFixtureError>(ReviewUIFixtureError::checkFailed, std::string(message));
}

std::optional<PreviewGroup> ReviewUIFixtureChecks::decisionPanelGroup(const ReviewModel& model) {
    // The kind is tested before the route's group ID is compared, and the report before it is
    // searched. The result is a copy, so render can move it into the panel without touching the
    // model's report.
    if (model.route().kind() != ReviewRoute::Kind::group || !model.report()) return std::nullopt;
    for (const PreviewGroup& group : model.report()->exactResourceGroups) {
        if (group.sha256 == model.route().groupID()) return group;
    }
    return std::nullopt;
}

void ReviewUIFixtureChecks::render(const std::shared_ptr<ReviewModel>& model, const std::string& name,
                                   const std::filesystem::path& directory, const RenderOptions& options) {
    const QSize size(options.width, options.height);
    QImage image;
    if (std::optional<PreviewGroup> group = options.decisionPanelOnly ? decisionPanelGroup(*model) : std::nullopt) {
        screens::LocalDecisionPanel panel(model, std::move(*group), {options.preferredLanguages, nullptr});
        panel.refreshNow();
        image = screens::renderWidget(panel, size);
    } else {
        screens::ReviewView view(model, options.context, options.canScan,
                                 screens::ReviewView::Options{options.preferredLanguages, nullptr});
        image = screens::renderWindow(view, size);
    }
    if (image.isNull()) renderingFailed();
    // Encoding goes to memory first, so a failed encode throws before an existing picture of that
    // name is touched.
    QByteArray png;
    QBuffer buffer(&png);
    if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG") || png.isEmpty()) renderingFailed();
    overwriteFile(directory / (name + ".png"),
                  ByteView(reinterpret_cast<const std::uint8_t*>(png.constData()), static_cast<std::size_t>(png.size())));
}

// The condition is taken by value, so the coroutine owns it, and the model it captures, across the
// sleeps.
MainTask<bool> ReviewUIFixtureChecks::poll(TaskContext, TimerService& timers, std::function<bool()> done,
                                           std::chrono::milliseconds interval, int maximumSleeps) {
    for (int sleeps = 0;;) {
        if (done()) co_return true;
        co_await concurrency::sleepFor(timers, interval);
        // The budget counts sleeps, not elapsed time. With a maximum of 3 the order is read,
        // sleep, read, sleep, read, sleep, false.
        if (++sleeps >= maximumSleeps) co_return false;
    }
}

MainTask<void> ReviewUIFixtureChecks::waitForScan(TaskContext context, TimerService& timers,
                                                  std::shared_ptr<ReviewModel> model) {
    MainTask<bool> polled = poll(
        context, timers,
        [model] {
            // Ended with its result saved and bound, and the recovery checkpoint read after it.
            return model->phase() != ReviewPhase::scanning() && !model->scanTaskInProgress() && model->recoverySettled();
        },
        kScanPollInterval, kPollBudget);
    const bool ended = co_await std::move(polled);
    check(ended, kScanTimeoutMessage);
}

MainTask<void> ReviewUIFixtureChecks::waitForPausedRecovery(TaskContext context, TimerService& timers,
                                                            std::shared_ptr<ReviewModel> model) {
    auto paused = [model] {
        // The checkpoint is optional, so its presence is tested before its stage is read.
        return model->recoverySettled() && model->recovery() && model->recovery()->stage == RecoveryStage::paused;
    };
    MainTask<bool> polled = poll(context, timers, paused, kScanPollInterval, kPollBudget);
    co_await std::move(polled);
}

MainTask<void> ReviewUIFixtureChecks::waitForDecisionSave(TaskContext context, TimerService& timers,
                                                          std::shared_ptr<ReviewModel> model) {
    // At 1 ms a sleep, the same budget of 1000 gives a save roughly one second, against roughly
    // ten for a scan.
    MainTask<bool> polled = poll(
        context, timers, [model] { return !model->decisionSaveInProgress(); }, kDecisionSavePollInterval, kPollBudget);
    const bool ended = co_await std::move(polled);
    check(ended, kDecisionSaveTimeoutMessage);
}

MainTask<void> ReviewUIFixtureChecks::waitForStoredState(TaskContext context, TimerService& timers,
                                                         std::shared_ptr<ReviewModel> model) {
    MainTask<bool> polled = poll(
        context, timers,
        // The result's task still reads the bound decisions back once its preparation has ended.
        [model] {
            return !model->resultPreparationInProgress() && !model->scanTaskInProgress() &&
                   !model->navigationSaveInProgress();
        },
        kScanPollInterval, kPollBudget);
    const bool ended = co_await std::move(polled);
    check(ended, kStoreTimeoutMessage);
}

std::string ReviewUIFixtureChecks::summaryText(const json::Json& summary) {
    // Invalid UTF-8, for example in a path, is replaced instead of making the dump throw; other
    // non-ASCII text is kept as it is.
    return summary.dump(2, ' ', false, json::Json::error_handler_t::replace) + "\n";
}

void applyHeadlessTheme(QApplication& application) {
    // The order matters: the style and palette set after the theme replace whatever it chose, and
    // the palette comes last so that setting the style cannot change it.
    screens::applyTheme(application);
    application.setStyle(new StillBusyStyle);  // the application owns it
    application.setPalette(screens::reviewPalette());
}

}  // namespace lumasift::qa
