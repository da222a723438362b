/*
 * Draws a calendar combo that edits a caller's tm in place, on top of plain date arithmetic.
 * DatePickerEx does the widget work and DatePicker forwards to it without an alternative font. In
 * an open popup the month list, year field and arrows write to the record first; month and year
 * are then read back, so the day grid drawn below already shows the new month in the same frame.
 * SetDate writes the result for arrow steps and day clicks, and NumDaysInMonth serves both the
 * grid and the clamping of days.
 */
#include "date_picker.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

#include "ui/common/translations.h"

namespace ImGui {

const std::array<const char*, 12> MONTHS = {"January",   "February", "March",    "April",
                                            "May",       "June",     "July",     "August",
                                            "September", "October",  "November", "December"};
const std::array<const char*, 7> DAYS = {"Mo", "Tu", "We", "Th", "Fr", "Sa", "Su"};

namespace {

constexpr int kFirstYear = 1900;
constexpr int kLastYear = 3000;
constexpr int kTmYearBase = 1900;

// Sets the record to a day at 00:00:00 and clears what the widget does not
// compute.
void SetDate(tm& date, int day, int month, int year) {
    date.tm_mday = day;
    date.tm_mon = month;
    date.tm_year = year - kTmYearBase;
    date.tm_hour = 0;
    date.tm_min = 0;
    date.tm_sec = 0;
    date.tm_wday = 0;
    date.tm_yday = 0;
    // A negative flag makes mktime work out for itself whether daylight saving applies to the
    // date.
    date.tm_isdst = -1;
    date.tm_gmtoff = 0;
    date.tm_zone = nullptr;
}

bool TransparentArrow(const std::string& id, ImGuiDir direction, float size, bool disabled) {
    PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
    PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
    // A disabled arrow is still drawn, greyed, but never reports a click, so callers need no
    // second check before stepping. The two colours pushed above must be popped in the same number
    // below.
    BeginDisabled(disabled);
    const bool clicked = ArrowButtonEx(id.c_str(), direction, ImVec2(size, size));
    EndDisabled();
    PopStyleColor(2);
    return clicked;
}

}  // namespace

int NumDaysInMonth(int month, int year) {
    // February is absent because its length depends on the year and is settled before the lookup.
    // By the leap rule 1900 gives 28, while 2000 and 2024 give 29. Months such as 0 or 13 reach
    // at(), which throws.
    static const std::map<int, int> monthDayMap = {{1, 31},  {3, 31},  {4, 30}, {5, 31},
                                                   {6, 30},  {7, 31},  {8, 31}, {9, 30},
                                                   {10, 31}, {11, 30}, {12, 31}};
    if (month == 2) {
        const bool leap = year % 400 == 0 || (year % 4 == 0 && year % 100 != 0);
        return leap ? 29 : 28;
    }
    return monthDayMap.at(month);
}

DatePickerMonthGrid DatePickerGridOf(int month, int year) {
    // Zeller counts January and February as months 13 and 14 of the year
    // before; its result is 0 for Saturday.
    int m = month + 1;
    int y = year;
    if (m < 3) {
        m += 12;
        y -= 1;
    }
    const int k = y % 100;
    const int j = y / 100;
    // For December 2026 m is 12, k is 26 and j is 20, so the sum is 1 + 33 + 26 + 6 + 5 + 100 =
    // 171 and h is 3, a Tuesday. The integer divisions must stay separate, because each one
    // truncates.
    const int h = (1 + 13 * (m + 1) / 5 + k + k / 4 + j / 4 + 5 * j) % 7;
    // Turns Saturday = 0 into Monday = 0: Monday has h = 2 and gives 0, Tuesday has 3 and gives 1,
    // Saturday has 0 and gives 5.
    const int first_column = (h + 5) % 7;
    const int days = NumDaysInMonth(month + 1, year);
    // Adding 6 rounds the division up to whole weeks. December 2026 gives (31 + 1 + 6) / 7 = 5
    // rows; a 28-day February that starts on Monday gives 4.
    return {first_column, (days + first_column + 6) / 7};
}

void DatePickerStepMonth(tm& date, int steps) {
    int month = date.tm_mon + steps;
    int year = date.tm_year + kTmYearBase;
    // Carries the month into the neighbouring year: January minus one is -1, which becomes 11 of
    // the year before. The loops also cope with steps of more than a year.
    while (month < 0) {
        month += 12;
        --year;
    }
    while (month > 11) {
        month -= 12;
        ++year;
    }
    // The length is that of the target month, so stepping back from 31 March 2026 gives 28
    // February. The original day is not remembered; stepping forward again gives 28 March.
    SetDate(date, std::min(date.tm_mday, NumDaysInMonth(month + 1, year)), month, year);
}

std::string DatePickerPreview(const tm& date) {
    char preview[64];
    const int year = date.tm_year + kTmYearBase;
    // The two formats take their arguments in different orders, so a translation of "%d-%d-%d"
    // must keep three integers in the order year, month, day. MONTHS.at throws if tm_mon is
    // outside 0..11.
    if (g_currentLang == kLangChinese)
        std::snprintf(preview, sizeof(preview), tr("%d-%d-%d"), year, date.tm_mon + 1,
                      date.tm_mday);
    else
        std::snprintf(preview, sizeof(preview), "%d %s %d", date.tm_mday, MONTHS.at(date.tm_mon),
                      year);
    return preview;
}

bool DatePicker(const char* label, tm& date, bool clampToBorder, float itemSpacing) {
    return DatePickerEx(label, date, nullptr, clampToBorder, itemSpacing);
}

bool DatePickerEx(const char* label, tm& date, ImFont* altFont, bool clampToBorder,
                  float itemSpacing) {
    if (GetCurrentWindow()->SkipItems) return false;

    // For an empty label the first test fails on the terminator, so the character after it is not
    // read.
    const bool hidden_label = label[0] == '#' && label[1] == '#';
    const std::string id = hidden_label ? std::string(label + 2) : std::string(label);
    if (!hidden_label) {
        Text("%s", label);
        if (itemSpacing != 0)
            SameLine(itemSpacing);
        else
            SameLine();
    }
    if (clampToBorder) SetNextItemWidth(GetContentRegionAvail().x);

    const ImGuiStyle& style = GetStyle();
    const float f = GetFontSize();
    // Sized for the combo's popup, the next window to open: seven columns of 2 * f, as set up in
    // the table below, cell padding on both sides of each, and the window's own padding.
    SetNextWindowSize(ImVec2(2 * style.WindowPadding.x + 2 * f * 7 + 14 * style.CellPadding.x + 2,
                             13 * GetTextLineHeightWithSpacing()));
    const std::string preview = DatePickerPreview(date);
    if (!BeginCombo(("##" + id).c_str(), preview.c_str(), ImGuiComboFlags_HeightLargest))
        return false;

    bool changed = false;
    int month = date.tm_mon;
    int year = date.tm_year + kTmYearBase;

    SetNextItemWidth(GetContentRegionAvail().x * 0.5f);
    if (altFont) PushFont(altFont);
    if (BeginCombo(("##CmbMonth_" + id).c_str(), tr(MONTHS.at(month)))) {
        for (int i = 0; i < 12; ++i) {
            const bool selected = i == month;
            if (Selectable(tr(MONTHS[i]), selected)) {
                month = i;
                date.tm_mon = month;
                changed = true;
            }
            if (selected) SetItemDefaultFocus();
        }
        EndCombo();
    }
    if (altFont) PopFont();

    SameLine();
    SetNextItemWidth(GetContentRegionAvail().x);
    // Typed values and the step buttons both arrive here, so the clamp covers both: 1850 becomes
    // 1900 and 9999 becomes 3000.
    if (InputInt(("##IntYear_" + id).c_str(), &year, 1, 100)) {
        year = std::clamp(year, kFirstYear, kLastYear);
        date.tm_year = year - kTmYearBase;
        changed = true;
    }

    const float h = GetFrameHeight();
    const float s = style.ItemSpacing.x;
    // Centres the row of two arrows of width h and a middle button of h - 5. With 200 pixels
    // available, h = 25 and s = 8, the row takes 86 and starts 57 pixels in. A change to a
    // button's size must be repeated in this sum.
    SetCursorPosX(GetCursorPosX() + (GetContentRegionAvail().x - (h + s + (h - 5) + s + h)) / 2);
    PushStyleVar(ImGuiStyleVar_FrameRounding, 20.0f);
    // Stops the arrow from leaving the year range, as DatePickerStepMonth has no limit of its own.
    const bool at_first = date.tm_mon == 0 && date.tm_year + kTmYearBase <= kFirstYear;
    if (TransparentArrow("##ArrowLeft_" + id, ImGuiDir_Left, h, at_first)) {
        DatePickerStepMonth(date, -1);
        changed = true;
    }
    SameLine();
    // The middle button is 5 pixels smaller than the arrows, so it moves down 2 to sit near their
    // centre line.
    SetCursorPosY(GetCursorPosY() + 2);
    PushStyleColor(ImGuiCol_Button, style.Colors[ImGuiCol_Text]);
    if (Button(("##ArrowMid_" + id).c_str(), ImVec2(h - 5, h - 5))) {
        const std::time_t now = std::time(nullptr);
        gmtime_r(&now, &date);
        CloseCurrentPopup();
        changed = true;
    }
    PopStyleColor();
    SameLine();
    const bool at_last = date.tm_mon == 11 && date.tm_year + kTmYearBase >= kLastYear;
    if (TransparentArrow("##ArrowRight_" + id, ImGuiDir_Right, h, at_last)) {
        DatePickerStepMonth(date, +1);
        changed = true;
    }
    PopStyleVar();

    // The grid shows the month and year being looked at, which the arrows may
    // just have moved.
    month = date.tm_mon;
    year = date.tm_year + kTmYearBase;
    constexpr ImGuiTableFlags kTableFlags =
        ImGuiTableFlags_BordersOuterH | ImGuiTableFlags_BordersOuterV |
        ImGuiTableFlags_SizingFixedFit | ImGuiTableFlags_NoHostExtendX;
    if (BeginTable(("##Table_" + id).c_str(), 7, kTableFlags)) {
        for (const char* day : DAYS)
            TableSetupColumn(tr(day),
                             ImGuiTableColumnFlags_WidthFixed | ImGuiTableColumnFlags_NoHeaderWidth,
                             2 * f);
        if (altFont) PushFont(altFont);
        const ImVec4 header = style.Colors[ImGuiCol_TableHeaderBg];
        // Gives the headings the same colour when hovered or pressed, so that they do not look
        // clickable.
        PushStyleColor(ImGuiCol_HeaderHovered, header);
        PushStyleColor(ImGuiCol_HeaderActive, header);
        TableHeadersRow();
        PopStyleColor(2);
        if (altFont) PopFont();

        const DatePickerMonthGrid grid = DatePickerGridOf(month, year);
        const int days = NumDaysInMonth(month + 1, year);
        TableNextRow();
        TableNextColumn();
        for (int cell = 0; cell < grid.rows * 7; ++cell) {
            // Cells before the 1st get a day of 0 or less and stay empty. With first_column 1,
            // cell 0 is day 0 and cell 1 is day 1.
            const int day = cell - grid.first_column + 1;
            if (day >= 1 && day <= days) {
                PushID(day);
                PushStyleVar(ImGuiStyleVar_FrameRounding, 20.0f);
                const bool current = day == date.tm_mday;
                if (!current) {
                    PushStyleColor(ImGuiCol_Button, ImVec4(0, 0, 0, 0));
                    PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
                }
                char text[12];
                std::snprintf(text, sizeof(text), "%d", day);
                if (Button(text,
                           ImVec2(GetContentRegionAvail().x, GetTextLineHeightWithSpacing() + 5))) {
                    SetDate(date, day, month, year);
                    CloseCurrentPopup();
                    changed = true;
                }
                if (!current) PopStyleColor(2);
                PopStyleVar();
                PopID();
            }
            // Leaves before moving on, so that a month ending on a Sunday does not open an empty
            // extra row.
            if (day == days) break;
            TableNextColumn();
        }
        EndTable();
    }
    EndCombo();
    return changed;
}

}  // namespace ImGui
