// Glyphs of the icon font (merged into the text font at start-up) that the
// pages use, as UTF-8 texts. A button shows one alone or followed by a blank
// and a translated word.
#pragma once

inline constexpr const char kIconStar[] = "\uF005";         // Latest
inline constexpr const char kIconStarOutline[] = "\uF006";  // Calibration
inline constexpr const char kIconCheck[] = "\uF00C";        // save buttons
inline constexpr const char kIconSearchPlus[] = "\uF00E";
inline constexpr const char kIconGear[] = "\uF013";
inline constexpr const char kIconTrash[] = "\uF014";
inline constexpr const char kIconHome[] = "\uF015";    // About
inline constexpr const char kIconRepeat[] = "\uF01E";  // restart a camera
inline constexpr const char kIconCamera[] = "\uF030";  // Live
inline constexpr const char kIconPlay[] = "\uF04B";
inline constexpr const char kIconPause[] = "\uF04C";
inline constexpr const char kIconPlusCircle[] = "\uF055";
inline constexpr const char kIconArrowRight[] = "\uF061";
inline constexpr const char kIconWarning[] = "\uF071";     // a database error in the bar
inline constexpr const char kIconFolderOpen[] = "\uF07C";  // File Detect
inline constexpr const char kIconGears[] = "\uF085";       // Settings
inline constexpr const char kIconHistory[] = "\uF1DA";     // History
inline constexpr const char kIconAreaChart[] = "\uF200";   // Stats

// The icon font's glyph range as the font loader takes it.
inline constexpr unsigned int kIconFirstCodePoint = 0xF004;
inline constexpr unsigned int kIconLastCodePoint = 0xF329;
