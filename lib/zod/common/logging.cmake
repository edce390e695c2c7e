# Logging: SendLog, the log object and its threads, and the proxy event
# reporter.  The log reads the framework through a LogEnvironment that a
# higher layer installs.
add_library(zod_logging STATIC
  ${CMAKE_CURRENT_LIST_DIR}/logging.cpp ${CMAKE_CURRENT_LIST_DIR}/logging.h
  ${CMAKE_CURRENT_LIST_DIR}/LogQueue.h ${CMAKE_CURRENT_LIST_DIR}/LogSpecific.h
  ${CMAKE_CURRENT_LIST_DIR}/ZOD_Reporter.cpp ${CMAKE_CURRENT_LIST_DIR}/ZOD_Reporter.h)
target_link_libraries(zod_logging PUBLIC evrep logclient Threads::Threads)
