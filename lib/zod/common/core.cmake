# Framework core: exceptions, threads, MT-safe calls, zazazed-table, host
# matching, address and port texts, standard configuration with its source
# cache, and service bindings.
add_library(zod_core STATIC)
foreach(unit FWExceptions RWLock Semaphore HighWaterSemaphore Thread ThreadRunner
        MTSafe LibCopies Resolver Hash CoreEvents Rule Policy ConfigNumber UtilCommon NetAddr
        SrcCheckCache ProxyGlobals ProxyConfig ProxyCommon)
  target_sources(zod_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/${unit}.cpp ${CMAKE_CURRENT_LIST_DIR}/${unit}.h)
endforeach()
target_sources(zod_core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ProxyConfigure.cpp
  ${CMAKE_CURRENT_LIST_DIR}/SvcBindings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ProcessArgs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/HostAddr.h
  ${CMAKE_CURRENT_LIST_DIR}/HostIP.h
  ${CMAKE_CURRENT_LIST_DIR}/Operations.h)
# Transparent-port bindings initialise the NAT interface.
target_link_libraries(zod_core PUBLIC zod_logging zod_unix qfx morphtext evrep logclient)
