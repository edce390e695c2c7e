# The CVP client agent and its record functions, and the agent factory
# (ZOZUConn::InitScanner), which knows every agent and so sits above them.
add_library(zod_cvp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/CVPConn.cpp ${CMAKE_CURRENT_LIST_DIR}/CVPConn.h
  ${CMAKE_CURRENT_LIST_DIR}/CVPRecords.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ScanAgentFactory.cpp)
target_link_libraries(zod_cvp PUBLIC zod_scanagents zod_connection)
