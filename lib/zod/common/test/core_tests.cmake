# Unit tests of the framework core, linked with the core layer alone.  zod_core_events.cpp supplies the
# program's reporter hook and records the events for the assertions.
foreach(t exceptions threads table match mtsafe config)
  tarvens_unit_test(zod_core_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_core_${t}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/zod_core_events.cpp
    LIBS zod_core)
endforeach()

# Driver of the end-to-end matching tests (look-ups answered by dnsmasq).
add_executable(zod_core_match_driver ${CMAKE_CURRENT_LIST_DIR}/zod_core_match_driver.cpp)
target_link_libraries(zod_core_match_driver PRIVATE zod)
# Driver of the end-to-end configuration tests.
add_executable(zod_core_config_driver ${CMAKE_CURRENT_LIST_DIR}/zod_core_config_driver.cpp)
target_link_libraries(zod_core_config_driver PRIVATE zod)
