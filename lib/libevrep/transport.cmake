# The event transport: archive encoding, frames, sockets, INI files and the
# dispatcher client, added to the event library.
target_sources(evrep PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/Archive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IniFile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Transfer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Sockets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/EventArchive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/IPCSender.cpp)
# The dispatcher client is a reporting channel (ChannelInterface, ManageableIF)
# and finds its INI file below the installation directory.
target_include_directories(evrep PUBLIC ${PROJECT_SOURCE_DIR}/lib/managed/include)
target_link_libraries(evrep PUBLIC logclient)
