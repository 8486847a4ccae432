/*
 * Builds its ICU formatters once, in the constructor, for one locale and time zone; each later
 * call picks a finished one and turns its output into UTF-8. Dates go through four shared date
 * formats behind one mutex. Sizes and counts use number formatters that stay unchanged after
 * construction and need no lock. Setup problems throw, while a number that ICU cannot format falls
 * back to a plain string.
 */
#include "StoreCore/Localization/SystemFormatter.h"

#include <unicode/datefmt.h>
#include <unicode/locid.h>
#include <unicode/measunit.h>
#include <unicode/numberformatter.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <array>
#include <cmath>
#include <mutex>
#include <stdexcept>

namespace lumasift {

namespace {

namespace number = icu::number;

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// The units of a file size, each with the decimals it is shown with.
struct FileUnit {
    // A function pointer keeps the table constexpr; the ICU unit itself is made when the
    // constructor calls it.
    icu::MeasureUnit (*unit)();
    // Used twice, to round in fileSize and to cap the decimals in the formatter; the two must
    // agree.
    int fractionDigits;
};
// Each unit is 1000 times the one before it, and fileSize steps through them by index, so the
// order matters.
constexpr std::array<FileUnit, 6> kFileUnits = {{
    {&icu::MeasureUnit::getByte, 0},
    {&icu::MeasureUnit::getKilobyte, 0},
    {&icu::MeasureUnit::getMegabyte, 1},
    {&icu::MeasureUnit::getGigabyte, 2},
    {&icu::MeasureUnit::getTerabyte, 2},
    {&icu::MeasureUnit::getPetabyte, 2},
}};

// Ties go away from zero: 3.4678 with 2 digits becomes 346.78, then 347, then 3.47.
double roundedTo(double value, int fractionDigits) {
    const double scale = std::pow(10.0, fractionDigits);
    return std::round(value * scale) / scale;
}

class IcuSystemFormatter final : public SystemFormatter {
public:
    // The zone is only needed during construction: setTimeZone gives each format its own copy.
    IcuSystemFormatter(const icu::Locale& locale, std::unique_ptr<icu::TimeZone> zone) : locale_(locale) {
        const icu::DateFormat::EStyle dateStyles[] = {icu::DateFormat::kMedium, icu::DateFormat::kLong};
        const icu::DateFormat::EStyle timeStyles[] = {icu::DateFormat::kShort, icu::DateFormat::kMedium};
        for (std::size_t d = 0; d < 2; ++d) {
            for (std::size_t t = 0; t < 2; ++t) {
                std::unique_ptr<icu::DateFormat> format(
                    icu::DateFormat::createDateTimeInstance(dateStyles[d], timeStyles[t], locale_));
                if (!format) throw std::runtime_error("ICU has no date format for the locale");
                format->setTimeZone(*zone);
                // The slot must match the index that dateTime computes: d = 1, t = 0 gives 2, a
                // long date with a short time.
                dateFormats_[d * 2 + t] = std::move(format);
            }
        }
        // Half-up sends ties away from zero like std::round in roundedTo; ICU's default would send
        // them to the even digit.
        const auto base = number::NumberFormatter::withLocale(locale_).roundingMode(UNUM_ROUND_HALFUP);
        // maxFraction drops trailing zeros, so a size of exactly 1.0 MB reads "1 MB".
        for (std::size_t i = 0; i < kFileUnits.size(); ++i) {
            // Bytes read best spelled out ("999 bytes"); larger units by their symbol ("12 kB").
            fileFormats_[i] = base.unit(kFileUnits[i].unit())
                                  .unitWidth(i == 0 ? UNUM_UNIT_WIDTH_FULL_NAME : UNUM_UNIT_WIDTH_SHORT)
                                  .precision(number::Precision::maxFraction(kFileUnits[i].fractionDigits));
        }
        bytesFormat_ = fileFormats_[0];
        countFormat_ = base.grouping(UNUM_GROUPING_AUTO);
    }

    std::optional<std::string> dateTime(double secondsSince1970, DateStyle date, TimeStyle time) const override {
        if (!std::isfinite(secondsSince1970)) return std::nullopt;
        const std::size_t index = (date == DateStyle::longDate ? 2 : 0) + (time == TimeStyle::standardTime ? 1 : 0);
        icu::UnicodeString text;
        {
            // A date format keeps a working calendar; one call at a time.
            std::lock_guard lock(dateMutex_);
            // ICU counts time in milliseconds since 1970, hence the factor.
            dateFormats_[index]->format(secondsSince1970 * 1000.0, text);
        }
        return utf8(text);
    }

    std::string fileSize(std::int64_t bytes) const override {
        // Converting before taking the absolute value keeps the lowest 64-bit integer from
        // overflowing. Above 2^53 the double is no longer exact, which two decimals of a petabyte
        // do not show.
        const double magnitude = std::fabs(static_cast<double>(bytes));
        std::size_t unit = 0;
        double scale = 1;
        // 1,234,567 passes 1000 and 1,000,000 and stops at megabytes with 1.234567, shown as 1.2.
        // The largest unit has no upper bound, so huge values stay in petabytes.
        while (unit + 1 < kFileUnits.size() && magnitude >= scale * 1000) {
            scale *= 1000;
            ++unit;
        }
        double shown = roundedTo(magnitude / scale, kFileUnits[unit].fractionDigits);
        // 999,999 bytes round to 1000 kB: shown as 1 MB.
        if (shown >= 1000 && unit + 1 < kFileUnits.size()) {
            // One step is enough, because the value is then about 1 of the next unit: 999,960,000
            // bytes round to 1000.0 MB, then to 1 GB.
            scale *= 1000;
            ++unit;
            shown = roundedTo(magnitude / scale, kFileUnits[unit].fractionDigits);
        }
        // The sign returns only after rounding, so -1500 and 1500 pick the same unit and digits.
        return formatNumber(fileFormats_[unit], bytes < 0 ? -shown : shown);
    }

    std::string byteCount(std::int64_t bytes) const override { return formatInteger(bytesFormat_, bytes); }

    std::string groupedCount(std::int64_t count) const override { return formatInteger(countFormat_, count); }

private:
    // Takes the integer directly, so large counts keep every digit that a double would lose. ICU
    // calls do nothing once status holds an error, so one check at the end covers both; on failure
    // the bare digits are returned, without unit or grouping.
    static std::string formatInteger(const number::LocalizedNumberFormatter& format, std::int64_t value) {
        UErrorCode status = U_ZERO_ERROR;
        const auto formatted = format.formatInt(value, status);
        const icu::UnicodeString text = formatted.toString(status);
        return U_SUCCESS(status) ? utf8(text) : std::to_string(value);
    }
    // Works like formatInteger, but a failure gives an empty string.
    static std::string formatNumber(const number::LocalizedNumberFormatter& format, double value) {
        UErrorCode status = U_ZERO_ERROR;
        const auto formatted = format.formatDouble(value, status);
        const icu::UnicodeString text = formatted.toString(status);
        return U_SUCCESS(status) ? utf8(text) : std::string();
    }

    icu::Locale locale_;
    // Mutable because dateTime is const and still has to lock.
    mutable std::mutex dateMutex_;
    // Indexed by date style (abbreviated, long) times 2 plus time style (short, standard).
    std::array<std::unique_ptr<icu::DateFormat>, 4> dateFormats_;
    std::array<number::LocalizedNumberFormatter, kFileUnits.size()> fileFormats_;
    number::LocalizedNumberFormatter bytesFormat_;
    number::LocalizedNumberFormatter countFormat_;
};

}  // namespace

// ICU answers an unrecognised zone name with its "unknown" zone, which behaves like GMT, rather
// than with an error. Without the comparison, times would quietly appear in GMT. The locale gets
// no such check.
std::shared_ptr<const SystemFormatter> makeSystemFormatter(const std::string& locale, const std::string& timeZone) {
    std::unique_ptr<icu::TimeZone> zone(icu::TimeZone::createTimeZone(icu::UnicodeString::fromUTF8(timeZone)));
    if (!zone || *zone == icu::TimeZone::getUnknown()) throw std::invalid_argument("unknown time zone: " + timeZone);
    return std::make_shared<IcuSystemFormatter>(icu::Locale::createCanonical(locale.c_str()), std::move(zone));
}

// The defaults are read once, here; a formatter already made does not follow a later change of the
// system's locale or zone.
std::shared_ptr<const SystemFormatter> makeSystemFormatter() {
    return std::make_shared<IcuSystemFormatter>(icu::Locale::getDefault(),
                                                std::unique_ptr<icu::TimeZone>(icu::TimeZone::createDefault()));
}

}  // namespace lumasift
