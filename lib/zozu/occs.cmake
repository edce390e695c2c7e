# The SMTP daemon's scanning layer with its virus-engine and CVP agents (zozu_occs):
# the dispatcher and agent table, the scanning settings readers, and the
# agent over libquenda.so, which is loaded by name at run time (only its
# records' layout is compiled in).  Links the mail-side support library,
# whose RVSendLog the layer logs through.
add_library(zozu_occs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/occs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/occs_cfg.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cvp.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vapi.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vapi_callback.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vapi_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/vapi_scanfile.cpp)
target_link_libraries(zozu_occs PUBLIC zozu fwall dududid_smtpd quenda_api ${CMAKE_DL_LIBS})

include(${CMAKE_CURRENT_LIST_DIR}/test/occs_tests.cmake)
