/*
 * Hands out the constant star table and keeps no state of its own. The view points straight at the
 * table, the loaders copy through that view and turn an exception into a false result, and the
 * search walks a given view from the front, copying matches.
 */
#include "diduvu_catalog.h"

#include <cctype>
#include <exception>

#include "bsc5_catalog_data.h"

namespace {

std::string Lowered(std::string text) {
    // The cast matters: std::tolower is undefined for a negative char, which a non-ASCII byte may
    // be.
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

CatalogView GetBsc5Catalog() {
    return {kBsc5CatalogData, kBsc5CatalogSize};
}

bool LoadBsc5Catalog(std::vector<CatalogStar>& out, std::string* err) {
    try {
        const CatalogView all = GetBsc5Catalog();
        out.assign(all.data, all.data + all.count);
        return true;
    } catch (const std::exception& e) {
        if (err) *err = e.what();
        return false;
    }
}

bool LoadBsc5Catalog(const std::string& /*path*/, std::vector<CatalogStar>& out, std::string* err) {
    return LoadBsc5Catalog(out, err);
}

std::vector<CatalogStar> SearchCatalogByName(CatalogView view, const std::string& query,
                                             std::size_t maxResults) {
    std::vector<CatalogStar> result;
    if (maxResults == 0) return result;
    const std::string needle = Lowered(query);
    // Bounded by the view, so a huge maxResults reserves no more than view.count records.
    result.reserve(maxResults < view.count ? maxResults : view.count);
    for (std::size_t i = 0; i < view.count && result.size() < maxResults; ++i) {
        const CatalogStar& star = view.data[i];
        if (needle.empty() || Lowered(star.name).find(needle) != std::string::npos)
            result.push_back(star);
    }
    return result;
}
