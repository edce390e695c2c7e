# Connection framework: connection base class, socket/datagram/file streams,
# transparent proxying, network utilities, asynchronous I/O, the access
# checks of a client stream, the authentication client, the log's view of
# the framework (which reads the thread's connection), data buffers and their
# pools, whole-buffer writes and line reads, the wait for a client's first
# header, the hand-back of kept-alive client connections.
add_library(zod_connection STATIC)
foreach(unit ConnWait IOStream SockTransparency SockStream TCPStream UnixUDPStream FileStream
        NetUtil AsyncIO Connection AuthConn DataBuffer StreamData HeaderWait IdleReturn)
  target_sources(zod_connection PRIVATE ${CMAKE_CURRENT_LIST_DIR}/${unit}.cpp ${CMAKE_CURRENT_LIST_DIR}/${unit}.h)
endforeach()
target_sources(zod_connection PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ConnAdmission.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AuthCode.h
  ${CMAKE_CURRENT_LIST_DIR}/logging_framework.cpp)
target_link_libraries(zod_connection PUBLIC zod_policy)
