#include "catalog_fov.h"

#include "diduvu_astrometry.h"

std::vector<CatalogStar> FilterCatalogByFov(CatalogView view, double ra, double dec, double radius,
                                            float maxMag) {
    std::vector<CatalogStar> result;
    result.reserve(view.count);
    for (std::size_t i = 0; i < view.count; ++i) {
        const CatalogStar& star = view.data[i];
        // The cheap magnitude test first: only stars bright enough cost a separation.
        if (star.mag > maxMag) continue;
        if (AngularSep(star.ra_rad, star.dec_rad, ra, dec) <= radius) result.push_back(star);
    }
    return result;
}
