# Tests of the process tree: unit tests, and the test relay program that
# the end-to-end tests start as a proxy.
add_executable(zod_proc_relay ${CMAKE_CURRENT_LIST_DIR}/relayproxy/zod_proc_relay.cpp)
target_link_libraries(zod_proc_relay PRIVATE zod)

add_library(zod_proc_support STATIC ${CMAKE_CURRENT_LIST_DIR}/zod_proc_support.cpp)
target_link_libraries(zod_proc_support PUBLIC zod)
foreach(t pool monitor loop start)
  tarvens_unit_test(zod_proc_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_proc_${t}_test.cpp
    LIBS zod_proc_support zod)
endforeach()
