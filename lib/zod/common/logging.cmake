# Logging: SendLog, the log object and its threads, the log's view of the
# framework, and the proxy event reporter.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/logging.cpp
  ${CMAKE_CURRENT_LIST_DIR}/logging_framework.cpp)
target_sources(zod PRIVATE ${CMAKE_CURRENT_LIST_DIR}/ZOD_Reporter.cpp)
