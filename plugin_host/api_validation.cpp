/*
 * Decides whether a plug-in's function table can be used and, if not, names one problem as text.
 * Each ValidateApiV1 overload pairs its category's required slots with their HasSlot results and
 * passes them to the shared Validate template. Validate tests the header size, then four slots
 * common to the categories, then the category's own list. The first failure in that order is the
 * one reported, so a table with several gaps shows them one at a time. Nothing is stored between
 * calls, and no function of the table is called here.
 */
#include "api_validation.h"

#include <initializer_list>

#include "table_slots.h"

namespace {

// The name goes into the error text as written, so it should match the slot's field name. The
// presence flag is worked out by the caller, which keeps FirstMissing free of the table type.
struct RequiredSlot {
    const char* name;
    bool present;
};

// List order decides which gap is reported: with "open" present and both "close" and "start"
// absent, the result names only "close". An empty list or a complete one gives the empty text,
// which callers read as success.
std::string FirstMissing(std::initializer_list<RequiredSlot> slots) {
    for (const RequiredSlot& slot : slots) {
        if (!slot.present) return std::string("missing required function: ") + slot.name;
    }
    return {};
}

// The problems every table can have, then the category's required slots.
template <typename Table>
std::string Validate(const Table& table, std::initializer_list<RequiredSlot> category_slots) {
    // This comes before the slot results are looked at, so a bad header is reported as such and
    // not as a missing function. The category's HasSlot calls have already run by then, because
    // the caller builds that list as an argument. HasSlot must therefore cope with a table of any
    // struct_size.
    if (table.struct_size < 8) return "invalid header struct_size";
    std::string problem =
        FirstMissing({{"set_log", HasSlot(table, &Table::set_log)},
                      {"create", HasSlot(table, &Table::create)},
                      {"destroy", HasSlot(table, &Table::destroy)},
                      {"get_last_error", HasSlot(table, &Table::get_last_error)}});
    // Common slots win over category ones: a camera table without "create" and without "open" is
    // reported for "create".
    return problem.empty() ? FirstMissing(category_slots) : problem;
}

}  // namespace

// The camera table is the one category with a conditional slot, so the shared result is kept and
// extended instead of being returned at once.
std::string ValidateApiV1(const CamPluginApiV1& t) {
    using T = CamPluginApiV1;
    std::string problem = Validate(t, {{"open", HasSlot(t, &T::open)},
                                       {"close", HasSlot(t, &T::close)},
                                       {"start", HasSlot(t, &T::start)},
                                       {"stop", HasSlot(t, &T::stop)}});
    // The list functions are optional. One of the three is enough to make free_string mandatory,
    // and a table with none of them passes without it.
    const bool lists = HasSlot(t, &T::list_devices) || HasSlot(t, &T::list_formats) ||
                       HasSlot(t, &T::list_controls);
    // The test for an empty problem keeps an earlier finding from being overwritten, so
    // free_string is reported only when the unconditional slots are present.
    if (problem.empty() && lists && !HasSlot(t, &T::free_string)) {
        problem = "missing required function: free_string (required by list_*)";
    }
    return problem;
}

// A slot used by the host without a check of its own belongs in this list; a slot left out of it
// can be absent without any report from here.
std::string ValidateApiV1(const ClsPluginApiV1& t) {
    using T = ClsPluginApiV1;
    return Validate(
        t, {{"load_model", HasSlot(t, &T::load_model)}, {"detect", HasSlot(t, &T::detect)}});
}

std::string ValidateApiV1(const DetPluginApiV1& t) {
    using T = DetPluginApiV1;
    return Validate(t, {{"configure", HasSlot(t, &T::configure)},
                        {"set_option", HasSlot(t, &T::set_option)},
                        {"next_frame", HasSlot(t, &T::next_frame)},
                        {"finish", HasSlot(t, &T::finish)},
                        {"clear", HasSlot(t, &T::clear)}});
}

// These five slots cover a whole event, from configuration through begin, write and end to abort,
// so a table that lacks even the abort path is refused up front.
std::string ValidateApiV1(const VexpPluginApiV1& t) {
    using T = VexpPluginApiV1;
    return Validate(t, {{"configure", HasSlot(t, &T::configure)},
                        {"begin_event", HasSlot(t, &T::begin_event)},
                        {"write_frame", HasSlot(t, &T::write_frame)},
                        {"end_event", HasSlot(t, &T::end_event)},
                        {"abort_event", HasSlot(t, &T::abort_event)}});
}

// The size and rate getters are required along with the reading functions, so a reader that can
// deliver frames but not describe them is refused.
std::string ValidateApiV1(const VReaderPluginApiV1& t) {
    using T = VReaderPluginApiV1;
    return Validate(t, {{"open", HasSlot(t, &T::open)},
                        {"close", HasSlot(t, &T::close)},
                        {"read_frame", HasSlot(t, &T::read_frame)},
                        {"width", HasSlot(t, &T::width)},
                        {"height", HasSlot(t, &T::height)},
                        {"fps", HasSlot(t, &T::fps)}});
}

// The four computing slots are required together; a solver that offers only some of them is
// refused as a whole.
std::string ValidateApiV1(const SfsolvePluginApiV1& t) {
    using T = SfsolvePluginApiV1;
    return Validate(t, {{"configure", HasSlot(t, &T::configure)},
                        {"solve_pointing", HasSlot(t, &T::solve_pointing)},
                        {"solve_distortion", HasSlot(t, &T::solve_distortion)},
                        {"compute_residuals", HasSlot(t, &T::compute_residuals)},
                        {"solve_photometry", HasSlot(t, &T::solve_photometry)}});
}
