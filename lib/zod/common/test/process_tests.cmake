# Tests of the process tree: unit tests, and the test relay program that
# the end-to-end tests start as a proxy.
add_executable(zod_proc_relay ${CMAKE_CURRENT_LIST_DIR}/relayproxy/zod_proc_relay.cpp)
target_link_libraries(zod_proc_relay PRIVATE zod)
