# Adds `dir` to the build when it holds a CMakeLists.txt. The folder is watched,
# so one that gains a CMakeLists.txt later joins at the next build.
function(tw_add_subdirectory_if_present dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${dir})
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
  endif()
endfunction()

# Adds every direct sub-folder of `parent` (relative to the current source
# folder; "" for the folder itself) that holds a CMakeLists.txt, in name order.
function(tw_add_subdirectories parent)
  set(base ${CMAKE_CURRENT_SOURCE_DIR})
  if(parent)
    set(base ${base}/${parent})
  endif()
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${base} CONFIGURE_DEPENDS ${base}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    tw_add_subdirectory_if_present(${base}/${child})
  endforeach()
endfunction()

# tw_add_plugin(<name> SOURCES ... [LIBS ...] [OUTPUT_DIR dir])
# Builds a plug-in as a MODULE named exactly <name>.so. Everything is hidden
# except what the sources mark for export: the host loads plug-ins with
# RTLD_GLOBAL, so two plug-ins' same-named internals must never bind to each
# other. Libraries a plug-in needs may lie beside it or in a lib folder below.
function(tw_add_plugin name)
  cmake_parse_arguments(ARG "" "OUTPUT_DIR" "SOURCES;LIBS" ${ARGN})
  add_library(${name} MODULE ${ARG_SOURCES})
  set_target_properties(${name} PROPERTIES
    PREFIX ""
    SUFFIX ".so"
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    BUILD_RPATH "$ORIGIN:$ORIGIN/lib"
    INSTALL_RPATH "$ORIGIN:$ORIGIN/lib")
  if(ARG_OUTPUT_DIR)
    set_target_properties(${name} PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${ARG_OUTPUT_DIR})
  endif()
  # Hidden visibility does not reach the standard library's template
  # instantiations (std::thread's state, for one); the version script keeps
  # everything but the entry points out of the dynamic symbol table.
  set(exports_map ${CMAKE_SOURCE_DIR}/cmake/plugin_exports.map)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${exports_map})
  target_link_options(${name} PRIVATE -Wl,--no-undefined -Wl,-soname,${name}.so
                      -Wl,--version-script=${exports_map})
  if(ARG_LIBS)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  endif()
endfunction()

# tw_add_test(<name> LABELS area... SOURCES ... [LIBS ...] [TIMEOUT s])
# One GoogleTest executable, registered as one ctest test under its own name.
function(tw_add_test name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "LABELS;SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
endfunction()

# tw_add_benchmark(<name> SOURCES ... [LIBS ...])
# A benchmark program in build/benchmarks (build/bench holds the build folders,
# so a folder and its program may share a name); built with everything else but
# never run by ctest.
function(tw_add_benchmark name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/benchmarks)
endfunction()
