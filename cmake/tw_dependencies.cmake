# Every third-party library comes from Debian 12's packages
# (scripts/install-deps.sh). Targets are GLOBAL so any subsystem can link them.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)

find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt REQUIRED)
find_package(spdlog REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(SQLiteCpp REQUIRED)
find_package(mimalloc REQUIRED)
find_package(PNG REQUIRED)
find_package(ZLIB REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(Eigen3 3.4 REQUIRED NO_MODULE)
find_package(OpenGL REQUIRED)
find_package(glfw3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

pkg_check_modules(TW_PC_IMGUI REQUIRED IMPORTED_TARGET GLOBAL imgui)
pkg_check_modules(TW_PC_STB REQUIRED IMPORTED_TARGET GLOBAL stb)
pkg_check_modules(TW_PC_ZSTD REQUIRED IMPORTED_TARGET GLOBAL libzstd)
pkg_check_modules(TW_PC_TURBOJPEG REQUIRED IMPORTED_TARGET GLOBAL libturbojpeg)
pkg_check_modules(TW_PC_CFITSIO REQUIRED IMPORTED_TARGET GLOBAL cfitsio)
pkg_check_modules(TW_PC_FFMPEG REQUIRED IMPORTED_TARGET GLOBAL
                  libavformat libavcodec libavutil libswscale)

# Dear ImGui 1.86 is a static library with its GLFW and OpenGL 3 back ends
# compiled in; it needs stb (a compiled library on Debian) after it.
add_library(tw_imgui INTERFACE)
target_link_libraries(tw_imgui INTERFACE PkgConfig::TW_PC_IMGUI PkgConfig::TW_PC_STB
                      glfw OpenGL::GL ${CMAKE_DL_LIBS})
add_library(tw::imgui ALIAS tw_imgui)

# Headers of the moodycamel queues (two Debian packages).
add_library(tw_queues INTERFACE)
target_include_directories(tw_queues SYSTEM INTERFACE /usr/include/concurrentqueue /usr/include/readerwriterqueue)
add_library(tw::queues ALIAS tw_queues)

# libyuv and libastrometry ship neither pkg-config nor CMake files.
find_library(TW_YUV_LIBRARY yuv REQUIRED)
find_path(TW_YUV_INCLUDE libyuv.h REQUIRED)
add_library(tw_yuv INTERFACE)
target_link_libraries(tw_yuv INTERFACE ${TW_YUV_LIBRARY})
target_include_directories(tw_yuv SYSTEM INTERFACE ${TW_YUV_INCLUDE})
add_library(tw::yuv ALIAS tw_yuv)

find_library(TW_ASTROMETRY_LIBRARY astrometry REQUIRED)
find_path(TW_ASTROMETRY_INCLUDE astrometry/solver.h REQUIRED)
# The plain name tw_astrometry belongs to the astrometry subsystem's library.
add_library(tw_astrometry_net INTERFACE)
target_link_libraries(tw_astrometry_net INTERFACE ${TW_ASTROMETRY_LIBRARY} PkgConfig::TW_PC_CFITSIO)
target_include_directories(tw_astrometry_net SYSTEM INTERFACE ${TW_ASTROMETRY_INCLUDE})
add_library(tw::astrometry ALIAS tw_astrometry_net)

add_library(tw_ffmpeg INTERFACE)
target_link_libraries(tw_ffmpeg INTERFACE PkgConfig::TW_PC_FFMPEG)
add_library(tw::ffmpeg ALIAS tw_ffmpeg)

add_library(tw::stb ALIAS PkgConfig::TW_PC_STB)
add_library(tw::zstd ALIAS PkgConfig::TW_PC_ZSTD)
add_library(tw::turbojpeg ALIAS PkgConfig::TW_PC_TURBOJPEG)

find_program(TW_XVFB_RUN xvfb-run)
find_program(TW_FFMPEG_EXE ffmpeg)
find_program(TW_FFPROBE_EXE ffprobe)
