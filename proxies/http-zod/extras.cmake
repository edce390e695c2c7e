# The HTTP proxy's tunnel, proxy authentication, URL list and category
# filters, internal URL space and HTML active-content filter.

# The internal URL space's pictures are compiled into the program: one byte
# array per file of internal/, written at configure time.
set(_httpx_files audio.gif binary.gif blank.gif gif.gif html.gif image.gif jpeg.gif
    link.gif menu.gif search.gif telnet.gif text.gif video.gif brackwell.jpg)
set(_httpx_src "// Generated from proxies/http-zod/internal/ by extras.cmake.\n#include \"InternalURLHandler.h\"\n\nnamespace httpzod {\n\n")
set(_httpx_rows "")
set(_httpx_n 0)
foreach(_f ${_httpx_files})
  set(_path ${CMAKE_CURRENT_LIST_DIR}/internal/${_f})
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_path})
  file(READ ${_path} _hex HEX)
  file(SIZE ${_path} _size)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," _bytes "${_hex}")
  string(APPEND _httpx_src "static const unsigned char file${_httpx_n}[] = {${_bytes}};\nstatic const int size${_httpx_n} = ${_size};\n")
  string(APPEND _httpx_rows "    {\"${_f}\", file${_httpx_n}, &size${_httpx_n}},\n")
  math(EXPR _httpx_n "${_httpx_n} + 1")
endforeach()
string(APPEND _httpx_src "const intern_file internal_files[] = {\n${_httpx_rows}    {nullptr, nullptr, nullptr}};\n\n}  // namespace httpzod\n")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/InternalFiles.cpp.new "${_httpx_src}")
configure_file(${CMAKE_CURRENT_BINARY_DIR}/InternalFiles.cpp.new ${CMAKE_CURRENT_BINARY_DIR}/InternalFiles.cpp COPYONLY)

add_library(httpzod_extras STATIC
  ${CMAKE_CURRENT_LIST_DIR}/html_filter/html_policy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/html_filter/html_filter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/URLListFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/URLRequestFilter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/CyberPatrolAuth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InternalURLHandler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPAuth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HTTPPlug.cpp
  ${CMAKE_CURRENT_BINARY_DIR}/InternalFiles.cpp)
target_include_directories(httpzod_extras PUBLIC ${CMAKE_CURRENT_LIST_DIR} ${CMAKE_CURRENT_LIST_DIR}/html_filter)
target_link_libraries(httpzod_extras PUBLIC httpzod_msg)

include(${CMAKE_CURRENT_LIST_DIR}/test/extras_tests.cmake)
