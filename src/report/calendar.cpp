/*
 * Turns an unsigned count of seconds into fixed-width UTC text. calendar_text splits the count
 * into whole days and seconds of the day, civil_from_days makes the date, and put_name and
 * put_digits each write one piece and return the position after it. Nothing is shared between
 * calls, as the text is built in a local array and returned by value.
 */
#include "report/calendar.hpp"

namespace vorn {
namespace {

constexpr char kDayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonthNames[12][4] = {
    "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct CivilDate {
    uint32_t year;
    uint32_t month;  // 1 to 12
    uint32_t day;    // 1 to 31
};

// Proleptic Gregorian date of a day count since 1970-01-01 (days are never negative here).
// The year is counted from March, so the leap day falls at the end of a 400-year era's years.
constexpr CivilDate civil_from_days(uint32_t days) {
    const uint32_t z = days + 719468;  // days since 0000-03-01
    const uint32_t era = z / 146097;
    const uint32_t day_of_era = z - era * 146097;
    // The corrections take out the leap days, so dividing by 365 gives 0 to 399. Day 59 has z
    // 719527, era 4 and day_of_era 135139, hence (135139 - 92 + 3) / 365 = 370 and day_of_year 0:
    // 1 March 1970.
    const uint32_t year_of_era =
        (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const uint32_t day_of_year =
        day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const uint32_t month_from_march = (5 * day_of_year + 2) / 153;
    const uint32_t day = day_of_year - (153 * month_from_march + 2) / 5 + 1;
    const uint32_t month = month_from_march < 10 ? month_from_march + 3 : month_from_march - 9;
    // January and February close the March-based year, so they belong to the next calendar year.
    const uint32_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

static_assert(civil_from_days(0).year == 1970 && civil_from_days(0).month == 1);
static_assert(civil_from_days(59).month == 3 &&
              civil_from_days(59).day == 1);  // 1970 is no leap year
static_assert(civil_from_days(11016).month == 2 && civil_from_days(11016).day == 29);  // 2000-02-29

// Fills from the last digit back, which gives leading zeros: 7 in width 2 becomes "07". Digits
// beyond the width are dropped.
char* put_digits(char* at, uint32_t value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        at[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
    return at + width;
}

char* put_name(char* at, const char (&name)[4]) {
    at[0] = name[0];
    at[1] = name[1];
    at[2] = name[2];
    return at + 3;
}

}  // namespace

CalendarText calendar_text(uint32_t seconds) {
    const uint32_t days = seconds / 86400;
    const uint32_t of_day = seconds % 86400;
    const CivilDate date = civil_from_days(days);
    CalendarText text{};
    char* at = text.data();
    at = put_name(at, kDayNames[(days + 4) % 7]);  // 1970-01-01 was a Thursday
    *at++ = ' ';
    at = put_name(at, kMonthNames[date.month - 1]);
    *at++ = ' ';
    at = put_digits(at, date.day, 2);
    *at++ = ' ';
    at = put_digits(at, of_day / 3600, 2);
    *at++ = ':';
    at = put_digits(at, of_day / 60 % 60, 2);
    *at++ = ':';
    at = put_digits(at, of_day % 60, 2);
    *at++ = ' ';
    at = put_digits(at, date.year, 4);
    *at++ = '\n';
    *at = '\0';
    return text;
}

}  // namespace vorn
