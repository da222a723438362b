// The getter handshake, table checks and registration, driven with getters
// inside the test program.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "plugin_host/api_validation.h"
#include "plugin_host/plugin_manager.h"
#include "plugin_host/table_slots.h"
#include "tests/support/log_capture.h"

using tw::test::LogCapture;

namespace {

// Just its address is used, to make slots non-null. The slot types differ from it, so a slot
// filled this way must not be called.
void AnySlot() {}

// A table of `size` bytes whose every slot holds a non-null pointer.
template <typename Table>
Table FullTable(std::uint32_t size = sizeof(Table), std::uint32_t api_minor = 2) {
    Table table{};
    auto* bytes = reinterpret_cast<unsigned char*>(&table);
    void (*slot)() = AnySlot;
    // Starts behind the two 32-bit header fields and goes in steps of one pointer. memcpy writes
    // the address because the slots have different function types.
    for (std::size_t offset = 8; offset < sizeof(Table); offset += 8)
        std::memcpy(bytes + offset, &slot, 8);
    // This is the declared size and may differ from sizeof(Table). The slots behind it stay
    // filled, so a check that ignores the declared size would find them and pass wrongly.
    table.struct_size = size;
    table.api_minor = api_minor;
    return table;
}

// Nulls one slot by its byte offset, so one loop can serve tables whose fields have different
// names and types.
template <typename Table>
void ClearSlot(Table& table, std::size_t offset) {
    std::memset(reinterpret_cast<unsigned char*>(&table) + offset, 0, 8);
}

template <typename Table>
void ExpectEachRequiredSlotChecked(
    const std::vector<std::pair<const char*, std::size_t>>& category_slots) {
    // These four slots lead every table, so the callers list just what their category adds from
    // offset 40 on.
    std::vector<std::pair<const char*, std::size_t>> slots = {
        {"set_log", 8}, {"create", 16}, {"destroy", 24}, {"get_last_error", 32}};
    slots.insert(slots.end(), category_slots.begin(), category_slots.end());
    EXPECT_EQ(ValidateApiV1(FullTable<Table>()), "");
    // Each slot is tested alone in a fresh table, first null and then cut off. For create at 16
    // the cut table declares 23 bytes: set_log, which ends at 24 minus 8, fits, but create would
    // need 24. All later slots are missing as well, so naming create proves that the checks follow
    // the table order.
    for (const auto& [name, offset] : slots) {
        Table table = FullTable<Table>();
        ClearSlot(table, offset);
        EXPECT_EQ(ValidateApiV1(table), std::string("missing required function: ") + name);
        // A table that ends before the slot lacks it just the same.
        EXPECT_EQ(ValidateApiV1(FullTable<Table>(static_cast<std::uint32_t>(offset + 7))),
                  std::string("missing required function: ") + name);
    }
    // 7 bytes cannot hold the 8-byte header, and a zeroed table declares 0. Both are refused
    // before any slot is looked at.
    EXPECT_EQ(ValidateApiV1(FullTable<Table>(7)), "invalid header struct_size");
    EXPECT_EQ(ValidateApiV1(Table{}), "invalid header struct_size");
}

TEST(ValidateApiV1, ChecksTheRequiredSlotsOfEveryTableInOrder) {
    // The offsets are written as numbers, so a field that moves or a reordered check makes the
    // expected name differ from the reported one.
    ExpectEachRequiredSlotChecked<CamPluginApiV1>(
        {{"open", 40}, {"close", 48}, {"start", 56}, {"stop", 64}});
    ExpectEachRequiredSlotChecked<DetPluginApiV1>(
        {{"configure", 40}, {"set_option", 48}, {"next_frame", 56}, {"finish", 64}, {"clear", 72}});
    ExpectEachRequiredSlotChecked<ClsPluginApiV1>({{"load_model", 40}, {"detect", 48}});
    ExpectEachRequiredSlotChecked<VexpPluginApiV1>({{"configure", 40},
                                                    {"begin_event", 48},
                                                    {"write_frame", 56},
                                                    {"end_event", 64},
                                                    {"abort_event", 72}});
    ExpectEachRequiredSlotChecked<VReaderPluginApiV1>({{"open", 40},
                                                       {"close", 48},
                                                       {"read_frame", 56},
                                                       {"width", 64},
                                                       {"height", 72},
                                                       {"fps", 80}});
    ExpectEachRequiredSlotChecked<SfsolvePluginApiV1>({{"configure", 40},
                                                       {"solve_pointing", 48},
                                                       {"solve_distortion", 56},
                                                       {"compute_residuals", 64},
                                                       {"solve_photometry", 72}});
}

TEST(ValidateApiV1, NeverAsksForOptionalSlots) {
    CamPluginApiV1 camera = FullTable<CamPluginApiV1>();
    // free_string may be null here because the three listings are null too; the next test covers
    // the other combinations.
    camera.scan_file = nullptr;
    camera.list_devices = nullptr;
    camera.list_formats = nullptr;
    camera.list_controls = nullptr;
    camera.free_string = nullptr;
    camera.describe_options = nullptr;
    EXPECT_EQ(ValidateApiV1(camera), "");

    DetPluginApiV1 detector = FullTable<DetPluginApiV1>();
    detector.preferred_format = nullptr;
    EXPECT_EQ(ValidateApiV1(detector), "");

    // 88 bytes end right after describe_options, so solve_pointing_fixed_scale lies outside the
    // table and must not be asked for either.
    SfsolvePluginApiV1 solver = FullTable<SfsolvePluginApiV1>(88);
    solver.describe_options = nullptr;
    EXPECT_EQ(ValidateApiV1(solver), "");
}

TEST(ValidateApiV1, AnyCameraListingNeedsFreeString) {
    for (std::size_t listing :
         {offsetof(CamPluginApiV1, list_devices), offsetof(CamPluginApiV1, list_formats),
          offsetof(CamPluginApiV1, list_controls)}) {
        // Every round clears all three listings and then restores one, which shows that a single
        // listing is enough to make free_string required.
        CamPluginApiV1 camera = FullTable<CamPluginApiV1>();
        camera.list_devices = nullptr;
        camera.list_formats = nullptr;
        camera.list_controls = nullptr;
        camera.free_string = nullptr;
        void (*slot)() = AnySlot;
        std::memcpy(reinterpret_cast<unsigned char*>(&camera) + listing, &slot, 8);
        EXPECT_EQ(ValidateApiV1(camera),
                  "missing required function: free_string (required by list_*)")
            << listing;
    }
}

TEST(HasSlot, NeedsTheWholeSlotInsideTheDeclaredSize) {
    // describe_options ends at byte 88 and is covered. solve_pointing_fixed_scale takes bytes 88
    // to 95 and needs a size of 96, so at 95 it is one byte short although its pointer is set.
    SfsolvePluginApiV1 solver = FullTable<SfsolvePluginApiV1>(95);
    EXPECT_TRUE(HasSlot(solver, &SfsolvePluginApiV1::describe_options));
    EXPECT_FALSE(HasSlot(solver, &SfsolvePluginApiV1::solve_pointing_fixed_scale));
    solver.struct_size = 96;
    EXPECT_TRUE(HasSlot(solver, &SfsolvePluginApiV1::solve_pointing_fixed_scale));
    // The size alone is not enough: a covered slot that is null counts as absent too.
    solver.solve_pointing_fixed_scale = nullptr;
    EXPECT_FALSE(HasSlot(solver, &SfsolvePluginApiV1::solve_pointing_fixed_scale));
}

// What the in-process getters hand out; set by each test.
struct OfferedTable {
    // With a status other than 0 the getter returns at once and the other two fields are not used.
    std::int32_t status = 0;
    std::uint32_t struct_size = 0;
    std::uint32_t api_minor = 2;
};
// The getters are plain functions without a context argument, so their input and what they observe
// pass through these globals. The values survive from test to test, and a test that depends on one
// has to set it first.
OfferedTable g_offer;
PluginLogCallback g_installed_log = nullptr;
// Starts as a non-null marker, so that a null read later must have been passed in by the host.
void* g_installed_user = reinterpret_cast<void*>(1);
std::uint32_t g_received_host_minor = 0;
std::uint32_t g_received_struct_size = 0;

void RememberLog(PluginLogCallback callback, void* user) {
    g_installed_log = callback;
    g_installed_user = user;
}

std::uint32_t DescribeOneOption(const PluginOptionDescV1** out_options, std::uint32_t* out_count) {
    // Static, because the caller gets a pointer to it and reads it after this function has
    // returned.
    static const PluginOptionDescV1 option{"gain", "Gain", 1, "3", 0, 10, 1, nullptr, 0};
    *out_options = &option;
    *out_count = 1;
    return 0;
}

// Writes a complete table of its own whatever struct_size it declares, like a
// careless plug-in; the host must copy only what the declared size covers.
template <typename Table>
std::int32_t OfferTable(std::uint32_t host_minor, Table* table) {
    // The host's request is noted first, since struct_size is input here and the assignment
    // further down overwrites the whole table.
    g_received_host_minor = host_minor;
    g_received_struct_size = table->struct_size;
    // A failing getter leaves the host's table as it was.
    if (g_offer.status != 0) return g_offer.status;
    *table = FullTable<Table>(g_offer.struct_size, g_offer.api_minor);
    // These two slots are called while a table is loaded, so they get functions of the right type
    // in place of AnySlot.
    table->set_log = RememberLog;
    table->describe_options = DescribeOneOption;
    return 0;
}

PluginDescriptor Descriptor(const char* type, const char* path) {
    PluginDescriptor descriptor;
    // The same category is set for solver, exporter and other tables as well. The results checked
    // in these tests do not depend on it.
    descriptor.category = "camera";
    descriptor.type = type;
    descriptor.path = path;
    return descriptor;
}

// One table as the plug-in declares it, and the number of options the host should have read from
// it.
struct CameraSizeCase {
    std::uint32_t struct_size;
    std::uint32_t api_minor;
    std::size_t option_count;
};

class CameraTableSize : public testing::TestWithParam<CameraSizeCase> {};

TEST_P(CameraTableSize, DecidesWhetherTheSchemaIsRead) {
    g_offer = {0, GetParam().struct_size, GetParam().api_minor};
    PluginManager manager;
    ASSERT_TRUE(
        manager.LoadV1Table<CamPluginApiV1>(reinterpret_cast<void*>(&OfferTable<CamPluginApiV1>),
                                            Descriptor("C", "/p/cam_c.so"), manager.cameras));
    // The host announces minor version 2 and passes in its own table size, 144, before the getter
    // writes anything.
    EXPECT_EQ(g_received_host_minor, 2u);
    EXPECT_EQ(g_received_struct_size, 144u);
    const CameraRegistry::Entry* entry = manager.cameras.Get("C");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->type, "C");
    EXPECT_EQ(entry->descriptor.path, "/p/cam_c.so");
    // The entry keeps the size the plug-in declared, even 200, which is more than the host's table
    // has.
    EXPECT_EQ(entry->api.struct_size, GetParam().struct_size);
    EXPECT_EQ(entry->descriptor.options.size(), GetParam().option_count);
    // describe_options takes bytes 112 to 119, so it needs a size of 120. It also needs a minor
    // version above 0: a table of 120 bytes with minor 0 loses the pointer although the slot is
    // covered.
    const bool describe_kept = GetParam().struct_size >= 120 && GetParam().api_minor > 0;
    EXPECT_EQ(entry->api.describe_options != nullptr, describe_kept);
    EXPECT_TRUE(manager.errors.empty());
}

// The sizes 112 and 120 lie on both sides of the end of describe_options, the minors 0 and 1 on
// both sides of the version limit, and 200 is larger than the host's table.
INSTANTIATE_TEST_SUITE_P(Sizes, CameraTableSize,
                         testing::Values(CameraSizeCase{120, 2, 1}, CameraSizeCase{112, 2, 0},
                                         CameraSizeCase{120, 0, 0}, CameraSizeCase{200, 2, 1},
                                         CameraSizeCase{120, 1, 1}, CameraSizeCase{136, 2, 1}));

TEST(LoadV1Table, CopiesNothingBeyondAShortSolverTable) {
    g_offer = {0, 88, 2};
    PluginManager manager;
    ASSERT_TRUE(manager.LoadV1Table<SfsolvePluginApiV1>(
        reinterpret_cast<void*>(&OfferTable<SfsolvePluginApiV1>),
        Descriptor("S", "/p/sfsolve_s.so"), manager.diduvu_solvers));
    const DidUvuSolverRegistry::Entry* entry = manager.diduvu_solvers.Get("S");
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->api.struct_size, 88u);
    // The getter did write this slot. It is null because the host keeps just the 88 bytes that the
    // table declared.
    EXPECT_EQ(entry->api.solve_pointing_fixed_scale, nullptr);
    // The pointer is kept but the options are not read. The camera table differs here: at 120 of
    // its 144 bytes its options are still read.
    EXPECT_NE(entry->api.describe_options, nullptr);
    EXPECT_TRUE(entry->descriptor.options.empty());  // the table is shorter than the host's
}

TEST(LoadV1Table, RejectsAFailingGetterWithTheUnsignedStatus) {
    // The getter's -1 is reported as an unsigned 32-bit number, 2^32 - 1 = 4294967295. It returns
    // before writing a table, so the size of 120 plays no part.
    g_offer = {-1, 120, 2};
    PluginManager manager;
    LogCapture log;
    EXPECT_FALSE(manager.LoadV1Table<VexpPluginApiV1>(
        reinterpret_cast<void*>(&OfferTable<VexpPluginApiV1>), Descriptor("E", "/p/vexp_e.so"),
        manager.video_exporters));
    EXPECT_EQ(manager.errors,
              std::vector<std::string>{"/p/vexp_e.so: api getter failed with status 4294967295"});
    // The log repeats the text kept in errors, with a prefix in front, so both have to change
    // together.
    EXPECT_EQ(
        log.Text(),
        "warning Plugin load rejected: /p/vexp_e.so: api getter failed with status 4294967295\n");
    EXPECT_TRUE(manager.video_exporters.entries.empty());
}

TEST(LoadV1Table, RejectsAnInvalidTableWithoutInstallingTheLog) {
    g_offer = {0, 48, 2};  // ends right after load_model
    // Earlier tests in the same process may have set this, so it is cleared to make the check at
    // the end mean something.
    g_installed_log = nullptr;
    PluginManager manager;
    EXPECT_FALSE(
        manager.LoadV1Table<ClsPluginApiV1>(reinterpret_cast<void*>(&OfferTable<ClsPluginApiV1>),
                                            Descriptor("K", "/p/cls_k.so"), manager.classifiers));
    EXPECT_EQ(manager.errors,
              std::vector<std::string>{"/p/cls_k.so: missing required function: detect"});
    // The table is checked before set_log is called, so a plug-in with an unusable table does not
    // receive the host's callback.
    EXPECT_EQ(g_installed_log, nullptr);
}

TEST(LoadV1Table, RejectsASecondTypeAfterInstallingItsLog) {
    g_offer = {0, 96, 2};
    PluginManager manager;
    void* getter = reinterpret_cast<void*>(&OfferTable<DetPluginApiV1>);
    ASSERT_TRUE(manager.LoadV1Table<DetPluginApiV1>(getter, Descriptor("D", "/p/a/det_d.so"),
                                                    manager.detectors));
    // Cleared after the first load, so that a value seen below must come from the second one.
    g_installed_log = nullptr;
    EXPECT_FALSE(manager.LoadV1Table<DetPluginApiV1>(getter, Descriptor("D", "/p/b/det_d.so"),
                                                     manager.detectors));
    // The log is installed before registration, and a duplicate type is found during registration.
    // The refused plug-in has therefore already received the callback.
    EXPECT_NE(g_installed_log, nullptr);
    EXPECT_EQ(g_installed_user, nullptr);
    EXPECT_EQ(manager.errors,
              std::vector<std::string>{
                  "/p/b/det_d.so: duplicate type 'D' already registered from /p/a/det_d.so"});
    // The refusal leaves the first plug-in registered and usable under this type.
    EXPECT_EQ(manager.detectors.Get("D")->descriptor.path, "/p/a/det_d.so");
}

TEST(HostLog, WritesPluginTextsVerbatimAtClampedLevels) {
    g_offer = {0, 96, 2};
    PluginManager manager;
    // Loading a table is the way to get hold of the host's own log callback, which RememberLog
    // stores in g_installed_log.
    ASSERT_TRUE(manager.LoadV1Table<VReaderPluginApiV1>(
        reinterpret_cast<void*>(&OfferTable<VReaderPluginApiV1>),
        Descriptor("R", "/p/vreader_r.so"), manager.video_readers));
    ASSERT_NE(g_installed_log, nullptr);
    LogCapture log;
    // Levels outside the known range are moved to its ends: -3 is written as trace, 6 and 99 as
    // critical. The text with braces must come out unchanged, which it would not if it were used
    // as a format string.
    const struct {
        std::int32_t level;
        const char* text;
    } lines[] = {{-3, "below"}, {0, "trace"}, {1, "debug"}, {2, "{} braces {0}"}, {3, "warn"},
                 {4, "error"},  {5, "crit"},  {6, "off?"},  {99, "far above"}};
    for (const auto& line : lines) g_installed_log(nullptr, line.level, line.text);
    // A null text writes no line. The user value 7 is no valid address, so the host must not read
    // through it.
    g_installed_log(reinterpret_cast<void*>(7), 2, nullptr);
    EXPECT_EQ(
        log.Text(),
        "trace below\ntrace trace\ndebug debug\ninfo {} braces {0}\nwarning warn\nerror error\n"
        "critical crit\ncritical off?\ncritical far above\n");
}

TEST(PluginManager, DefaultPluginDirIsTheProgramsFolder) {
    // On Linux /proc/self/exe links to the running program, and canonical resolves that link. The
    // default folder therefore does not depend on the working directory.
    EXPECT_EQ(std::filesystem::path(PluginManager::DefaultPluginDir()),
              std::filesystem::canonical("/proc/self/exe").parent_path());
}

}  // namespace
