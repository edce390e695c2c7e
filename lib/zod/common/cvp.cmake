# The CVP client agent and the CVP record functions.  ZOZUConn::InitScanner
# creates the agent for "agent-type cvp" once CVPConn.h is in the tree.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/CVPConn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CVPRecords.cpp)
# This list comes after the scan agents' own, so tell InitScanner here that
# the CVP agent is compiled in.
set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/ZOZUConn.cpp APPEND PROPERTY COMPILE_DEFINITIONS ZOZU_HAVE_CVP=1)
