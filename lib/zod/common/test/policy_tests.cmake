# Unit tests of the access-policy area: the agents' configuration accessor.
tarvens_unit_test(scanagents_libconfig_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/scanagents_libconfig_test.cpp ${CMAKE_CURRENT_LIST_DIR}/scanagents_support.cpp
  LIBS zod)

# Access policy, policy caches and the authentication client.
foreach(t access cache auth)
  tarvens_unit_test(zod_policy_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_policy_${t}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/zod_core_events.cpp
    LIBS zod)
endforeach()
# Drivers of the end-to-end policy and authentication tests (not installed).
add_executable(zod_policy_driver ${CMAKE_CURRENT_LIST_DIR}/zod_policy_driver.cpp)
target_link_libraries(zod_policy_driver PRIVATE zod)
add_executable(zod_auth_driver ${CMAKE_CURRENT_LIST_DIR}/zod_auth_driver.cpp)
target_link_libraries(zod_auth_driver PRIVATE zod)
