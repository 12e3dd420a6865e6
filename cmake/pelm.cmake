# pelm_module(<name> DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...] [TEST_LABEL label]):
# one static library per module folder, linking DEPS publicly (the modules its headers include)
# and PRIVATE_DEPS privately (the modules only its sources include; scripts/check-includes
# checks both),  built from every *.cpp of the folder that is not a
# test; every *_test.cpp of the folder goes into one test program, pelm_<name>_tests.
# Fixtures shared by tests are compiled once: the folder's test_support.cpp and every
# *_test_support.cpp go into pelm_<name>_test_support, which the module's tests link and which
# other modules' tests name in their TEST_DEPS.
# Tests whose file name ends in _itest.cpp are integration tests (real SQLite, files, sockets).
# Tests whose file name ends in _ltest.cpp are load tests (short, bounded by ratios and limits
# measured in the same run), in pelm_<name>_ltests.
# pelm_test_code(<target>): the target is the tests' own code. A build with the undefined-
# behaviour sanitizer leaves it out of such code: it doubles the compile time of the tests'
# large case bodies, the most of a sanitizer build's time, while what it guards is the
# libraries' code under test, which keeps it (and the address sanitizer stays on everywhere).
function(pelm_test_code target)
  if(PELM_SANITIZE MATCHES "undefined")
    target_compile_options(${target} PRIVATE -fno-sanitize=undefined)
  endif()
endfunction()

# pelm_gtest(<target> <label>): registers a GoogleTest program's cases with CTest under the
# label: one test per case, or the whole program as one test with PELM_TESTS_BY_PROGRAM (its
# time limit that of all its cases together, under a sanitizer on two cores).
function(pelm_gtest target label)
  pelm_test_code(${target})
  if(PELM_TESTS_BY_PROGRAM)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES LABELS ${label} TIMEOUT 1800)
  else()
    gtest_discover_tests(${target} PROPERTIES LABELS ${label} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()

function(pelm_module name)
  cmake_parse_arguments(M "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_[il]?test\\.cpp$|[/_]test_support\\.cpp$")
  add_library(pelm_${name} STATIC ${sources})
  target_include_directories(pelm_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(pelm_${name} PUBLIC ${M_DEPS} PRIVATE ${M_PRIVATE_DEPS})

  if(NOT PELM_BUILD_TESTS)
    return()
  endif()
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*test_support.cpp)
  list(FILTER support INCLUDE REGEX "[/_]test_support\\.cpp$")
  set(support_library "")
  if(support)
    set(support_library pelm_${name}_test_support)
    add_library(${support_library} STATIC ${support})
    target_link_libraries(${support_library} PUBLIC pelm_${name} GTest::gtest
                          PRIVATE ${M_PRIVATE_DEPS} ${M_TEST_DEPS})
    pelm_test_code(${support_library})
  endif()
  foreach(kind unit integration load)
    if(kind STREQUAL "unit")
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
      set(target pelm_${name}_tests)
    elseif(kind STREQUAL "load")
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_ltest.cpp)
      set(target pelm_${name}_ltests)
    else()
      file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_itest.cpp)
      set(target pelm_${name}_itests)
    endif()
    if(tests)
      add_executable(${target} ${tests})
      target_link_libraries(${target} PRIVATE pelm_${name} ${support_library} ${M_TEST_DEPS}
                            GTest::gtest GTest::gmock GTest::gtest_main)
      pelm_gtest(${target} ${kind})
    endif()
  endforeach()
endfunction()
