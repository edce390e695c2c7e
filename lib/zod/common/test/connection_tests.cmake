# Unit tests of the connection framework (streams, network utilities,
# connection base class and configuration data, asynchronous I/O).
foreach(t stream netutil connection async headerwait)
  tarvens_unit_test(zod_conn_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_conn_${t}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/zod_core_events.cpp
    LIBS zod)
endforeach()
# The program that the end-to-end tests drive (not installed).
add_executable(zod_conn_probe ${CMAKE_CURRENT_LIST_DIR}/zod_conn_probe.cpp)
target_link_libraries(zod_conn_probe PRIVATE zod)
