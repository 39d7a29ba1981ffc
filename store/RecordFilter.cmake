target_sources(kest_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/RecordFilter.h ${CMAKE_CURRENT_LIST_DIR}/RecordFilter.cpp)
