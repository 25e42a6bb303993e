// UTC calendar text of time stamps: fixed dates and a sweep against the C library's UTC
// conversion. That the report is the same in every time zone is checked on a whole report
// (imports_test.cpp).
#include <gtest/gtest.h>

#include <ctime>
#include <random>
#include <string>

#include "report/calendar.hpp"
#include "support/os.hpp"

namespace vorn::test {
namespace {

std::string text_of(uint32_t stamp) { return calendar_text(stamp).data(); }

TEST(CalendarText, FixedStamps) {
    const std::pair<uint32_t, const char*> cases[] = {
        {0x00000000, "Thu Jan 01 00:00:00 1970\n"},
        {0x00000001, "Thu Jan 01 00:00:01 1970\n"},
        {0x0000003B, "Thu Jan 01 00:00:59 1970\n"},
        {0x00015180, "Fri Jan 02 00:00:00 1970\n"},  // one day
        {0x4A5BC60F, "Mon Jul 13 23:41:03 2009\n"},
        {951782400, "Tue Feb 29 00:00:00 2000\n"},    // leap day of a 400-year leap year
        {4107542399u, "Sun Feb 28 23:59:59 2100\n"},  // 2100 is no leap year...
        {4107542400u, "Mon Mar 01 00:00:00 2100\n"},  // ...so March follows February 28
        {0x7FFFFFFF, "Tue Jan 19 03:14:07 2038\n"},
        {0x80000000, "Tue Jan 19 03:14:08 2038\n"},  // past a signed 32-bit time type
        {0xFFFFFFFE, "Sun Feb 07 06:28:14 2106\n"},
        {0xFFFFFFFF, "Sun Feb 07 06:28:15 2106\n"},
    };
    for (const auto& [stamp, text] : cases) {
        EXPECT_EQ(text_of(stamp), text) << std::hex << stamp;
        EXPECT_EQ(text_of(stamp).size(), 25u);
    }
}

// The same text from the C library's UTC conversion, with a 64-bit time_t, in the C locale.
std::string reference(uint32_t stamp) {
    const std::time_t t = static_cast<std::time_t>(stamp);
    std::tm fields{};
    if (!utc_fields(t, fields)) return "<gmtime failed>";
    char text[64];
    std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y\n", &fields);
    return text;
}

TEST(CalendarText, AgreesWithTheCLibraryAcrossTheWholeRange) {
    static_assert(sizeof(std::time_t) >= 8, "the reference needs a 64-bit time_t");
    std::mt19937 random(20240229);
    std::uniform_int_distribution<uint32_t> any;
    for (int i = 0; i < 20000; ++i) {
        const uint32_t stamp = any(random);
        ASSERT_EQ(text_of(stamp), reference(stamp)) << std::hex << stamp;
    }
    // Every day boundary and the second before it, across all 136 years.
    for (uint64_t day = 0; day * 86400 <= 0xFFFFFFFFu; ++day) {
        const uint32_t midnight = static_cast<uint32_t>(day * 86400);
        ASSERT_EQ(text_of(midnight), reference(midnight)) << day;
        if (midnight > 0) {
            ASSERT_EQ(text_of(midnight - 1), reference(midnight - 1)) << day;
        }
    }
}

}  // namespace
}  // namespace vorn::test
