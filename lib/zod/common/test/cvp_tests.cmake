# Unit tests of the CVP client agent, against a scripted server on loopback.
# scanagents_support.cpp is the program's recording reporter and log hook and
# a LibConfig over a map.
tarvens_unit_test(cvp_agent_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/cvp_agent_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
  LIBS zod)

# A driver that scans files through the CVP agent as a proxy does (end-to-end
# tests against tests/peers/cvp_server.py).
add_executable(cvp_driver ${CMAKE_CURRENT_LIST_DIR}/cvp_driver.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp)
target_link_libraries(cvp_driver PRIVATE zod)
