# Unit tests of the framework's logging and event reporter, and the driver
# program that the end-to-end logging tests run.
add_library(zod_logging_testenv STATIC ${CMAKE_CURRENT_LIST_DIR}/zod_logging_env.cpp)
target_link_libraries(zod_logging_testenv PUBLIC zod)
tarvens_unit_test(zod_logging_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_logging_test.cpp
  LIBS zod_logging_testenv zod)
tarvens_unit_test(zod_reporter_unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_reporter_test.cpp
  LIBS zod_logging_testenv zod
  ENVIRONMENT "TARVENS=${CMAKE_CURRENT_BINARY_DIR}/zod_reporter_tree")
add_executable(zod_logging_driver ${CMAKE_CURRENT_LIST_DIR}/zod_logging_driver.cpp)
target_link_libraries(zod_logging_driver PRIVATE zod_logging_testenv zod)
add_executable(zod_reporter_driver ${CMAKE_CURRENT_LIST_DIR}/zod_reporter_driver.cpp)
target_link_libraries(zod_reporter_driver PRIVATE zod_logging_testenv zod)
