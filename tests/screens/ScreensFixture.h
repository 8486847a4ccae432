#pragma once
// The screen tests' shared ground: one offscreen application with the review theme, the Qt main executor,
// stores in a temporary folder, a scan client the test scripts, and helpers that find widgets by object
// name and wait on the event loop until a condition holds.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QtCore/qtestsupport_core.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Lumasift_Direct/Screens/QtMainExecutor.h"
#include "Lumasift_Direct/Screens/ReviewView.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"
#include "StoreCore/SavedReview/ReviewPreferencesStore.h"
#include "tests/storecore_saved_review/SavedReviewFixture.h"
#include "tests/support/MakeReviewModel.h"
#include "tests/support/TempFolder.h"

namespace lumasift::testing {

// The one application of the test program, made on first use and deleted when the program's tests have
// ended (before exit, so that the toolkit's own globals still exist and its font caches are released).
inline QApplication*& applicationSlot() {
    static QApplication* app = nullptr;
    return app;
}

class ApplicationEnvironment final : public ::testing::Environment {
public:
    void TearDown() override { delete std::exchange(applicationSlot(), nullptr); }
};

inline QApplication& offscreenApplication() {
    static int argc = 1;
    static char name[] = "screens_tests";
    static char* argv[] = {name, nullptr};
    if (!applicationSlot()) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
        qputenv("QT_SCALE_FACTOR", "1");
        applicationSlot() = new QApplication(argc, argv);
        screens::applyTheme(*applicationSlot());
        ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);
    }
    return *applicationSlot();
}

// Waits on the event loop (not a fixed delay) until pred holds; the limit only ends a hung test.
template <typename Pred>
bool waitFor(Pred pred, int limitMs = 30000) {
    return QTest::qWaitFor(pred, limitMs);
}
// The same, for a helper that takes a function.
inline bool runEventsUntil(const std::function<bool()>& pred) { return waitFor(pred); }

// A scan client the test scripts: a scan reports a quarter of progress, then fails, holds until it is
// cancelled, or returns the report. The recovery checkpoint is whatever the test sets.
class ScriptedClient final : public PreviewScanClient {
public:
    PreviewReport scan(FixtureScenario, const Progress& progress, concurrency::CancellationToken cancel) override {
        return run(progress, cancel);
    }
    PreviewReport resumeScan(const Progress& progress, concurrency::CancellationToken cancel) override {
        resumes.fetch_add(1);
        return run(progress, cancel);
    }
    ScanCoverage coverage(const PreviewReport&, FixtureScenario) const override { return smallCoverage(); }
    std::shared_ptr<NativeReviewCatalog> catalog() const override { return nullptr; }
    std::optional<SyntheticCheckpoint> loadRecoveryCheckpoint() override {
        if (checkpointFails) throw std::runtime_error("journal unreadable");
        return checkpoint;
    }
    void publish(const SavedReviewResult& result, ReviewResultStore& store) override {
        PreviewScanClient::publish(result, store);
        if (publicationIncomplete) throw Failure<ScanRecoveryError>(ScanRecoveryError::publicationIncomplete);
    }

    // Set before a scan starts.
    bool hold = false;
    std::optional<ReviewFailure> failure;
    PreviewReport report = smallReport();
    std::optional<SyntheticCheckpoint> checkpoint;
    bool checkpointFails = false;
    bool publicationIncomplete = false;
    std::atomic<int> resumes{0};

private:
    PreviewReport run(const Progress& progress, concurrency::CancellationToken cancel) {
        progress(0.25);
        if (hold) {
            std::mutex mutex;
            std::condition_variable_any woken;
            std::unique_lock lock(mutex);
            woken.wait(lock, cancel, [] { return false; });
            throw CancellationError();
        }
        if (failure) throw Failure<ReviewFailure>(*failure);
        return report;
    }
};

inline SyntheticCheckpoint checkpointAt(std::int64_t cursor, std::int64_t selection, RecoveryStage stage) {
    SyntheticCheckpoint checkpoint;
    checkpoint.runID = "8D4C2F1A-0B5E-4C3D-9A7F-1E2D3C4B5A69";
    checkpoint.attemptID = "1B2C3D4E-5F60-4718-92A3-B4C5D6E7F809";
    checkpoint.selectionCount = selection;
    checkpoint.selectionFingerprint = SyntheticCheckpoint::fingerprint(selection);
    checkpoint.cursor = cursor;
    checkpoint.skippedCount = cursor / SyntheticCheckpoint::kUnavailableEvery;
    checkpoint.stage = stage;
    checkpoint.startedAt = 1'700'000'000;
    checkpoint.updatedAt = 1'700'000'600;
    return checkpoint;
}

class ScreensTest : public ::testing::Test {
protected:
    void TearDown() override {
        views_.clear();
        for (auto& model : models_) {
            concurrency::MainTask<void> drained = model->drain();
            EXPECT_TRUE(waitFor([&] { return drained.done(); }));
        }
    }

    std::shared_ptr<ReviewModel> makeModel(ReviewLanguage language = ReviewLanguage::english, bool decisions = false,
                                           ReviewScope decisionScope = ReviewScope::synthetic) {
        auto store = std::make_shared<ReviewResultStore>(folder_.path() / "Results", ReviewScope::synthetic);
        ReviewPreferences preferences;
        preferences.language = language;
        ReviewPreferencesStore(store->folder() / kPreferencesFolderName).save(preferences);
        std::shared_ptr<TrialDecisionStore> decisionStore;
        if (decisions) decisionStore = std::make_shared<TrialDecisionStore>(folder_.path() / "Trial", decisionScope);
        auto model = lumasift::testing::makeReviewModel(lumasift::testing::runEventsUntil,
                                                        concurrency::TaskContext(executor_), client_, store,
                                                        ReviewScope::synthetic, decisionStore);
        models_.push_back(model);
        return model;
    }

    screens::ReviewView& makeView(const std::shared_ptr<ReviewModel>& model,
                                  screens::ReviewContext context = screens::ReviewContext::fixtures, bool canScan = true) {
        screens::ReviewView::Options options;
        options.preferredLanguages = std::vector<std::string>{"en-US"};
        options.formatter = formatter();
        views_.push_back(std::make_unique<screens::ReviewView>(model, context, canScan, options));
        screens::ReviewView& view = *views_.back();
        view.resize(1200, 780);
        view.show();
        return view;
    }

    // Closes the model's windows and drains it, as quitting does.
    void retire(const std::shared_ptr<ReviewModel>& model) {
        std::erase_if(views_, [&](const auto& view) { return view->model() == model; });
        model->beginShutdown();
        concurrency::MainTask<void> drained = model->drain();
        ASSERT_TRUE(waitFor([&] { return drained.done(); }));
        std::erase(models_, model);
    }

    static std::shared_ptr<const SystemFormatter> formatter() { return makeSystemFormatter("en_US", "UTC"); }

    // Starts the model's scan and waits until its outcome is published and shown.
    void scanToEnd(const std::shared_ptr<ReviewModel>& model, screens::ReviewView& view) {
        ASSERT_TRUE(model->startScan(true));
        // A ready result has ended once it is saved or its notice says why not.
        ASSERT_TRUE(waitFor([&] {
            if (model->phase() == ReviewPhase::scanning() || model->resultPreparationInProgress()) return false;
            // The result is saved and bound on workers, and the recovery checkpoint read after it.
            if (model->scanTaskInProgress() || !model->recoverySettled()) return false;
            return model->phase() != ReviewPhase::ready() || model->savedSnapshot() || model->persistenceNotice();
        }));
        view.refreshNow();
    }

    // Where the PNGs of a run go: LUMASIFT_SCREEN_RENDERS, else "screen-renders" in the build folder.
    static QString renderFolder() {
        if (const char* chosen = std::getenv("LUMASIFT_SCREEN_RENDERS"); chosen && *chosen) return chosen;
        if (const char* binary = std::getenv("LUMASIFT_BINARY_DIR")) return QString(binary) + "/screen-renders";
        return "screen-renders";
    }

    QApplication& app_ = offscreenApplication();
    TempFolder folder_;
    screens::QtMainExecutor executor_;
    std::shared_ptr<ScriptedClient> client_ = std::make_shared<ScriptedClient>();
    std::vector<std::shared_ptr<ReviewModel>> models_;
    std::vector<std::unique_ptr<screens::ReviewView>> views_;
};

// A test run once in English and once in Thai.
class LanguageTest : public ScreensTest, public ::testing::WithParamInterface<ReviewLanguage> {};
inline std::string languageName(const ::testing::TestParamInfo<ReviewLanguage>& info) {
    return std::string(reviewLanguageName(info.param));
}
#define LUMASIFT_IN_BOTH_LANGUAGES(suite)                                                                        \
    INSTANTIATE_TEST_SUITE_P(Languages, suite, ::testing::Values(ReviewLanguage::english, ReviewLanguage::thai), \
                             testing::languageName)

template <typename W = QWidget>
W* find(QWidget& root, const char* name) {
    W* found = root.findChild<W*>(QString::fromLatin1(name));
    EXPECT_NE(found, nullptr) << name;
    return found;
}

inline std::string text(QWidget& root, const char* name) {
    QLabel* label = find<QLabel>(root, name);
    return label ? label->text().toStdString() : std::string();
}

// Shown in the window: the widget and every parent up to the window are not hidden.
inline bool shown(QWidget& root, const char* name) {
    QWidget* widget = find(root, name);
    return widget && widget->isVisibleTo(&root);
}

// Every visible wrapping label is at least as tall as its text needs at its width: no clipped lines.
inline void expectNoClippedLabels(QWidget& window) {
    for (QLabel* label : window.findChildren<QLabel*>()) {
        if (!label->isVisibleTo(&window) || !label->wordWrap() || label->text().isEmpty()) continue;
        EXPECT_GE(label->height(), label->heightForWidth(label->width()))
            << label->objectName().toStdString() << ": " << label->text().toStdString();
    }
}

inline std::string thai(std::string_view english) {
    return ReviewLocalization::localized(english, ReviewLanguage::thai, {});
}

inline std::string inLanguage(std::string_view english, ReviewLanguage language) {
    return ReviewLocalization::localized(english, language, {});
}

}  // namespace lumasift::testing
