# Framework core: exceptions, threads, MT-safe calls, zazazed-table, host
# matching, standard configuration and service bindings.
target_sources(zod PRIVATE
  ${CMAKE_CURRENT_SOURCE_DIR}/FWExceptions.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Lock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/RWLock.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Semaphore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/HighWaterSemaphore.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Thread.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ThreadRunner.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/MTSafe.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/LibCopies.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Resolver.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Hash.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/CoreEvents.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Rule.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/Policy.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/UtilCommon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProxyGlobals.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProxyConfig.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProxyCommon.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProxyConfigure.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/SvcBindings.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/ProcessArgs.cpp)
# Transparent-port bindings initialise the NAT interface.
target_link_libraries(zod PUBLIC qfx)
