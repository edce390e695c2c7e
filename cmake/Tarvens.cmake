# Helpers shared by every folder's CMakeLists.

# tarvens_unit_test(NAME SOURCES src... LIBS lib...) - a GoogleTest binary
# registered with CTest under the label "unit".
function(tarvens_unit_test name)
  cmake_parse_arguments(T "" "WORKING_DIRECTORY" "SOURCES;LIBS;ENVIRONMENT" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock Threads::Threads)
  if(NOT T_WORKING_DIRECTORY)
    set(T_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  add_test(NAME ${name} COMMAND ${name} WORKING_DIRECTORY ${T_WORKING_DIRECTORY})
  set_tests_properties(${name} PROPERTIES LABELS unit TIMEOUT 300
    ENVIRONMENT "TARVENS_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARVENS_BUILD_DIR=${PROJECT_BINARY_DIR};${T_ENVIRONMENT}")
endfunction()

# tarvens_e2e_test(NAME FILE file.py [TIMEOUT s]) - a pytest module run with
# Debian's python3, registered under the label "e2e".  Tests find the build
# through TARVENS_BUILD_DIR and the sources through TARVENS_SOURCE_DIR.
function(tarvens_e2e_test name)
  cmake_parse_arguments(T "" "FILE;TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${name}
    COMMAND /usr/bin/python3 -m pytest -q -p no:cacheprovider ${T_FILE}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set_tests_properties(${name} PROPERTIES LABELS e2e TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "TARVENS_SOURCE_DIR=${PROJECT_SOURCE_DIR};TARVENS_BUILD_DIR=${PROJECT_BINARY_DIR};PYTHONDONTWRITEBYTECODE=1")
endfunction()
