/*
 * Checks the calendar arithmetic and the texts behind the date picker, without a window. Tables of
 * cases feed the month length, the layout of the month grid and the month step, and compare exact
 * results. Months count from 1 in the length check but from 0 in the grid and in tm, so a case
 * can't be moved between tables unchanged. The last tests read the name tables directly and
 * through the translation, which depends on the language in force.
 */
#include "app/date_picker.h"

#include <gtest/gtest.h>

#include <ctime>
#include <stdexcept>

#include "tests/support/language_scope.h"
#include "ui/common/translations.h"

namespace {

// Takes the month as 0..11 and the full year. The time, weekday and day of the year are non-zero
// on purpose: a step that forgot to reset them would otherwise pass unseen.
tm Date(int day, int month, int year) {
    tm date{};
    date.tm_mday = day;
    date.tm_mon = month;
    date.tm_year = year - 1900;
    date.tm_hour = 13;
    date.tm_min = 14;
    date.tm_sec = 15;
    date.tm_wday = 3;
    date.tm_yday = 70;
    return date;
}

TEST(DatePicker, DaysInMonth) {
    struct Case {
        int month, year, days;
    };
    // 1900 divides by 100 but not by 400, so its February has 28 days; 2000 divides by 400 and has
    // 29.
    const Case cases[] = {
        {2, 2000, 29}, {2, 2024, 29}, {2, 1900, 28},  {2, 2023, 28},
        {4, 2024, 30}, {1, 2024, 31}, {12, 1999, 31}, {11, 3000, 30},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImGui::NumDaysInMonth(c.month, c.year), c.days) << c.month << "/" << c.year;
    EXPECT_THROW(ImGui::NumDaysInMonth(13, 2024), std::out_of_range);
    EXPECT_THROW(ImGui::NumDaysInMonth(0, 2024), std::out_of_range);
}

TEST(DatePicker, GridStartsOnTheWeekdayOfTheFirst) {
    struct Case {
        const char* name;
        int month, year;  // month 0..11
        int first_column, rows;
    };
    // Column 0 is Monday, and the rows cover the leading blanks plus the days: March 2025 has 5 +
    // 31 = 36 cells, hence 6 rows, while February 2021 has 0 + 28, exactly 4.
    const Case cases[] = {
        {"March 2025 starts on a Saturday", 2, 2025, 5, 6},
        {"February 2021 fills four rows", 1, 2021, 0, 4},
        {"January 2024 starts on a Monday", 0, 2024, 0, 5},
        {"December 2024 starts on a Sunday", 11, 2024, 6, 6},
        {"February 2000 (leap, Zeller's previous year)", 1, 2000, 1, 5},
        {"January 1900", 0, 1900, 0, 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ImGui::DatePickerMonthGrid grid = ImGui::DatePickerGridOf(c.month, c.year);
        EXPECT_EQ(grid.first_column, c.first_column);
        EXPECT_EQ(grid.rows, c.rows);
    }
}

TEST(DatePicker, MonthStepsClampTheDayAndResetTheTime) {
    struct Case {
        const char* name;
        tm start;
        int steps;
        int day, month, year;
    };
    const Case cases[] = {
        {"31 March back to 28 February", Date(31, 2, 2023), -1, 28, 1, 2023},
        {"31 March back to 29 February in a leap year", Date(31, 2, 2024), -1, 29, 1, 2024},
        {"January back to December of the year before", Date(15, 0, 2024), -1, 15, 11, 2023},
        {"December on to January of the next year", Date(31, 11, 2024), +1, 31, 0, 2025},
        {"31 January on to 28 February", Date(31, 0, 2023), +1, 28, 1, 2023},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tm date = c.start;
        ImGui::DatePickerStepMonth(date, c.steps);
        EXPECT_EQ(date.tm_mday, c.day);
        EXPECT_EQ(date.tm_mon, c.month);
        EXPECT_EQ(date.tm_year + 1900, c.year);
        EXPECT_EQ(date.tm_hour, 0);
        EXPECT_EQ(date.tm_min, 0);
        EXPECT_EQ(date.tm_sec, 0);
        EXPECT_EQ(date.tm_wday, 0);
        EXPECT_EQ(date.tm_yday, 0);
        // Date leaves this at 0, so -1 shows that the step set it; mktime then works out daylight
        // saving itself.
        EXPECT_EQ(date.tm_isdst, -1);
    }
}

TEST(DatePicker, PreviewFollowsTheLanguage) {
    tm date{};
    date.tm_year = 2026 - 1900;
    date.tm_mon = 11;
    date.tm_mday = 17;
    EXPECT_EQ(ImGui::DatePickerPreview(date), "17 December 2026");
    // Holds from here to the end of the test, so the English preview has to be checked before it.
    tw::test::LanguageScope chinese(kLangChinese);
    EXPECT_EQ(ImGui::DatePickerPreview(date), "2026年12月17日");
    EXPECT_STREQ(tr(ImGui::MONTHS[11]), "十二月");
    EXPECT_STREQ(tr(ImGui::DAYS[0]), "一");
}

TEST(DatePicker, NamesAreEnglishAndMondayFirst) {
    EXPECT_STREQ(ImGui::MONTHS[0], "January");
    EXPECT_STREQ(ImGui::MONTHS[11], "December");
    EXPECT_STREQ(ImGui::DAYS[0], "Mo");
    EXPECT_STREQ(ImGui::DAYS[6], "Su");
}

}  // namespace
