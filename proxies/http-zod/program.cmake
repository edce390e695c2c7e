# The HTTP proxy program: session, settings, relay and body scanning over
# the message layer httpzod_msg.
add_library(httpzod_session STATIC
  ${CMAKE_CURRENT_LIST_DIR}/HTTPProxy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPConn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPConnSettings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPRelay.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ContentHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPConnExtras.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPConnWebClients.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GopherConn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FTPWebConn.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPTransparentCheck.cpp)
target_link_libraries(httpzod_session PUBLIC httpzod_msg httpzod_extras)

add_executable(webrelay ${CMAKE_CURRENT_LIST_DIR}/webrelay.cpp)
target_link_libraries(webrelay PRIVATE httpzod_session)
install(TARGETS webrelay DESTINATION usr/local/bin)

include(${CMAKE_CURRENT_LIST_DIR}/test/program_tests.cmake)
