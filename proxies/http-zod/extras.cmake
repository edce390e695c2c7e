# The HTTP proxy's tunnel, proxy authentication, URL list and category
# filters, internal URL space and HTML active-content filter.
add_library(httpzod_extras STATIC
  ${CMAKE_CURRENT_LIST_DIR}/html_filter/html_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_filter/html_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/URLListFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/URLRequestFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CyberPatrolAuth.cpp)
target_include_directories(httpzod_extras PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/html_filter)
target_link_libraries(httpzod_extras PUBLIC httpzod_msg)

if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/test/extras_tests.cmake)
  include(${CMAKE_CURRENT_LIST_DIR}/test/extras_tests.cmake)
endif()
