/*
 * Makes and checks upper-case UUID text, and converts between seconds since 1970 and ISO 8601 UTC
 * text. Both date directions go through a day count: formatting splits the seconds into days and a
 * remainder and turns the days into a calendar date, while parsing validates the fields and then
 * does the reverse.
 */
#include "platform/core/Identifiers.h"

#include <cmath>
#include <cstdio>

#include "platform/core/Crypto.h"

namespace lumasift {

std::string newUuid() {
    auto b = crypto::randomBytes(16);
    // The version and variant bits overwrite random ones: in byte 6, 0xab becomes 0x4b, and in
    // byte 8, 0xff becomes 0xbf. The other 122 bits stay random.
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kDigits[b[i] >> 4]);
        out.push_back(kDigits[b[i] & 0xf]);
    }
    return out;
}

// Checks the form only; the version and variant digits may hold any value. The length test comes
// first so that the fixed positions can be read.
bool isUpperUuid(std::string_view text) {
    if (text.size() != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-') return false;
    // Ledgers check every change's identifier on each read: one test per character, no branch per position.
    bool digits = true;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = text[i];
        digits &= (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F') || i == 8 || i == 13 || i == 18 || i == 23;
    }
    return digits;
}

namespace {
// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so a leap day falls at the year's end; January and February
    // belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // For 1970-01-01 the era is 4 and doe is 135080, so 584388 + 135080 - 719468 gives day 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil; the two must keep the same March-based year and the same offset.
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<std::int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool isLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
}  // namespace

std::optional<std::string> formatIsoDate(double secondsSince1970) {
    // Only what four year digits can show; the same test keeps the integer conversion below in range
    // (and refuses NaN, which fails every comparison).
    constexpr double kFirst = -62'167'219'200.0;  // 0000-01-01T00:00:00Z
    constexpr double kEnd = 253'402'300'800.0;    // 10000-01-01T00:00:00Z
    if (!(secondsSince1970 >= kFirst && secondsSince1970 < kEnd)) return std::nullopt;
    const auto total = static_cast<std::int64_t>(std::floor(secondsSince1970));
    std::int64_t days = total / 86400;
    std::int64_t rem = total % 86400;
    // Division truncates toward zero, so times before 1970 leave a negative remainder: -1 becomes
    // day -1 with 86399 seconds, shown as 1969-12-31T23:59:59Z.
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    std::int64_t y;
    unsigned m, d;
    civilFromDays(days, y, m, d);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02lld:%02lld:%02lldZ", static_cast<long long>(y), m, d,
                  static_cast<long long>(rem / 3600), static_cast<long long>(rem / 60 % 60),
                  static_cast<long long>(rem % 60));
    return buf;
}

std::optional<std::int64_t> parseIsoDate(std::string_view t) {
    // With the length and separators settled, num() reads only inside the text and only has to
    // check digits.
    if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
        return std::nullopt;
    auto num = [&](std::size_t pos, std::size_t len, int& out) {
        out = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (t[i] < '0' || t[i] > '9') return false;
            out = out * 10 + (t[i] - '0');
        }
        return true;
    };
    int y, mo, d, h, mi, s;
    if (!num(0, 4, y) || !num(5, 2, mo) || !num(8, 2, d) || !num(11, 2, h) || !num(14, 2, mi) || !num(17, 2, s))
        return std::nullopt;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // A seconds field of 60 is refused, so leap seconds do not parse. The month is checked before
    // it indexes kDays.
    if (mo < 1 || mo > 12 || h > 23 || mi > 59 || s > 59) return std::nullopt;
    // February has 29 days in 2024 and 2000, but 28 in 1900.
    int dim = kDays[mo - 1] + (mo == 2 && isLeap(y) ? 1 : 0);
    if (d < 1 || d > dim) return std::nullopt;
    return daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + s;
}

}  // namespace lumasift
