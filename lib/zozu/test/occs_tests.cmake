# Tests of the SMTP daemon's scanning layer, included by ../occs.cmake.
find_package(ZLIB REQUIRED)
set(occs_test_dir ${CMAKE_CURRENT_LIST_DIR})

# Against the engine over libclamav, loaded by name: the library path names
# its build directory (a sanitizer's dlopen ignores run paths).
tarvens_unit_test(zozu_occs_test
  SOURCES ${occs_test_dir}/occs_cfg_test.cpp ${occs_test_dir}/occs_layer_test.cpp ${occs_test_dir}/occs_cvp_test.cpp
          ${occs_test_dir}/occs_support.cpp
  LIBS zozu_occs ZLIB::ZLIB
  ENVIRONMENT LD_LIBRARY_PATH=$<TARGET_FILE_DIR:quenda> LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/quenda/lsan.supp)
add_dependencies(zozu_occs_test quenda)

# Against a scripted engine of the same name in a directory of its own.
add_library(zozu_occs_fake_engine SHARED ${occs_test_dir}/occs_fake_engine.cpp)
target_link_libraries(zozu_occs_fake_engine PRIVATE quenda_api)
set_target_properties(zozu_occs_fake_engine PROPERTIES OUTPUT_NAME quenda
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/occs_fake_engine)
tarvens_unit_test(zozu_occs_fake_engine_test
  SOURCES ${occs_test_dir}/occs_fake_engine_test.cpp ${occs_test_dir}/occs_support.cpp
  LIBS zozu_occs
  ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_CURRENT_BINARY_DIR}/occs_fake_engine)
add_dependencies(zozu_occs_fake_engine_test zozu_occs_fake_engine)

# With no engine on the search path.
tarvens_unit_test(zozu_occs_no_engine_test
  SOURCES ${occs_test_dir}/occs_no_engine_test.cpp ${occs_test_dir}/occs_support.cpp
  LIBS zozu_occs)

# The driver of the end-to-end tests of whole-file scans and the CVP agent.
add_executable(occs_driver ${occs_test_dir}/occs_driver.cpp)
target_link_libraries(occs_driver PRIVATE zozu_occs)
