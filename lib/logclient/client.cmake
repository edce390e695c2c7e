# The log-daemon client: records, sending, escaping, MD5 digest.
target_sources(logclient PRIVATE ${CMAKE_CURRENT_LIST_DIR}/tally.cpp)
target_link_libraries(logclient PUBLIC md)
