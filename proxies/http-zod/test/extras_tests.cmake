# Unit tests of the HTTP proxy's extras (tunnel, authentication, URL
# filters, internal URLs, HTML filter).
tarvens_unit_test(http_extras_html_filter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_extras_html_filter_test.cpp
  LIBS http_msg_support httpzod_extras)
tarvens_unit_test(http_extras_url_filter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_extras_url_filter_test.cpp
  LIBS http_msg_support httpzod_extras)
tarvens_unit_test(http_extras_internal_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_extras_internal_test.cpp
  LIBS http_msg_support httpzod_extras)
tarvens_unit_test(http_extras_auth_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/http_extras_auth_test.cpp
  LIBS http_msg_support httpzod_extras)
# Runs the HTML filter for tests/e2e/test_html_filter_oracle.py (not installed).
add_executable(html_filter_driver ${CMAKE_CURRENT_LIST_DIR}/html_filter_driver.cpp)
target_link_libraries(html_filter_driver PRIVATE http_msg_support httpzod_extras)
