#pragma once
// Which development application a build may be, from Boolean flags in its information dictionary and its
// bundle identifier. A pure function: it starts nothing, and the shipped entry never asks it. Anything
// unexpected (no identifier, flags that contradict each other, an identifier without its flag) closes
// the build rather than guessing.
//
// Thread rules: none (no state).
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace lumasift {

enum class DevelopmentEntry { closed, probe, customer, bounded, fixture, isolatedReadOnlyQA };

struct DevelopmentEntryPolicy {
    // A flag counts only when its key holds the Boolean true; a string "true" or a number does not. An
    // absent dictionary, or one that is not an object, sets no flag.
    static DevelopmentEntry resolve(const std::optional<nlohmann::json>& information,
                                    const std::optional<std::string>& bundleIdentifier);
};

}  // namespace lumasift
