/*
 * Turns four flags and an exact bundle identifier into one entry, with `closed` as the answer for
 * whatever does not match. The isolated flag is settled first and on its own; the other three are
 * counted to reject contradictions, then checked against a table that pairs each identifier with
 * its condition.
 */
#include "Lumasift_Direct/App/DevelopmentEntry.h"

#include <array>
#include <string_view>

namespace lumasift {

namespace {

bool flagSet(const std::optional<nlohmann::json>& information, std::string_view key) {
    if (!information || !information->is_object()) return false;
    auto found = information->find(key);
    // The type is tested before get<bool>(), which would throw on a value that is not a Boolean.
    return found != information->end() && found->is_boolean() && found->get<bool>();
}

}  // namespace

DevelopmentEntry DevelopmentEntryPolicy::resolve(const std::optional<nlohmann::json>& information,
                                                 const std::optional<std::string>& bundleIdentifier) {
    if (!bundleIdentifier) return DevelopmentEntry::closed;
    const bool customer = flagSet(information, "LMCustomerReviewUI");
    const bool bounded = flagSet(information, "LMBoundedPhotoTest");
    const bool fixture = flagSet(information, "LMFixtureReviewUI");
    const bool isolated = flagSet(information, "LMIsolatedReadOnlyQA");
    const int others = int(customer) + int(bounded) + int(fixture);

    if (isolated) {
        if (others > 0) return DevelopmentEntry::closed;
        return *bundleIdentifier == "local.only.lumasift.isolatedreadonlyqa" ? DevelopmentEntry::isolatedReadOnlyQA
                                                                             : DevelopmentEntry::closed;
    }
    if (others >= 2) return DevelopmentEntry::closed;

    struct Row {
        std::string_view identifier;
        bool allowed;
        DevelopmentEntry entry;
    };
    // The isolated row is reached only when its flag is unset, hence `false`. The probe needs no
    // flag at all: with the customer flag set, `others` is 1 and it closes.
    const std::array<Row, 5> rows{{
        {"local.only.lumasift.customerpreview", customer, DevelopmentEntry::customer},
        {"com.tessaline.lumasift.localphototest", bounded, DevelopmentEntry::bounded},
        {"com.tessaline.lumasift.reviewfixtures", fixture, DevelopmentEntry::fixture},
        {"local.only.lumasift.isolatedreadonlyqa", false, DevelopmentEntry::isolatedReadOnlyQA},
        {"com.tessaline.lumasift.storeprobe", others == 0, DevelopmentEntry::probe},
    }};
    for (const Row& row : rows) {
        if (row.identifier == *bundleIdentifier) return row.allowed ? row.entry : DevelopmentEntry::closed;
    }
    return DevelopmentEntry::closed;
}

}  // namespace lumasift
