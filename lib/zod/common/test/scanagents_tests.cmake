# Unit tests of the scan agents.  scanagents_support.cpp is the program's
# reporter and log hook (recording) and a LibConfig over a map.
tarvens_unit_test(scanagents_interface_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanagents_interface_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
  LIBS zod)
tarvens_unit_test(scanagents_choice_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanagents_choice_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
  LIBS zod)

# The engine agent over the real libquenda.so, loaded by name: the library
# path names its build directory (a sanitizer's dlopen ignores run paths).
foreach(t qda qda_concurrency)
  tarvens_unit_test(scanagents_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanagents_${t}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
    LIBS zod
    ENVIRONMENT LD_LIBRARY_PATH=$<TARGET_FILE_DIR:quenda> LSAN_OPTIONS=suppressions=${PROJECT_SOURCE_DIR}/platform/quenda/lsan.supp)
  set_property(TARGET scanagents_${t}_test APPEND PROPERTY BUILD_RPATH $<TARGET_FILE_DIR:quenda>)
  add_dependencies(scanagents_${t}_test quenda)
endforeach()

# A driver that scans files through QdaConn in pull mode (end-to-end tests).
add_executable(scanagents_driver ${CMAKE_CURRENT_LIST_DIR}/scanagents_driver.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp)
target_link_libraries(scanagents_driver PRIVATE zod)
set_property(TARGET scanagents_driver APPEND PROPERTY BUILD_RPATH $<TARGET_FILE_DIR:quenda>)
add_dependencies(scanagents_driver quenda)

# The engine agent over a stand-in engine that gives the rare answers.
add_library(scanagents_fake_engine SHARED ${CMAKE_CURRENT_LIST_DIR}/scanagents_fake_engine.cpp)
target_link_libraries(scanagents_fake_engine PRIVATE quenda_api)
set_target_properties(scanagents_fake_engine PROPERTIES OUTPUT_NAME quenda
  LIBRARY_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/fake_engine)
tarvens_unit_test(scanagents_fake_engine_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanagents_fake_engine_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
  LIBS zod
  ENVIRONMENT LD_LIBRARY_PATH=${CMAKE_CURRENT_BINARY_DIR}/fake_engine)
add_dependencies(scanagents_fake_engine_test scanagents_fake_engine)
