# One static library per folder: every .cpp below the folder belongs to it.
function(ktbd_library name)
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  # A library whose first sources are still to come builds as an empty archive.
  file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp "")
  list(APPEND srcs ${CMAKE_CURRENT_BINARY_DIR}/${name}_anchor.cpp)
  add_library(${name} STATIC ${srcs})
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
  target_compile_options(${exe} PRIVATE -O0)
  target_link_libraries(${exe} PRIVATE ${ARGN} GTest::gtest GTest::gtest_main pthread)
  target_include_directories(${exe} PRIVATE ${PROJECT_SOURCE_DIR}/src/lib ${PROJECT_SOURCE_DIR}/tests)
  target_compile_definitions(${exe} PRIVATE KTBD_TEST_DATA="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(${exe} DISCOVERY_TIMEOUT 120 PROPERTIES TIMEOUT 300)
endfunction()
