# Unit tests of the event model.
tarvens_unit_test(evrep_model_conversions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_conversions_test.cpp
  LIBS evrep)
tarvens_unit_test(evrep_model_event_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_event_test.cpp
  LIBS evrep)
tarvens_unit_test(evrep_model_propertybag_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_propertybag_test.cpp
  LIBS evrep)
tarvens_unit_test(evrep_model_channelutils_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_channelutils_test.cpp
  LIBS evrep)
tarvens_unit_test(evrep_model_translation_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_translation_test.cpp
  LIBS evrep)
tarvens_unit_test(evrep_model_reporter_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_reporter_test.cpp
  LIBS evrep)
tarvens_unit_test(evrep_model_reporter_e2e_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_reporter_e2e_test.cpp
  LIBS evrep)
