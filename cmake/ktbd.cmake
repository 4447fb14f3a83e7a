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
  # A library whose first sources are still to come builds as an empty archive.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp "")
  list(APPEND srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
  add_library(${name} STATIC ${srcs})
  ktbd_unity(${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src/lib)
endfunction()

# One test program per library: every tests/<library>/*_test.cpp, linked with the given
# libraries. Test sources build without optimisation: they are compiled far more often than
# they run long.
function(ktbd_tests dir)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*_test.cpp)
  if(NOT tests)
    return()
  endif()
  set(exe ${dir}_tests)
  add_executable(${exe} ${tests})
  ktbd_unity(${exe})
  target_compile_options(${exe} PRIVATE -O0)
  target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main pthread)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src/lib ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE KTBD_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
