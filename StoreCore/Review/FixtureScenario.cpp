/*
 * Looks up a scenario's name and title in one table by enumeration value, and finds a scenario
 * from its name by searching the list of all cases through that same lookup.
 */
#include "StoreCore/Review/FixtureScenario.h"

namespace lumasift {

namespace {

// The views point at string literals, so the texts returned from here stay valid for the whole
// program.
struct ScenarioText {
    std::string_view name;
    std::string_view title;
};

// Indexed by the enumeration's value.
constexpr ScenarioText kScenarios[] = {
    {"matches", "Matching resources \u00B7 incomplete metadata"},
    {"noMatches", "Different resources \u00B7 no matches"},
    {"emptyLibrary", "Empty selection"},
    {"deniedPermission", "Photos permission denied (simulated)"},
    {"cloudOnly", "Cloud-only original (simulated)"},
    {"missingOriginal", "Missing original (simulated)"},
    {"changedCache", "Changed resource cache"},
    {"slowScan", "Slow scan \u00B7 cancellation demo"},
    {"livePhoto", "Live Photo \u00B7 companion unverified (synthetic)"},
    {"rawPhoto", "RAW \u00B7 companion unverified (synthetic)"},
    {"editedPhoto", "Edited photo \u00B7 adjustments unverified (synthetic)"},
    {"unavailableResources", "Unavailable resource \u00B7 partial preview (synthetic)"},
    {"largeResumable", "1,000 synthetic assets \u00B7 checkpoint and resume"},
    {"decisionGroups16", "16 matching groups \u00B7 local decision review"},
    {"nearDuplicates", "Similar Moment \u00B7 native synthetic presentation"},
};
// Compares lengths only, not order: a new case needs the same position in the enumeration and in
// this table.
static_assert(std::size(kScenarios) == std::size(kAllFixtureScenarios));

// An out-of-range value gets the first entry instead of reading past the table; a negative one
// becomes a huge index and ends there too.
const ScenarioText& entry(FixtureScenario scenario) {
    const auto index = static_cast<std::size_t>(scenario);
    return index < std::size(kScenarios) ? kScenarios[index] : kScenarios[0];
}

}  // namespace

std::string_view fixtureScenarioName(FixtureScenario scenario) { return entry(scenario).name; }

std::string_view fixtureScenarioTitle(FixtureScenario scenario) { return entry(scenario).title; }

// The match is exact and case-sensitive, so "Matches" finds nothing, and neither does a title.
std::optional<FixtureScenario> fixtureScenarioFromName(std::string_view text) {
    for (FixtureScenario scenario : kAllFixtureScenarios)
        if (fixtureScenarioName(scenario) == text) return scenario;
    return std::nullopt;
}

}  // namespace lumasift
