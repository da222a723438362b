// The catalogue star record shared by the catalogue, the plate solvers, the
// calibration workflow and the reports. Angles are radians, J2000.
#pragma once

#include <cstdint>
#include <string>

// One catalogue star, the record every list of catalogue stars in the program is made of.
// A record made without values is a star that does not come from the catalogue and whose
// brightness and colour are unknown; makers of such stars give it a negative `id` and set only
// what they know. Positions are mean J2000 and are used unchanged at every date.
struct CatalogStar {
    // HR number for a catalogue star; negative (-1, -2, ...) for a star the program made.
    std::int32_t id = -1;
    // Display name, shown as stored with its inner blanks; several stars may share one.
    std::string name;
    double ra_rad = 0.0;
    double dec_rad = 0.0;
    // V magnitude; 99.0 when absent, and any value of 90 or more counts as absent.
    float mag = 99.0f;
    // B-V colour index; 99.0 when absent. Carried as is, never compared.
    float bv = 99.0f;
    // 0xRRGGBB; catalogue stars have a zero top byte, the default is all ones.
    std::uint32_t color = 0xFFFFFFFFu;
};
