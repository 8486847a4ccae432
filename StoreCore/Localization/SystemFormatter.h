#pragma once
// Dates, byte counts and grouped counts as the system shows them: in the user's system locale and time zone, whatever
// language the review texts are shown in. The screens format every date and byte count through this one
// interface, so a test can give them a fixed locale and zone.
//
// Thread rules: every function may be called from any thread.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace lumasift {

class SystemFormatter {
public:
    // "Oct 5, 2024" or "October 5, 2024" in English.
    enum class DateStyle { abbreviatedDate, longDate };
    // Hours and minutes, or hours, minutes and seconds.
    enum class TimeStyle { shortTime, standardTime };

    virtual ~SystemFormatter() = default;

    // A point in time (seconds since 1970, UTC) as a date and a time in the formatter's zone; nothing for a
    // NaN or an infinity.
    virtual std::optional<std::string> dateTime(double secondsSince1970, DateStyle date, TimeStyle time) const = 0;
    // A file size in decimal multiples of 1000 with a unit, rounded as file sizes are shown: whole bytes and
    // kilobytes, megabytes to one decimal, larger units to two ("999 bytes", "12 kB", "1.2 MB", "3.47 GB").
    virtual std::string fileSize(std::int64_t bytes) const = 0;
    // An exact count in bytes ("1,234,567 bytes").
    virtual std::string byteCount(std::int64_t bytes) const = 0;
    // A count with the locale's digit grouping ("1,200" in English, "1.200" in German).
    virtual std::string groupedCount(std::int64_t count) const = 0;
};

// A formatter for an ICU locale identifier ("en_US", "th_TH") and an Olson time zone ("UTC", "Asia/Bangkok").
// Throws std::invalid_argument for a time zone that ICU does not know.
std::shared_ptr<const SystemFormatter> makeSystemFormatter(const std::string& locale, const std::string& timeZone);
// The formatter of the system's locale and time zone as ICU reads them from the environment.
std::shared_ptr<const SystemFormatter> makeSystemFormatter();

}  // namespace lumasift
