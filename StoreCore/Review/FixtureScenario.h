#pragma once
// The scenario of the next fixture scan, chosen on the fixture mode's scan screen. Only the fixture
// client reads it; every library client ignores it. Case order is the picker's order.
#include <optional>
#include <string_view>

namespace lumasift {

enum class FixtureScenario {
    matches,
    noMatches,
    emptyLibrary,
    deniedPermission,
    cloudOnly,
    missingOriginal,
    changedCache,
    slowScan,
    livePhoto,
    rawPhoto,
    editedPhoto,
    unavailableResources,
    largeResumable,
    decisionGroups16,
    nearDuplicates,
};

// Every scenario, in the picker's order.
inline constexpr FixtureScenario kAllFixtureScenarios[] = {
    FixtureScenario::matches,          FixtureScenario::noMatches,        FixtureScenario::emptyLibrary,
    FixtureScenario::deniedPermission, FixtureScenario::cloudOnly,        FixtureScenario::missingOriginal,
    FixtureScenario::changedCache,     FixtureScenario::slowScan,         FixtureScenario::livePhoto,
    FixtureScenario::rawPhoto,         FixtureScenario::editedPhoto,      FixtureScenario::unavailableResources,
    FixtureScenario::largeResumable,   FixtureScenario::decisionGroups16, FixtureScenario::nearDuplicates,
};

// The raw value (and JSON form and identity) of a scenario is its case name.
std::string_view fixtureScenarioName(FixtureScenario scenario);
// The scenario whose name equals text exactly; nothing for any other text.
std::optional<FixtureScenario> fixtureScenarioFromName(std::string_view text);
// The English title the scan screen's picker shows.
std::string_view fixtureScenarioTitle(FixtureScenario scenario);

}  // namespace lumasift
