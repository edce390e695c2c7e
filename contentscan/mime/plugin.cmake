# EFMTmime.so: the MIME format plug-in (header strings and
# encoder, the message and part objects, accessors and disclaimers) over the
# charset decoders (mimecharset) and the MIME kit.  mimeplugin_core holds
# the same code for the unit tests.
include(${PROJECT_SOURCE_DIR}/contentscan/sdk/EPluginDir.cmake)

add_library(mimeplugin_objs OBJECT
  ${CMAKE_CURRENT_LIST_DIR}/HeaderString.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MIMEMessageEncoder.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MIMEPrefs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JOXBaseMIME.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JOXMIMEAtt.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JOXMIMEMsg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/JOXMIMEMsgText.cpp
  ${CMAKE_CURRENT_LIST_DIR}/MIMEPlugin.cpp)
target_include_directories(mimeplugin_objs PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(mimeplugin_objs PUBLIC mimecharset jox_sdk jox_dwstream)
set_target_properties(mimeplugin_objs PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
  POSITION_INDEPENDENT_CODE ON)

add_library(EFMTmime MODULE $<TARGET_OBJECTS:mimeplugin_objs>)
# The kit and the decoders stay private to the plug-in.
target_link_options(EFMTmime PRIVATE -Wl,--exclude-libs,ALL)
target_link_libraries(EFMTmime PRIVATE mimecharset jox_sdk jox_dwstream)
set_target_properties(EFMTmime PROPERTIES PREFIX "" SUFFIX ".so" OUTPUT_NAME EFMTmime
  CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)

add_library(mimeplugin_core STATIC $<TARGET_OBJECTS:mimeplugin_objs>)
target_link_libraries(mimeplugin_core PUBLIC mimecharset jox_sdk jox_dwstream)
target_include_directories(mimeplugin_core PUBLIC ${CMAKE_CURRENT_LIST_DIR})

install(TARGETS EFMTmime LIBRARY DESTINATION ${TARVENS_EPLUGIN_DIR} COMPONENT mime)
# Under LANG=C the language code is empty: the English texts serve that too.
install(FILES ${CMAKE_CURRENT_LIST_DIR}/resources/mimemsg_eng.xml DESTINATION ${TARVENS_EPLUGIN_DIR} COMPONENT mime)
install(FILES ${CMAKE_CURRENT_LIST_DIR}/resources/mimemsg_eng.xml DESTINATION ${TARVENS_EPLUGIN_DIR}
  RENAME mimemsg_.xml COMPONENT mime)

add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/test/plugin ${CMAKE_CURRENT_BINARY_DIR}/test_plugin)
