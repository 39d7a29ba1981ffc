# kest_test(NAME SOURCES... LIBS ...): a GoogleTest executable with the Qt-aware main, run by ctest
# under the offscreen platform. RUN_SERIAL: a test that times real lines runs with nothing beside it.
function(kest_test name)
  cmake_parse_arguments(KT "RUN_SERIAL" "TIMEOUT" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${KT_SOURCES})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
  target_link_libraries(${name} PRIVATE ${KT_LIBS} kest_test_main kest_test_support GTest::gtest)
  kest_test_code(${name})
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

# kest_test_code(TARGET): test code is built unoptimised (the program's own libraries keep their
# optimisation, so what the tests time is the program) and takes the test support's precompiled
# header: with both, a test builds in about half the time. The header is only taken where the
# definitions it was built with hold; the compiler says so where it is not. No test declares a
# Q_OBJECT class, so tests have no moc step (loading the header into an empty moc file cost more than
# the file); a test that declares one turns AUTOMOC back on for its target.
function(kest_test_code target)
  target_compile_options(${target} PRIVATE -O0 -Winvalid-pch)
  set_target_properties(${target} PROPERTIES AUTOMOC OFF AUTOUIC OFF)
  if(NOT target STREQUAL kest_test_support)
    target_precompile_headers(${target} REUSE_FROM kest_test_support)
  endif()
endfunction()
