// Loading real plug-in libraries from a folder. The fixture libraries are
// copied under the names each case needs into a fresh temporary folder.
#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "plugin_host/plugin_manager.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

using tw::test::LogCapture;
using tw::test::TempFolder;

namespace fs = std::filesystem;

namespace {

// Copies the fixture library `fixture` to `relative` below the folder.
fs::path Place(const TempFolder& temp, const std::string& fixture, const std::string& relative) {
    const fs::path target = temp / relative;
    // copy_file doesn't create missing folders. It also throws when the target exists, so each
    // relative name can be used once per temporary folder.
    fs::create_directories(target.parent_path());
    fs::copy_file(fs::path(PLUGIN_HOST_FIXTURE_DIR) / ("plugin_host_" + fixture + ".so"), target);
    return target;
}

// Takes any registry whose entries are pairs keyed by type and returns the keys in the container's
// own order, which need not be the order of loading.
std::vector<std::string> Types(const auto& registry) {
    std::vector<std::string> types;
    for (const auto& [type, entry] : registry.entries) types.push_back(type);
    return types;
}

TEST(LoadDir, LoadsTheCandidatesOfAFolderAndItsSubFolders) {
    TempFolder temp;
    const fs::path dir = temp.Path() / "plugins";
    Place(temp, "cam_v4l2", "plugins/cam_b.so");
    // Holds the same plug-in as cam_b.so. By file name alone cam_a would come first, but by path
    // sub/cam_a.so follows cam_b.so, so this copy is the one refused as a duplicate.
    Place(temp, "cam_v4l2", "plugins/sub/cam_a.so");
    Place(temp, "vreader_x", "plugins/vreader_x.so");
    // A detector under a camera file name: it has to end up among the detectors, so the name makes
    // a file a candidate but doesn't decide its category.
    Place(temp, "det_h", "plugins/cam_h.so");
    Place(temp, "cam_neg", "plugins/cam_neg.so");
    Place(temp, "cam_list", "plugins/cam_list.so");
    Place(temp, "cam_big", "plugins/cam_big.so");
    // The target lies outside the plug-in folder, so LINKED can be found only through the link.
    fs::create_symlink(Place(temp, "cam_linked", "elsewhere/linked.so"), dir / "cam_g.so");
    // A dangling link is passed over silently; the exact error list below has no entry for it.
    fs::create_symlink(temp.Path() / "elsewhere/missing.so", dir / "cam_broken.so");
    // Never offered: too deep, wrong extension, wrong case, prefix not at the
    // start, and a folder whose name looks like a plug-in.
    for (const char* name : {"sub/deeper/cam_c.so", "cam_d.so.1", "CAM_e.so", "foo_cam.so"}) {
        Place(temp, "cam_never", std::string("plugins/") + name);
    }
    fs::create_directories(dir / "cam_f.so");

    PluginManager manager;
    LogCapture log;
    manager.LoadDir(dir.string());

    const std::string root = dir.string();
    EXPECT_EQ(Types(manager.cameras), (std::vector<std::string>{"BIG", "LINKED", "V4L2"}));
    EXPECT_EQ(Types(manager.detectors), std::vector<std::string>{"H"});
    EXPECT_EQ(Types(manager.video_readers), std::vector<std::string>{"X"});
    EXPECT_TRUE(manager.classifiers.entries.empty());
    EXPECT_TRUE(manager.video_exporters.entries.empty());
    EXPECT_TRUE(manager.diduvu_solvers.entries.empty());
    // Errors are compared in full and in path order: cam_list, cam_neg, then sub/cam_a. The status
    // 4294967295 is 2^32 - 1, which is how -1 reads as an unsigned 32-bit number.
    EXPECT_EQ(
        manager.errors,
        (std::vector<std::string>{
            root + "/cam_list.so: missing required function: free_string (required by list_*)",
            root + "/cam_neg.so: api getter failed with status 4294967295",
            root + "/sub/cam_a.so: duplicate type 'V4L2' already registered from " + root +
                "/cam_b.so"}));

    // Handles keep the order of loading, by path: cam_b, cam_big, cam_g, cam_h, vreader_x. The
    // registries above list their types alphabetically instead, so BIG precedes V4L2 there but
    // follows it here.
    std::vector<std::string> accepted;
    for (const auto& handle : manager.handles)
        accepted.push_back(handle.category + "/" + handle.type);
    EXPECT_EQ(accepted, (std::vector<std::string>{"camera/V4L2", "camera/BIG", "camera/LINKED",
                                                  "detector/H", "video_reader/X"}));

    const CameraRegistry::Entry* big = manager.cameras.Get("BIG");
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->api.struct_size, 200u);
    EXPECT_EQ(big->descriptor.path, root + "/cam_big.so");
    // For a linked plug-in the descriptor keeps the path of the link, not that of its target.
    EXPECT_EQ(manager.cameras.Get("LINKED")->descriptor.path, root + "/cam_g.so");
    EXPECT_EQ(manager.detectors.Get("H")->descriptor.path, root + "/cam_h.so");
    EXPECT_NE(log.Text().find("info Loaded plugin [camera]: V4L2\n"), std::string::npos);
    EXPECT_NE(log.Text().find("info Loaded plugin [detector]: H\n"), std::string::npos);
    EXPECT_NE(
        log.Text().find("warning Plugin load rejected: " + root + "/cam_neg.so: api getter failed"),
        std::string::npos);

    // The tables work: a context of the accepted camera comes and goes.
    const CamPluginApiV1& api = manager.cameras.Get("V4L2")->api;
    CamPluginCtx* ctx = nullptr;
    ASSERT_EQ(api.create(&ctx), 0);
    ASSERT_NE(ctx, nullptr);
    // A fresh context reports an empty error text, not a null pointer.
    EXPECT_STREQ(api.get_last_error(ctx), "");
    api.destroy(ctx);
}

TEST(LoadDir, OnlyLogsAFolderThatIsMissingOrNoFolder) {
    TempFolder temp;
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // loop runs.
    std::ofstream(temp.Path() / "file.txt") << "x";
    for (const fs::path& dir : {temp.Path() / "absent", temp.Path() / "file.txt"}) {
        PluginManager manager;
        LogCapture log;
        manager.LoadDir(dir.string());
        // The full log is compared: one debug line and no warning. A missing folder isn't an
        // error, so manager.errors stays empty too.
        EXPECT_EQ(log.Text(), "debug Plugin dir not found: " + dir.string() + "\n");
        EXPECT_TRUE(manager.errors.empty());
        EXPECT_TRUE(manager.handles.empty());
        EXPECT_TRUE(manager.cameras.entries.empty());
    }
}

// Runs with the permissions of an unprivileged user while it lives, so that
// a folder without permissions is unreadable even when the tests run as root.
class UnprivilegedScope {
  public:
    explicit UnprivilegedScope(const fs::path& root) {
        // An ordinary user is already subject to permissions; dropped_ stays false and the
        // destructor does nothing.
        if (geteuid() != 0) return;
        // After the switch the process no longer owns the folder, so others need read and execute
        // rights to list it and pass through it.
        fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                  fs::perms::others_read | fs::perms::others_exec);
        // seteuid changes just the effective user. The real user stays root, which lets the
        // destructor switch back.
        dropped_ = seteuid(kNobody) == 0;
    }
    ~UnprivilegedScope() {
        // A destructor can't report a failure to the test, and carrying on under the wrong user
        // would distort the tests that follow.
        if (dropped_ && seteuid(0) != 0) std::abort();
    }
    // A copy would switch back to root when it is destroyed, while the original is still meant to
    // be in force.
    UnprivilegedScope(const UnprivilegedScope&) = delete;
    UnprivilegedScope& operator=(const UnprivilegedScope&) = delete;

  private:
    static constexpr uid_t kNobody = 65534;
    bool dropped_ = false;
};

TEST(LoadDir, SkipsAnUnreadableSubFolderAndLoadsTheRest) {
    TempFolder temp;
    const fs::path dir = temp.Path() / "plugins";
    Place(temp, "cam_v4l2", "plugins/cam_b.so");
    Place(temp, "cam_big", "plugins/locked/cam_z.so");
    // Comes after the copy, which couldn't be written into a folder without permissions.
    fs::permissions(dir / "locked", fs::perms::none);

    // Declared outside the block so that the results can be examined after the user has been
    // restored.
    PluginManager manager;
    {
        // The block ends before temp is destroyed, so the folder is cleaned up under the original
        // user. The skip below leaves through the same destructor.
        UnprivilegedScope unprivileged(temp.Path());
        // euidaccess asks on behalf of the effective user. Plain access() uses the real user,
        // which is still root here, and would report the folder as readable.
        if (euidaccess((dir / "locked").c_str(), R_OK) == 0)
            GTEST_SKIP() << "permissions are not enforced here";
        manager.LoadDir(dir.string());
    }
    EXPECT_EQ(Types(manager.cameras), std::vector<std::string>{"V4L2"});
    ASSERT_EQ(manager.errors.size(), 1u);
    // Only the prefix is fixed; the text after the colon is left open.
    EXPECT_EQ(manager.errors[0].rfind((dir / "locked").string() + ": cannot read directory: ", 0),
              0u)
        << manager.errors[0];
}

struct Rejection {
    const char* fixture;  // empty: a text file that is no library
    const char* reason;
};

class LoadFileRejection : public testing::TestWithParam<Rejection> {};

TEST_P(LoadFileRejection, RecordsThePathAndReason) {
    TempFolder temp;
    fs::path path = temp.Path() / "cam_r.so";
    if (std::string(GetParam().fixture).empty()) {
        std::ofstream(path) << "not a library";
    } else {
        // Each fixture is copied under the same file name, so a different reason can come only
        // from the content of the library.
        path = Place(temp, GetParam().fixture, "cam_r.so");
    }
    PluginManager manager;
    manager.LoadFile(path.string());
    ASSERT_EQ(manager.errors.size(), 1u);
    const std::string expected = path.string() + ": " + GetParam().reason;
    if (std::string(GetParam().fixture).empty()) {
        EXPECT_EQ(manager.errors[0].rfind(expected, 0), 0u)
            << manager.errors[0];  // the loader's text follows
    } else {
        EXPECT_EQ(manager.errors[0], expected);
    }
    EXPECT_TRUE(manager.handles.empty());
    EXPECT_TRUE(manager.cameras.entries.empty());
}

// The rows run from a file that can't be loaded at all, through bad plugin_info results, to an API
// table that lacks a function. With the host at major 1 and minor 2, a plug-in of major 2 or one
// that asks for at least minor 3 is refused.
INSTANTIATE_TEST_SUITE_P(
    Reasons, LoadFileRejection,
    testing::Values(Rejection{"", "dlopen failed: "},
                    Rejection{"no_info", "missing plugin_info symbol"},
                    Rejection{"null_info", "plugin_info() returned null"},
                    Rejection{"array_info", "invalid plugin_info JSON"},
                    Rejection{"unknown_category", "unknown category 'telescope'"},
                    Rejection{"missing_getter", "missing required symbol: cam_plugin_get_api_v1"},
                    Rejection{"api_major_2", "api_major 2 incompatible with host api_major 1"},
                    Rejection{"min_host_minor_3", "min_host_minor 3 above host api_minor 2"},
                    Rejection{"cam_without_stop", "missing required function: stop"}));

// Where the loader's view of a 64-bit library ends: the furthest end of its
// loadable segments. Read independently of the host's own check.
std::uintmax_t LoadedBytes(const fs::path& library) {
    std::ifstream in(library, std::ios::binary);
    // Zeroed, so an empty or unopenable file leaves e_phnum at 0 and the function returns 0.
    Elf64_Ehdr header{};
    in.read(reinterpret_cast<char*>(&header), sizeof(header));
    std::uintmax_t end = 0;
    for (unsigned i = 0; in && i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        // Program headers form an array that starts at e_phoff; entry i begins i header sizes
        // further on.
        in.seekg(static_cast<std::streamoff>(header.e_phoff + i * sizeof(segment)));
        in.read(reinterpret_cast<char*>(&segment), sizeof(segment));
        // Uses p_filesz, not p_memsz, because zero-initialised data takes memory but no bytes in
        // the file. A segment at offset 8192 with 768 file bytes ends at 8960; the largest such
        // end wins.
        if (segment.p_type == PT_LOAD)
            end = std::max<std::uintmax_t>(end, segment.p_offset + segment.p_filesz);
    }
    return end;
}

struct Cut {
    const char* name;
    double kept;  // share of the loaded bytes left in the file
    int bytes;    // then this many bytes more (or fewer)
};

TEST(LoadFile, RefusesALibraryCutInsideItsLoadableSegments) {
    // A plug-in copied half-way into the folder: mapping it would crash the
    // host on its first touch of a missing page.
    const Cut cuts[] = {{"just past the header table", 0.0, 1024},
                        {"a quarter in", 0.25, 0},
                        {"half-way", 0.5, 0},
                        {"in the last segment", 0.9, 0},
                        {"one byte short", 1.0, -1}};
    TempFolder temp;
    const fs::path whole = Place(temp, "cam_v4l2", "whole/cam_v4l2.so");
    // Cuts are measured from here rather than from the file size. Data after the last loadable
    // segment, such as section headers, isn't mapped, so a cut there wouldn't damage a segment.
    const std::uintmax_t loaded = LoadedBytes(whole);
    // Also catches a failed read, which would give 0, and keeps the 1024-byte cut well inside the
    // segments.
    ASSERT_GT(loaded, 4096u);
    for (const Cut& cut : cuts) {
        SCOPED_TRACE(cut.name);
        const fs::path path = temp / (std::string("cut/") + cut.name + "/cam_cut.so");
        fs::create_directories(path.parent_path());
        fs::copy_file(whole, path);
        // With 16000 loaded bytes the cuts leave 1024, 4000, 8000, 14400 and 15999 bytes. In the
        // last case -1 is converted to unsigned, and the addition wraps round to one less.
        fs::resize_file(
            path, static_cast<std::uintmax_t>(static_cast<double>(loaded) * cut.kept) + cut.bytes);
        PluginManager manager;
        LogCapture log;
        manager.LoadFile(path.string());
        ASSERT_EQ(manager.errors.size(), 1u);
        const std::string expected = path.string() + ": truncated ELF file: load segment ";
        EXPECT_EQ(manager.errors[0].rfind(expected, 0), 0u) << manager.errors[0];
        // The message must name the size of the cut file, so it is read back from disk instead of
        // being computed again.
        EXPECT_NE(manager.errors[0].find(" of a file of " + std::to_string(fs::file_size(path)) +
                                         " bytes"),
                  std::string::npos)
            << manager.errors[0];
        EXPECT_TRUE(manager.handles.empty());
        EXPECT_TRUE(manager.cameras.entries.empty());
        EXPECT_TRUE(log.Contains("Plugin load rejected: " + expected)) << log.Text();
    }

    // The control case: the uncut copy loads, so the refusals above come from the cutting and not
    // from the fixture.
    PluginManager manager;
    manager.LoadFile(whole.string());
    EXPECT_TRUE(manager.errors.empty());
    EXPECT_EQ(Types(manager.cameras), std::vector<std::string>{"V4L2"});
}

}  // namespace
