# The CVP client agent and the CVP record functions.  ZOZUConn::InitScanner
# creates the agent for "agent-type cvp" once CVPConn.h is in the tree.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CVPConn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CVPRecords.cpp)
