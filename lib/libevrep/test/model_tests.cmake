# Unit tests of the event model: one binary a source file model_<name>_test.cpp.
foreach(name conversions event propertybag channelutils translation reporter reporter_e2e)
  tarvens_unit_test(evrep_model_${name}_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/model_${name}_test.cpp
    LIBS evrep)
endforeach()
