# Unit tests of the event transport: archive, frames, sockets, INI files.
set(evrep_transport_test_sources)
foreach(part archive codec frame socket ini)
  list(APPEND evrep_transport_test_sources ${CMAKE_CURRENT_LIST_DIR}/transport_${part}_test.cpp)
endforeach()
tarvens_unit_test(evrep_transport_unit SOURCES ${evrep_transport_test_sources} LIBS evrep)

# The program that the end-to-end tests drive the dispatcher client with.
add_executable(evrep_transport_driver ${CMAKE_CURRENT_LIST_DIR}/transport_driver.cpp)
target_link_libraries(evrep_transport_driver PRIVATE evrep Threads::Threads)
