# Stub disk plug-ins and stub AFF4 libraries: shared objects the block layer's tests load at
# run time. Included from tests/CMakeLists.txt.
# The test programs know these folders as KTBD_PLUGIN_DIR and KTBD_AFF4_DIR.
set(ktbd_plug_dir ${KTBD_TEST_BIN_DIR}/plugins)
set(ktbd_aff4_dir ${KTBD_TEST_BIN_DIR}/aff4)

function(ktbd_stub_so target src dir output)
  add_library(${target} SHARED ${CMAKE_CURRENT_SOURCE_DIR}/libblock/stubs/${src})
  target_compile_definitions(${target} PRIVATE ${ARGN})
  target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/src/lib)
  set_target_properties(${target} PROPERTIES PREFIX "" OUTPUT_NAME ${output}
                        LIBRARY_OUTPUT_DIRECTORY ${dir})
  add_dependencies(libblock_tests ${target})
endfunction()

ktbd_stub_so(plug_full disk_plug_stub.cpp ${ktbd_plug_dir} plug_full STUB_NAME="stubplug")
ktbd_stub_so(plug_fixed_nosync disk_plug_stub.cpp ${ktbd_plug_dir} plug_fixed_nosync
             STUB_NAME="fixedplug" STUB_FIXED=1 STUB_NO_SYNC)
ktbd_stub_so(plug_no_fixed_entry disk_plug_stub.cpp ${ktbd_plug_dir} plug_no_fixed_entry
             STUB_NAME="halfplug" STUB_NO_FIXED_ENTRY)
ktbd_stub_so(plug_new_abi disk_plug_stub.cpp ${ktbd_plug_dir} plug_new_abi
             STUB_NAME="newplug" STUB_HOST_SIZE=24)
ktbd_stub_so(plug_once disk_plug_stub.cpp ${ktbd_plug_dir} plug_once STUB_NAME="onceplug")
ktbd_stub_so(plug_all disk_plug_stub.cpp ${ktbd_plug_dir} plug_all STUB_NAME="allplug"
             STUB_TAKES_ALL)
ktbd_stub_so(plug_exit disk_plug_stub.cpp ${ktbd_plug_dir} plug_exit STUB_NAME="exitplug")
ktbd_stub_so(aff4_good aff4_stub.cpp ${ktbd_aff4_dir}/good libaff4)
ktbd_stub_so(aff4_noinit aff4_stub.cpp ${ktbd_aff4_dir}/noinit libaff4 STUB_NO_INIT)
file(MAKE_DIRECTORY ${ktbd_aff4_dir}/none)
target_link_libraries(libblock_tests PRIVATE ${CMAKE_DL_LIBS})
