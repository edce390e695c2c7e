tarvens_unit_test(xmllog_channel_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/xmllog_channel_test.cpp
  LIBS xmllog_core)
