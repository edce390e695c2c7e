# The connection access policy and its per-source caches, and the agents'
# configuration accessor (LibConfig).
add_library(zod_policy STATIC
  ${CMAKE_CURRENT_LIST_DIR}/ConnConfig.cpp ${CMAKE_CURRENT_LIST_DIR}/ConnConfig.h
  ${CMAKE_CURRENT_LIST_DIR}/ConnConfigPolicy.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PolicyCache.cpp
  ${CMAKE_CURRENT_LIST_DIR}/LibConfig.cpp ${CMAKE_CURRENT_LIST_DIR}/LibConfig.h)
target_link_libraries(zod_policy PUBLIC zod_core)
