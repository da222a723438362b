/*
 * Runs the decisions taken at start-up through tables of cases, without loading a plug-in: which
 * solver recalibration may use, which video exporter serves all cameras, and which recalibration
 * states deserve a warning. Small helpers build registries and camera entries in memory, and each
 * test hands them to the function under test and compares the whole outcome, including the reason
 * or warnings that go with a choice. The cases share no state, so rows can be added or reordered
 * freely.
 */
#include "app/startup_selection.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

// Registries filled by hand: the selection reads only the type names and,
// for solvers, the size, version and fixed-scale slot of the table.
int32_t FakeFit(SfsolvePluginCtx*, const SfsolveStarObs*, int32_t, const SfsolveCatalogStar*,
                int32_t, const SfsolveMatch*, double, double, int32_t, const SfsolveProjection*,
                SfsolveSolution*) {
    // The result is of no interest: the tests use this function's address to fill the slot and
    // never call it.
    return 0;
}

// Builds a table that passes on size and version, so fixed_scale alone decides whether the solver
// is capable. Two cases below then spoil the version or the size of a capable one.
DidUvuSolverRegistry::Entry Solver(const std::string& type, bool fixed_scale) {
    DidUvuSolverRegistry::Entry entry;
    entry.type = type;
    entry.api.struct_size = sizeof(SfsolvePluginApiV1);
    entry.api.api_minor = 2;
    if (fixed_scale) entry.api.solve_pointing_fixed_scale = FakeFit;
    return entry;
}

DidUvuSolverRegistry Solvers(std::vector<DidUvuSolverRegistry::Entry> entries) {
    DidUvuSolverRegistry registry;
    for (auto& entry : entries) registry.Register(entry.type, entry);
    return registry;
}

TEST(RecalibrationPlan, ChoosesTheConfiguredOrDefaultSolverAndSaysWhyNot) {
    struct Case {
        const char* name;
        DidUvuSolverRegistry registry;
        std::string configured;
        const char* chosen;  // null: no entry
        const char* reason;
        const char* message_part;
    };
    // The slot is filled in both of these registries, but it must not count: an older minor
    // version does not promise it, and a struct_size of 88 says that the plug-in's table ends
    // before it.
    DidUvuSolverRegistry old_minor = Solvers({Solver("DEFAULT", true)});
    old_minor.entries.begin()->second.api.api_minor = 1;
    DidUvuSolverRegistry short_table = Solvers({Solver("DEFAULT", true)});
    short_table.entries.begin()->second.api.struct_size = 88;
    // An empty configured name asks for DEFAULT. A configured solver that is missing or incapable
    // is not replaced, even with a capable DEFAULT at hand, and OTHER does not step in for a
    // missing DEFAULT.
    const Case cases[] = {
        {"default capable", Solvers({Solver("DEFAULT", true)}), "", "DEFAULT", "", ""},
        {"configured capable", Solvers({Solver("DEFAULT", true), Solver("FAST", true)}), "FAST",
         "FAST", "", ""},
        {"configured lacks the fixed-scale fit", Solvers({Solver("FAST", false)}), "FAST", nullptr,
         kConfiguredSolverUnsupported, "'FAST' lacks fixed-scale pointing support"},
        {"default lacks the fixed-scale fit", Solvers({Solver("DEFAULT", false)}), "", nullptr,
         kDefaultSolverUnsupported, "'DEFAULT' lacks fixed-scale pointing support"},
        {"minor version 1", old_minor, "", nullptr, kDefaultSolverUnsupported, "lacks"},
        {"table shorter than the slot", short_table, "", nullptr, kDefaultSolverUnsupported,
         "lacks"},
        {"configured missing, no fallback", Solvers({Solver("DEFAULT", true)}), "GONE", nullptr,
         kConfiguredSolverMissing, "GONE"},
        {"no default", Solvers({Solver("OTHER", true)}), "", nullptr, kDefaultSolverMissing, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EventRecalibrationRuntimePlan plan =
            BuildEventRecalibrationRuntimePlan(c.registry, c.configured, "{\"k\":1}");
        if (c.chosen) {
            ASSERT_NE(plan.entry, nullptr);
            EXPECT_EQ(plan.entry->type, c.chosen);
        } else {
            EXPECT_EQ(plan.entry, nullptr);
        }
        EXPECT_EQ(plan.disabled_reason, c.reason);
        // find returns 0 for an empty text, so cases with an empty message_part accept any
        // message.
        EXPECT_NE(plan.message.find(c.message_part), std::string::npos) << plan.message;
        // The options are handed on unchanged, also when no solver was chosen.
        EXPECT_EQ(plan.options, "{\"k\":1}");
    }
}

VideoExporterRegistry Exporters(const std::vector<std::string>& types) {
    VideoExporterRegistry registry;
    for (const std::string& type : types) {
        VideoExporterRegistry::Entry entry;
        entry.type = type;
        registry.Register(type, entry);
    }
    return registry;
}

CamCfg Camera(int id, const std::string& name, const std::string& type,
              const std::string& options) {
    CamCfg camera;
    camera.id = id;
    camera.name = name;
    camera.video_exporter_type = type;
    camera.video_exporter_options = options;
    return camera;
}

TEST(VideoExporterChoice, OneExporterForAllCameras) {
    struct Case {
        const char* name;
        std::vector<std::string> registered;
        std::vector<CamCfg> cameras;
        const char* chosen;  // null: none
        const char* options;
        std::vector<std::string> warnings;
    };
    // In the two-type case camera 1 names no type, so LIBAV of camera 2 comes first, and OPENCV
    // and AAA together give one warning. Cameras 1 and 2 then offer different options for LIBAV,
    // and camera 2 wins because it names the exporter. BBB and AAA show that the first type goes
    // by name, not by order of registration.
    std::vector<Case> cases = {
        {"nothing registered", {}, {Camera(1, "a", "LIBAV", "{}")}, nullptr, "{}", {}},
        {"no cameras prefer OPENCV", {"AAA", "LIBAV", "OPENCV"}, {}, "OPENCV", "{}", {}},
        {"then LIBAV", {"AAA", "LIBAV"}, {}, "LIBAV", "{}", {}},
        {"then the first type", {"BBB", "AAA"}, {}, "AAA", "{}", {}},
        {"two types: the first wins with one warning",
         {"LIBAV", "OPENCV"},
         {Camera(1, "a", "", "{}"), Camera(2, "b", "LIBAV", "{\"crf\":20}"),
          Camera(3, "c", "OPENCV", "{}"), Camera(4, "d", "AAA", "{}")},
         "LIBAV",
         "{\"crf\":20}",
         {"Multiple video_exporter_type values configured; using 'LIBAV'",
          "Multiple option payloads configured for global video exporter 'LIBAV'; using camera "
          "'b' (id=2)"}},
        {"requested type missing",
         {"LIBAV"},
         {Camera(1, "a", "GONE", "{}")},
         "LIBAV",
         "{}",
         {"Requested video exporter 'GONE' is not loaded"}},
        {"a camera without a type gives the options",
         {"LIBAV"},
         {Camera(1, "a", "", "{\"q\":1}"), Camera(2, "b", "", "{\"q\":1}")},
         "LIBAV",
         "{\"q\":1}",
         {}},
        {"only cameras of another type: default options",
         {"LIBAV"},
         {Camera(1, "a", "GONE", "{\"q\":1}")},
         "LIBAV",
         "{}",
         {"Requested video exporter 'GONE' is not loaded"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Held in a variable for the whole round, so that an entry pointing into the registry
        // stays valid during the checks.
        const VideoExporterRegistry registry = Exporters(c.registered);
        const VideoExporterChoice choice = SelectVideoExporter(registry, c.cameras);
        if (c.chosen) {
            ASSERT_NE(choice.entry, nullptr);
            EXPECT_EQ(choice.entry->type, c.chosen);
        } else {
            EXPECT_EQ(choice.entry, nullptr);
        }
        EXPECT_EQ(choice.options, c.options);
        // Compares number, order and wording, so an extra warning fails the case as much as a
        // missing one.
        EXPECT_EQ(choice.warnings, c.warnings);
    }
}

TEST(RecalibrationStartup, OnlyCamerasThatStayOffGetAWarning) {
    struct Case {
        const char* name;
        const char* state;
        const char* reason;
        bool capable;
        std::optional<std::string> warning;
    };
    // Disabled always warns, with service_disabled standing in for an empty reason. Idle warns for
    // unsupported_solver alone, and then just when the solver counts as capable; night_closed is
    // part of normal work.
    const Case cases[] = {
        {"disabled with its reason", "Disabled", "no_base_calibration", true,
         "no_base_calibration"},
        {"disabled without one", "Disabled", "", true, "service_disabled"},
        {"collecting", "Collecting", "", true, std::nullopt},
        {"idle after a night", "Idle", "night_closed", true, std::nullopt},
        {"an unsupported solver reported by a capable one", "Idle", "unsupported_solver", true,
         "unsupported_solver"},
        {"an unsupported solver of an incapable one", "Idle", "unsupported_solver", false,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // std::nullopt means no warning at all, and a warning with an empty text would not compare
        // equal to it.
        EXPECT_EQ(RecalibrationStartupReason(c.state, c.reason, c.capable), c.warning);
    }
}

}  // namespace
