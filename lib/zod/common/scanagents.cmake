# Scan agents: the scan-agent interface and the no-op agent, the settings
# readers and the virus-engine agent.  The engine (libquenda.so) is loaded by
# name at run time; only its records' layout is compiled in.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ZOZUConn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ZozuCfg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/QdaConn.cpp)
target_link_libraries(zod PUBLIC zozu zozu_rvsendlog quenda_api ${CMAKE_DL_LIBS})

# InitScanner creates the CVP agent once CVPConn.cpp is compiled into the
# framework (keep this check after every source list of the framework).
get_target_property(zod_sources zod SOURCES)
list(FILTER zod_sources INCLUDE REGEX "/CVPConn\\.cpp$")
if(zod_sources)
  set_property(SOURCE ${CMAKE_CURRENT_LIST_DIR}/ZOZUConn.cpp APPEND PROPERTY COMPILE_DEFINITIONS ZOZU_HAVE_CVP=1)
endif()
