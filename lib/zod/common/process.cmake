# Process tree: start-up, daemon and watchdog, monitor and service
# children, the service loop, worker threads and the job queue.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Proxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProxySignals.cpp
  ${CMAKE_CURRENT_LIST_DIR}/StartupReport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProxyMonitor.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ServiceLoop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnThreadPool.cpp)
