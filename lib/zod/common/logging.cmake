# Logging: SendLog, the log object and its threads, the proxy event reporter.
add_library(zod_logging STATIC ${CMAKE_CURRENT_LIST_DIR}/logging.cpp)
target_include_directories(zod_logging PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(zod_logging PUBLIC logclient Threads::Threads)
target_link_libraries(zod PUBLIC zod_logging)
