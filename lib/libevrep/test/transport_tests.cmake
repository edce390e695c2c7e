# Unit tests of the event transport: archive, frames, sockets, INI files.
set(evrep_transport_test_sources)
foreach(part archive codec frame socket ini)
  if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/transport_${part}_test.cpp)
    list(APPEND evrep_transport_test_sources ${CMAKE_CURRENT_LIST_DIR}/transport_${part}_test.cpp)
  endif()
endforeach()
tarvens_unit_test(evrep_transport_unit SOURCES ${evrep_transport_test_sources} LIBS evrep)
