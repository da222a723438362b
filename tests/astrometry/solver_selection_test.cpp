// Which registered calibration solver the manual page and the automatic
// recalibration bind.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "astrometry/diduvu_solver_selection.h"

namespace {

// Runs the two selection functions over tables of registered types and compares the chosen type
// and the message with what each row expects. Each entry carries its own registration name, so the
// chosen entry alone tells which type won. The manual choice falls through a chain of candidates,
// while automatic recalibration refuses to substitute another solver.
DidUvuSolverRegistry RegistryOf(const std::vector<std::string>& types) {
    DidUvuSolverRegistry registry;
    for (const std::string& type : types) {
        DidUvuSolverRegistry::Entry entry;
        entry.type = type;
        registry.Register(type, entry);
    }
    return registry;
}

// A selection without an entry becomes "(none)", so the tables can expect it like a type name.
std::string Chosen(const DidUvuSolverSelection& selection) {
    return selection.entry ? selection.entry->type : "(none)";
}

TEST(SolverSelection, ManualChoiceFollowsEnvironmentThenConfigThenDefaultThenFirst) {
    const std::string env_missing =
        "Requested calibration solver backend 'X' from environment not found";
    const std::string config_missing =
        "Requested calibration solver backend 'Y' from config not found";
    struct Case {
        std::vector<std::string> registered;
        std::string configured;
        const char* env;
        std::string chosen;
        std::string message;
    };
    // With X and Y both missing, DEFAULT is bound and both messages are joined, environment first.
    // Without DEFAULT the first type is Alpha, although beta was registered before it, so
    // registration order does not decide.
    const Case cases[] = {
        {{"X", "Y", "DEFAULT"}, "Y", "X", "X", ""},
        {{"Y", "DEFAULT"}, "Y", "X", "Y", env_missing},
        {{"DEFAULT", "Z"}, "Y", "X", "DEFAULT", env_missing + "; " + config_missing},
        {{"beta", "Alpha"}, "Y", nullptr, "Alpha", config_missing},
        {{"beta", "Alpha"}, "", "", "Alpha", ""},
        {{"Y", "DEFAULT"}, "Y", "", "Y", ""},
        {{}, "", nullptr, "(none)", ""},
        {{}, "Y", "X", "(none)", env_missing + "; " + config_missing},
    };
    for (const Case& c : cases) {
        const DidUvuSolverRegistry registry = RegistryOf(c.registered);
        const DidUvuSolverSelection selection =
            SelectDidUvuSolverEntry(registry, c.configured, c.env);
        EXPECT_EQ(Chosen(selection), c.chosen) << c.configured;
        EXPECT_EQ(selection.message, c.message) << c.configured;
        if (selection.entry) {
            // The selection points at the registry's own entry, so the registry must outlive it.
            EXPECT_EQ(selection.entry, registry.Get(c.chosen));
        }
    }
}

TEST(SolverSelection, RecalibrationTakesOnlyTheConfiguredTypeOrDefault) {
    struct Case {
        std::vector<std::string> registered;
        std::string configured;
        std::string chosen;
        std::string message;
    };
    // DEFAULT does not replace a configured Y that is missing, and Alpha is not taken merely for
    // being first.
    const Case cases[] = {
        {{"Y", "DEFAULT"}, "Y", "Y", ""},
        {{"DEFAULT"},
         "Y",
         "(none)",
         "Configured automatic recalibration solver backend 'Y' not found"},
        {{"DEFAULT", "Alpha"}, "", "DEFAULT", ""},
        {{"Alpha", "beta"},
         "",
         "(none)",
         "Automatic recalibration DEFAULT solver backend not found"},
    };
    for (const Case& c : cases) {
        const DidUvuSolverRegistry registry = RegistryOf(c.registered);
        const DidUvuSolverSelection selection =
            SelectAutomaticRecalibrationSolverEntry(registry, c.configured);
        EXPECT_EQ(Chosen(selection), c.chosen) << c.configured;
        EXPECT_EQ(selection.message, c.message) << c.configured;
    }
}

}  // namespace
