# Unit tests of the framework core.  zod_core_events.cpp supplies the
# program's reporter hook and records the events for the assertions.
foreach(t exceptions threads table match mtsafe)
  tarvens_unit_test(zod_core_${t}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/zod_core_${t}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/zod_core_events.cpp
    LIBS zod)
endforeach()
