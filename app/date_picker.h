// A calendar widget in the Dear ImGui namespace that edits the date part of
// a C tm record: a combo whose preview shows "day Month year" and whose popup
// holds a month list, a year field, previous / today / next buttons and a
// Monday-first day grid. The record passed in is the whole state. Month and
// day names are written in English and shown through tr; the preview is
// written the language's way ("17 December 2026", "2026年12月17日").
//
// Threading: GUI thread, inside a frame. The plain calendar functions below
// the widget touch no GUI state and may be called anywhere.
// Conventions: tm_mon 0..11 (the caller's record must hold such a month),
// tm_year counts from 1900; the widget keeps years within 1900..3000. A date
// the widget sets has the time 00:00:00, weekday and day of year 0, the
// daylight-saving flag -1 and no time zone; only the middle (today) button
// sets the current UTC time with its time of day.
#pragma once

#include <imgui.h>

#include <array>
#include <ctime>
#include <string>

namespace ImGui {

extern const std::array<const char*, 12> MONTHS;  // by tm_mon, English
extern const std::array<const char*, 7> DAYS;     // column headings, Monday first, English

// The combo's preview of the date in the interface language: "%d %s %d"
// (day, month name, year) in English; in Chinese the year comes first, from
// the translation of "%d-%d-%d" (year, month number, day).
std::string DatePickerPreview(const tm& date);

// A label beginning with "##" shows nothing and the rest is the id text;
// otherwise the label is shown in front of the combo and is the id text.
// clampToBorder: the combo takes the available width. itemSpacing (shown
// label only): when not 0 the combo starts that many pixels from the line's
// start. True in the frame in which the user changed the date.
bool DatePicker(const char* label, tm& date, bool clampToBorder = false, float itemSpacing = 0);
// The same with an alternative font for the month list and the headings
// (null: the current font).
bool DatePickerEx(const char* label, tm& date, ImFont* altFont, bool clampToBorder = false,
                  float itemSpacing = 0);

// Days of month 1..12 of the year (Gregorian leap years); throws
// std::out_of_range for another month.
int NumDaysInMonth(int month, int year);

// The grid of month 0..11 of a year: the column of the 1st (Monday 0, by
// Zeller's congruence) and the number of week rows.
struct DatePickerMonthGrid {
    int first_column;
    int rows;
};
DatePickerMonthGrid DatePickerGridOf(int month, int year);

// The date `steps` months away (-1 or +1), its day clamped to that month's
// length, with the time and the other fields reset as the widget does.
void DatePickerStepMonth(tm& date, int steps);

}  // namespace ImGui
