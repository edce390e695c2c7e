# Unit tests of the event model.
tarvens_unit_test(evrep_model_conversions_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_conversions_test.cpp
  LIBS evrep)
