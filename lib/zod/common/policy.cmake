# Access policy, policy caches, the agents' configuration accessor
# (LibConfig) and the authentication client.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/LibConfig.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PolicyCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ConnConfigPolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AuthConn.cpp)
