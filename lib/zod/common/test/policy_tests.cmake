# Unit tests of the access-policy area: the agents' configuration accessor.
tarvens_unit_test(scanagents_libconfig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanagents_libconfig_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
  LIBS zod)
