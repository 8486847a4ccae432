// Dates, byte counts and grouped counts in a given locale and time zone. The expected texts follow the
// locale data's own patterns: English (US) "MMM d, y" / "MMMM d, y" with "h:mm a" and the narrow no-break
// space before the day period, British "d MMM y" with "HH:mm", German "dd.MM.y", Thai in the Buddhist era.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "StoreCore/Localization/SystemFormatter.h"

namespace lumasift {
namespace {

using DateStyle = SystemFormatter::DateStyle;
using TimeStyle = SystemFormatter::TimeStyle;

// 2024-10-05T14:07:09Z.
constexpr double kOctoberFifth = 1728137229;

// The instant stays the same in each case, so only locale, zone and style change the text. 14:07
// UTC is 21:07 in Bangkok, which en_US writes as 9:07 PM: the zone moves the clock and the locale
// decides its form.
TEST(SystemFormatterDates, FollowTheLocaleAndTheTimeZone) {
    struct Case {
        const char* locale;
        const char* zone;
        DateStyle date;
        TimeStyle time;
        const char* text;
    };
    const Case cases[] = {
        {"en_US", "UTC", DateStyle::abbreviatedDate, TimeStyle::shortTime, "Oct 5, 2024, 2:07\u202FPM"},
        {"en_US", "UTC", DateStyle::abbreviatedDate, TimeStyle::standardTime, "Oct 5, 2024, 2:07:09\u202FPM"},
        {"en_US", "UTC", DateStyle::longDate, TimeStyle::shortTime, "October 5, 2024 at 2:07\u202FPM"},
        // Seven hours ahead, no daylight saving.
        {"en_US", "Asia/Bangkok", DateStyle::abbreviatedDate, TimeStyle::shortTime, "Oct 5, 2024, 9:07\u202FPM"},
        // British summer time in October.
        {"en_GB", "Europe/London", DateStyle::abbreviatedDate, TimeStyle::shortTime, "5 Oct 2024, 15:07"},
        {"de_DE", "UTC", DateStyle::abbreviatedDate, TimeStyle::standardTime, "05.10.2024, 14:07:09"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.locale) + " " + c.zone);
        EXPECT_EQ(makeSystemFormatter(c.locale, c.zone)->dateTime(kOctoberFifth, c.date, c.time), c.text);
    }
}

// 2024 + 543 = 2567. Only year, month and time are searched for, which leaves the order and
// separators of the Thai pattern open.
TEST(SystemFormatterDates, ThaiLocaleCountsYearsInTheBuddhistEra) {
    const auto text = makeSystemFormatter("th_TH", "Asia/Bangkok")
                          ->dateTime(kOctoberFifth, DateStyle::abbreviatedDate, TimeStyle::shortTime);
    // Ends the test when there is no text, since the lines below dereference it.
    ASSERT_TRUE(text);
    EXPECT_NE(text->find("2567"), std::string::npos) << *text;
    EXPECT_NE(text->find("ต.ค."), std::string::npos) << *text;
    EXPECT_NE(text->find("21:07"), std::string::npos) << *text;
}

TEST(SystemFormatterDates, NoTextForTimesThatAreNotNumbers) {
    const auto formatter = makeSystemFormatter("en_US", "UTC");
    // Both infinities are tried because a check of one bound alone would let the other through.
    for (double value : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()})
        EXPECT_EQ(formatter->dateTime(value, DateStyle::abbreviatedDate, TimeStyle::shortTime), std::nullopt);
}

// The refusal comes from makeSystemFormatter itself, before any date is formatted.
TEST(SystemFormatterDates, UnknownTimeZoneIsRefused) {
    EXPECT_THROW(makeSystemFormatter("en_US", "Mars/Olympus_Mons"), std::invalid_argument);
    EXPECT_THROW(makeSystemFormatter("en_US", ""), std::invalid_argument);
}

// The decimals depend on the unit: none for kB, at most one for MB, at most two for GB, with
// trailing zeros dropped. Halves round away from zero: 1'250'000 is 1.25 and gives 1.3, where
// rounding to even would give 1.2.
TEST(SystemFormatterBytes, FileSizesInMultiplesOf1000RoundedPerUnit) {
    const auto formatter = makeSystemFormatter("en_US", "UTC");
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {999, "999 bytes"},
        {1000, "1 kB"},
        {1499, "1 kB"},
        {1500, "2 kB"},
        {999'499, "999 kB"},
        // Rounds to 1000 kB: the next unit.
        {999'500, "1 MB"},
        {1'234'567, "1.2 MB"},
        {1'250'000, "1.3 MB"},
        {2'000'000, "2 MB"},
        {12'345'678'901, "12.35 GB"},
        {4'000'000'000'000, "4 TB"},
        {-1'234'567, "-1.2 MB"},
        {std::numeric_limits<std::int64_t>::max(), "9,223.37 PB"},
        {std::numeric_limits<std::int64_t>::min(), "-9,223.37 PB"},
    };
    // The table ends with the int64 limits because the magnitude of the minimum does not fit in
    // int64, so plain negation would overflow. At that size the number is grouped and the unit
    // stays PB.
    for (const auto& [bytes, text] : cases) EXPECT_EQ(formatter->fileSize(bytes), text) << bytes;
    EXPECT_EQ(makeSystemFormatter("de_DE", "UTC")->fileSize(1'234'567), "1,2 MB");
}

// No digit is rounded away here: 1'234'567 stays whole, while fileSize shortens it to 1.2 MB.
TEST(SystemFormatterBytes, ExactCountsInBytesWithTheLocalesGrouping) {
    EXPECT_EQ(makeSystemFormatter("en_US", "UTC")->byteCount(1'234'567), "1,234,567 bytes");
    EXPECT_EQ(makeSystemFormatter("en_US", "UTC")->byteCount(1), "1 byte");
    EXPECT_EQ(makeSystemFormatter("de_DE", "UTC")->byteCount(1'234'567), "1.234.567 Byte");
}

TEST(SystemFormatterCounts, CountsCarryTheLocalesDigitGrouping) {
    struct Case {
        const char* locale;
        std::int64_t count;
        const char* text;
    };
    // 999 and 1200 lie on either side of the first separator, so a four-digit count must already
    // be grouped.
    const Case cases[] = {
        {"en_US", 0, "0"},
        {"en_US", 999, "999"},
        {"en_US", 1200, "1,200"},
        {"en_US", 1'234'567, "1,234,567"},
        {"de_DE", 1200, "1.200"},
        {"th_TH", 1200, "1,200"},
        // Swiss German groups with a right single quotation mark.
        {"de_CH", 1'234'567, "1\u2019234\u2019567"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(makeSystemFormatter(c.locale, "UTC")->groupedCount(c.count), c.text) << c.locale << " " << c.count;
    }
}

TEST(SystemFormatterThreads, ConcurrentCallsGiveTheSameTexts) {
    // The threads share one formatter and alternate between two days, so state carried over from
    // another call would show up as the wrong date.
    const auto formatter = makeSystemFormatter("en_US", "UTC");
    std::vector<std::thread> threads;
    std::vector<int> mismatches(4, 0);
    for (std::size_t t = 0; t < mismatches.size(); ++t) {
        // t is captured by value because the loop goes on changing it. Each thread writes only its
        // own element of mismatches, so the counters need no lock.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 200; ++i) {
                if (formatter->dateTime(kOctoberFifth + 86400 * (i % 2), DateStyle::abbreviatedDate,
                                        TimeStyle::shortTime) !=
                    (i % 2 ? "Oct 6, 2024, 2:07\u202FPM" : "Oct 5, 2024, 2:07\u202FPM"))
                    ++mismatches[t];
                if (formatter->fileSize(1'234'567) != "1.2 MB") ++mismatches[t];
            }
        });
    }
    // The joins must come before the counters are read; they end the writes and make them visible
    // here.
    for (auto& thread : threads) thread.join();
    for (int count : mismatches) EXPECT_EQ(count, 0);
}

}  // namespace
}  // namespace lumasift
