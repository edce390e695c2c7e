# Scan agents: the scan-agent interface and the no-op agent, the settings
# readers and the virus-engine agent, and the choice of a session's agent
# with what every relay needs around it (callback, verdicts).
# The engine (libquenda.so) is loaded by name at run time; only its
# records' layout is compiled in.
add_library(zod_scanagents STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ZOZUConn.cpp ${CMAKE_CURRENT_LIST_DIR}/ZOZUConn.h
  ${CMAKE_CURRENT_LIST_DIR}/ZozuCfg.cpp ${CMAKE_CURRENT_LIST_DIR}/ZozuCfg.h
  ${CMAKE_CURRENT_LIST_DIR}/QdaConn.cpp ${CMAKE_CURRENT_LIST_DIR}/QdaConn.h
  ${CMAKE_CURRENT_LIST_DIR}/ScanAgentChoice.cpp ${CMAKE_CURRENT_LIST_DIR}/ScanAgentChoice.h)
target_link_libraries(zod_scanagents PUBLIC zod_policy zozu zozu_rvsendlog quenda_api ${CMAKE_DL_LIBS})
