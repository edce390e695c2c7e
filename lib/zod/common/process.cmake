# Process tree: start-up, daemon and watchdog, monitor and service
# children, the service loop, worker threads and the job queue.
add_library(zod_process STATIC)
foreach(unit Proxy ProxySignals StartupReport ProxyMonitor ServiceLoop ConnThreadPool)
  target_sources(zod_process PRIVATE ${CMAKE_CURRENT_LIST_DIR}/${unit}.cpp ${CMAKE_CURRENT_LIST_DIR}/${unit}.h)
endforeach()
target_sources(zod_process PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ProxyMessage.h)
target_link_libraries(zod_process PUBLIC zod_connection)
