// UTC calendar text of a PE time stamp, as the import and export reports print it.
#pragma once

#include <array>
#include <cstdint>

namespace vorn {

// "Www Mmm DD hh:mm:ss YYYY\n" and a NUL: 25 characters of text.
using CalendarText = std::array<char, 26>;

// The stamp is the standard's unsigned count of seconds since 1970-01-01 00:00:00 UTC, so
// stamps from 80000000 on are dates from 2038 to 2106. English names, two-digit day; the
// text depends on neither the locale nor the time zone.
CalendarText calendar_text(uint32_t seconds);

}  // namespace vorn
