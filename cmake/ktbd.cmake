# Unity builds: each library and test program compiles its sources in batches, one compiler
# run per batch, which parses the shared headers once instead of once per file. Names private
# to a file (unnamed namespace, static, macros) must therefore be unique within the library or
# test program, and a file that defines a macro undefines it at its end.
option(KTBD_UNITY "Compile each library and test program in batches of sources" ON)
set(KTBD_UNITY_BATCH 16 CACHE STRING "Sources per unity batch")

# The LLVM linker, when installed, links the test programs and harnesses several times faster.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KTBD_HAVE_LLD)
if(KTBD_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

function(ktbd_unity target)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ${KTBD_UNITY}
                                             UNITY_BUILD_BATCH_SIZE ${KTBD_UNITY_BATCH})
  # g++ takes the batched sources for headers and would warn on every record that holds a type
  # of the file's unnamed namespace.
  if(KTBD_UNITY AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# One static library per folder: every .cpp below the folder belongs to it.
function(ktbd_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  ktbd_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
  # The fuzzer's coverage counters: on the libraries the harnesses explore, not on the tests.
  if(KTBD_FUZZ)
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer-no-link)
  endif()
endfunction()

# The compile settings of every test source: without optimisation (they are compiled far more
# often than they run long), without position independence (the loader then has no relocations
# to apply at a test program's start, which is most of a sanitized program's start), and the
# same definitions everywhere, so that one precompiled header serves every test program.
function(ktbd_test_compile_settings target)
  ktbd_unity(${target})
  target_compile_options(${target} PRIVATE -O0)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_link_libraries(${target} PRIVATE GTest::gtest)
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/lib ${PROJECT_SOURCE_DIR}/tests)
  # Where the tests find their data, the programs they start and the plug-ins they load.
  target_compile_definitions(${target} PRIVATE
    KTBD_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data"
    KTBD_APP_CHILD="${KTBD_TEST_BIN_DIR}/app_child"
    KTBD_BIN="$<TARGET_FILE:ktbd>"
    KTBD_PLUGIN_DIR="${KTBD_TEST_BIN_DIR}/plugins"
    KTBD_AFF4_DIR="${KTBD_TEST_BIN_DIR}/aff4"
    KTBD_SOURCE_DIR="${PROJECT_SOURCE_DIR}"
    KTBD_BUILD_DIR="${PROJECT_BINARY_DIR}")
endfunction()

# The precompiled header of the test programs, compiled once: its parse was a fifth of each
# test source's compile.
function(ktbd_test_pch)
  find_package(GTest REQUIRED)
  add_library(ktbd_test_pch OBJECT ${PROJECT_SOURCE_DIR}/tests/common/test_pch.cpp)
  ktbd_test_compile_settings(ktbd_test_pch)
  target_precompile_headers(ktbd_test_pch PRIVATE ${PROJECT_SOURCE_DIR}/tests/common/test_pch.h)
endfunction()

# One test program per library: every tests/<library>/*_test.cpp, linked with the given
# libraries.
function(ktbd_tests dir)
  find_package(GTest REQUIRED)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(exe ${dir}_tests)
  add_executable(${exe} ${tests})
  ktbd_test_compile_settings(${exe})
  target_precompile_headers(${exe} REUSE_FROM ktbd_test_pch)
  target_link_options(${exe} PRIVATE -no-pie)
  target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main pthread)
  # A test program takes a tenth of a second of processor time to start (it loads libcurl and
  # its dependencies; a sanitized one also checks for leaks at its end), longer than most tests
  # run: each suite runs in one process, in every build.
  set(suites ${CMAKE_CURRENT_BINARY_DIR}/${exe}_suites.cmake)
  add_custom_command(TARGET ${exe} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -D EXE=$<TARGET_FILE:${exe}> -D OUT=${suites} -D TIMEOUT=900
            -D COSTS=${PROJECT_SOURCE_DIR}/tests/suite_costs.txt
            -P ${PROJECT_SOURCE_DIR}/cmake/gtest_suites.cmake
    BYPRODUCTS ${suites} VERBATIM)
  set(inc_file ${CMAKE_CURRENT_BINARY_DIR}/${exe}_include.cmake)
  file(WRITE ${inc_file} "if(EXISTS \"${suites}\")\n  include(\"${suites}\")\nelse()\n"
                        "  add_test(${exe}_NOT_BUILT ${exe}_NOT_BUILT)\nendif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${inc_file})
endfunction()
