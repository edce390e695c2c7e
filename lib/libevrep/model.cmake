# Sources of the event model: events and contexts, property bags, the
# reporter front end and chain, text conversions, translation tables and the
# reporting XML helpers.
target_sources(evrep PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/ReportableEventTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/GWEvent.cpp
  ${CMAKE_CURRENT_LIST_DIR}/PropertyBag.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Reporter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReportingModes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ReporterChain.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TextConvert.cpp
  ${CMAKE_CURRENT_LIST_DIR}/TranslationTable.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ChannelUtils.cpp)
target_link_libraries(evrep PUBLIC morphtext xerces-c)
