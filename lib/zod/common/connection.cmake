# Connection framework: connection base class and its configuration data,
# socket/datagram/file streams, transparent proxying, network utilities and
# asynchronous I/O.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ConnWait.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IOStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SockTransparency.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SockStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TCPStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/UnixUDPStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/FileStream.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetUtil.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AsyncIO.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Connection.cpp)
