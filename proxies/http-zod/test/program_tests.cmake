# Unit tests of the HTTP proxy's session, settings maps and content relay.
tarvens_unit_test(http_proxy_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_proxy_unit_test.cpp
  LIBS httpzod_session)
# Unit tests of the proxy's FTP and Gopher clients for web clients.
tarvens_unit_test(http_webclient_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_webclient_test.cpp
  LIBS httpzod_session)

# The start-up check of transparent mode against a loopback handoff proxy.
tarvens_unit_test(http_transparent_check_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_transparent_check_test.cpp
  LIBS httpzod_session)
