# The event transport: archive encoding, frames, sockets, INI files and the
# dispatcher client, added to the event library.
target_sources(evrep PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IniFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sockets.cpp)
