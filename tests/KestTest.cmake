# kest_test(NAME SOURCES... LIBS ...): a GoogleTest executable with the Qt-aware main, run by ctest
# under the offscreen platform. RUN_SERIAL: a test that times real lines runs with nothing beside it.
function(kest_test name)
  cmake_parse_arguments(KT "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/TestMain.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kest_test_support GTest::gtest)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT KT_TIMEOUT)
    set(KT_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${KT_TIMEOUT}
    ENVIRONMENT "QT_QPA_PLATFORM=offscreen;KEST_SOURCE_DIR=${CMAKE_SOURCE_DIR}")
  if(KT_RUN_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
