/*
 * Builds a column of text rows once and fills it from the review model on each refresh. The
 * constructor creates the fixed labels in display order; refresh() then decides row by row what is
 * shown, and passes the English text through the Localizer it is given. Count maps go through
 * ordered() first, so the order on screen comes from sorted keys or labels rather than from the
 * map. refresh() stops early when there is no report, and snapshotNotice() depends on that,
 * because it dereferences both the report and the coverage and caches the text it gets.
 */
#include "Lumasift_Direct/Screens/ScopePanel.h"

#include <QLabel>
#include <QString>
#include <QVBoxLayout>

#include <algorithm>
#include <string_view>
#include <utility>

#include "Lumasift_Direct/Screens/FieldLabels.h"
#include "Lumasift_Direct/Screens/Theme.h"
#include "StoreCore/Localization/ReviewLocalization.h"
#include "StoreCore/Localization/SystemFormatter.h"
#include "StoreCore/ReviewModel/ReviewModel.h"

namespace lumasift::screens {

namespace {

using L = ReviewLocalization;

// The result is English source text that refresh() hands to tr(). The views point at string
// literals, so they stay valid after the call. The switch has no default, which lets a compiler
// warn about a scope without a case; the return after it covers a value outside the enum.
std::string_view scopeText(ReviewScope scope) {
    switch (scope) {
        case ReviewScope::synthetic: return "Scope: synthetic fixtures only";
        case ReviewScope::boundedPhotos: return "Scope: locked selection of at most 100 Photos assets";
        case ReviewScope::isolatedPhotos: return "Scope: isolated test Photos selection";
        case ReviewScope::photosLibrary: return "Scope: visible authorized Photos selection · Hidden assets excluded";
    }
    return {};
}

// The text a key or label sorts by: its code points after canonical composition, which UTF-8 bytes order
// the same way.
std::string sortText(std::string_view text) {
    // The length is passed because a string_view need not end in a null. An "e" followed by a
    // combining acute accent becomes the single code point U+00E9 here, so both spellings sort
    // alike.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()))
        .normalized(QString::NormalizationForm_C)
        .toStdString();
}

// The entries of a count map ordered by the sort text of what `by` gives for each key.
template <typename By>
std::vector<std::pair<std::string, std::int64_t>> ordered(const CountMap& counts, By by) {
    // Each entry travels with its sort text, so the normalization runs once per key and not in
    // every comparison.
    std::vector<std::pair<std::string, std::pair<std::string, std::int64_t>>> keyed;
    keyed.reserve(counts.size());
    for (const auto& entry : counts) keyed.emplace_back(sortText(by(entry.first)), entry);
    // Entries whose sort texts are equal keep the order in which the map gave them, so repeated
    // refreshes do not swap them.
    std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::pair<std::string, std::int64_t>> out;
    out.reserve(keyed.size());
    for (auto& entry : keyed) out.push_back(std::move(entry.second));
    return out;
}

// Passed to ordered() when the raw key decides the order. The view it returns points into the
// map's key, which outlives the call to sortText().
std::string_view itself(std::string_view key) { return key; }

// The separator goes in only once there is text before it: "a" and "b" joined with " · " give "a ·
// b", and a single part comes back unchanged.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const std::string& part : parts) {
        if (!out.empty()) out += separator;
        out += part;
    }
    return out;
}

std::string text(const QString& localized) { return localized.toStdString(); }

// A hidden row keeps its old text, and that text is rewritten in the same call that shows the row
// again. Callers may therefore pass an empty string along with shown == false.
void setRow(QLabel* label, bool shown, const QString& content) {
    updateShown(label, shown);
    if (shown) updateText(label, content);
}

}  // namespace

// Creates the rows without any content; they get their text from the first refresh() that finds a
// report. Both shared pointers are dereferenced there without a check, so they must not be null.
ScopePanel::ScopePanel(std::shared_ptr<ReviewModel> model, std::shared_ptr<const SystemFormatter> formatter,
                       QWidget* parent)
    : PanelCard(parent), model_(std::move(model)), formatter_(std::move(formatter)) {
    auto* column = new QWidget(this);
    column->setObjectName("snapshot-scope");
    // The card's content is top-left aligned: the column asks for the whole width so its rows wrap there.
    column->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Minimum);
    auto* rows = new QVBoxLayout(column);
    rows->setContentsMargins(0, 0, 0, 0);
    rows->setSpacing(9);
    content()->addWidget(column);

    const QColor secondary = color(SemanticColor::secondaryText);
    const QColor warning = color(SemanticColor::warning);
    // Each call appends to the column, so the order of the calls below is the order on screen.
    auto row = [&](const char* name, const QFont& font, const QColor& colour) {
        QLabel* label = wrappingLabel(font, colour, column);
        label->setObjectName(name);
        rows->addWidget(label);
        return label;
    };
    title_ = row("snapshot-scope-title", textFont(TextStyle::headline), secondary);
    completed_ = row("snapshot-scope-completed", textFont(12), secondary);
    scopeLine_ = row("snapshot-scope-line", textFont(12), secondary);
    notice_ = row("snapshot-scope-notice", textFont(12), warning);
    counts_ = row("snapshot-scope-counts", textFont(12), secondary);
    observed_ = row("snapshot-scope-observed", textFont(12), secondary);
    // The number of skip reasons is known only at refresh time. Their own container holds a fixed
    // place between the observed kinds and the iCloud note, whatever number of labels is added
    // later.
    skips_ = new QWidget(column);
    skips_->setObjectName("snapshot-scope-skips");
    auto* skipColumn = new QVBoxLayout(skips_);
    skipColumn->setContentsMargins(0, 0, 0, 0);
    skipColumn->setSpacing(9);
    rows->addWidget(skips_);
    cloudNote_ = row("snapshot-scope-icloud-note", textFont(12), warning);
    unknown_ = row("snapshot-scope-unknown-metadata", textFont(12), secondary);
    titleNote_ = row("snapshot-scope-title-note", textFont(12), secondary);
    libraryNote_ = row("snapshot-scope-library-note", textFont(12), warning);
    originalsNote_ = row("snapshot-scope-originals-note", textFont(12), secondary);
}

// Call only while the model has both a report and coverage. The cached text is untranslated, so a
// change of language needs no new walk through the groups.
const std::string& ScopePanel::snapshotNotice() {
    const ReviewModel& model = *model_;
    NoticeKey key{model.generation(), *model.coverage()};
    // An empty noticeKey_ differs from every key, so the first call computes the text. Later calls
    // do so only when the generation or the coverage has changed.
    if (noticeKey_ != key) {
        noticeText_ = model.coverage()->snapshotNotice(*model.report());
        noticeKey_ = std::move(key);
    }
    return noticeText_;
}

void ScopePanel::refresh(const Localizer& tr) {
    const ReviewModel& model = *model_;
    if (!model.report()) return;

    updateText(title_, tr(model.restoredResult() ? "Saved review · Historical snapshot" : "Completed scan snapshot"));
    std::optional<std::string> completedAt;
    if (model.completedAt()) {
        completedAt = formatter_->dateTime(*model.completedAt(), SystemFormatter::DateStyle::abbreviatedDate,
                                           SystemFormatter::TimeStyle::standardTime);
    }
    // Arguments are evaluated before setRow() looks at the flag, so the conditional is what keeps
    // an empty completedAt from being dereferenced. The coverage rows below follow the same
    // pattern.
    setRow(completed_, completedAt.has_value(),
           completedAt ? tr(L::compose("Completed: {0} (local time)", {*completedAt})) : QString());
    updateText(scopeLine_, tr(scopeText(model.scope())));

    const std::optional<ScanCoverage>& coverage = model.coverage();
    const bool covered = coverage.has_value();
    setRow(notice_, covered, covered ? tr(snapshotNotice()) : QString());
    setRow(counts_, covered,
           covered ? tr(L::compose("Selected: {0} · Visited: {1} · Skipped: {2}",
                                   {L::decimal(coverage->selectionCount), L::decimal(coverage->visitedCount),
                                    L::decimal(coverage->skippedTotal())}))
                   : QString());

    const bool observed = covered && !coverage->observedTypes.empty();
    QString observedLine;
    if (observed) {
        // The kinds follow their keys, not their labels. The line has no template: its prefix and each label
        // are translated on their own (a kind shown as its key stays as it is), the counts added as they are.
        std::vector<std::string> entries;
        for (const auto& [kind, count] : ordered(coverage->observedTypes, itself)) {
            entries.push_back(text(tr(observedKindLabel(kind))) + ": " + L::decimal(count));
        }
        observedLine = tr("Observed: ") + QString::fromStdString(joined(entries, " · "));
    }
    setRow(observed_, observed, observedLine);

    // One row per skip reason, in the order of the reasons' keys; rows are reused in place.
    std::vector<std::pair<std::string, std::int64_t>> skipped;
    if (covered) skipped = ordered(coverage->skipped, itself);
    // Labels are added but never removed. After a result with three reasons, one with a single
    // reason reuses the first label and the loop below hides the other two.
    while (skipRows_.size() < skipped.size()) {
        QLabel* label = wrappingLabel(textFont(12), color(SemanticColor::secondaryText), skips_);
        label->setObjectName("snapshot-scope-skip");
        skips_->layout()->addWidget(label);
        skipRows_.push_back(label);
    }
    for (std::size_t i = 0; i < skipRows_.size(); ++i) {
        QLabel* label = skipRows_[i];
        updateShown(label, i < skipped.size());
        if (i >= skipped.size()) continue;
        const auto& [reason, count] = skipped[i];
        const QString key = QString::fromStdString(reason);
        // The untranslated reason is kept on the label, so a row can be identified in either
        // language. It is rewritten when a reused label moves on to another reason.
        if (label->property("skip-key").toString() != key) label->setProperty("skip-key", key);
        updateText(label, tr(L::compose("Skipped {0}: {1}", {L::decimal(count), text(tr(skipReasonLabel(reason)))})));
    }
    // The empty container is hidden too, since a visible one would still cost the column its
    // spacing.
    updateShown(skips_, !skipped.empty());

    // Without coverage there is no map to search, so the iterator is only a placeholder. The test
    // of covered must come first in the condition below, before the iterator is compared or read.
    const auto cloud = covered ? coverage->skipped.find("nonlocal_network_required") : CountMap::const_iterator{};
    setRow(cloudNote_, covered && cloud != coverage->skipped.end() && cloud->second >= 1,
           tr("Photos kept only in iCloud were skipped. To include them, open Photos › Settings › iCloud, choose "
              "“Download Originals to this Mac”, wait for the download to finish, then scan again."));

    const bool unknown = covered && !coverage->unknownMetadata.empty();
    std::string unknownLine;
    if (unknown) {
        // Ordered by the English labels whatever the language, each label translated on its own.
        std::vector<std::string> entries;
        // Here the sort text is the field's label and not its key, unlike the observed kinds and
        // skip reasons above.
        for (const auto& [field, count] : ordered(coverage->unknownMetadata, metadataFieldLabel)) {
            entries.push_back(text(tr(metadataFieldLabel(field))) + " (" + formatter_->groupedCount(count) + ")");
        }
        unknownLine = L::compose("Couldn't read from Photos: {0}", {joined(entries, " · ")});
    }
    setRow(unknown_, unknown, tr(unknownLine));
    const auto titles = covered ? coverage->unknownMetadata.find("title") : CountMap::const_iterator{};
    // An entry with a count of zero does not bring up the note; at least one unreadable title is
    // needed.
    setRow(titleNote_, covered && titles != coverage->unknownMetadata.end() && titles->second > 0,
           tr("Photo titles can't be read from Photos, so they don't stop Lumasift from suggesting a keeper for "
              "exact duplicates. Check titles in Photos before deleting."));

    // These two cautions do not depend on coverage. They are written on each refresh so that they
    // follow the language.
    updateText(libraryNote_, tr("Library changes after this scan have not been checked. This is not a current-library "
                                "or complete-library result."));
    updateText(originalsNote_,
               tr("Original resource bytes only. Live Photo, RAW and edited companion preservation is unverified. "
                  "Unknown metadata means keep both; no automatic selection. Saved results contain no images and "
                  "cannot perform Photos actions."));
}

}  // namespace lumasift::screens
