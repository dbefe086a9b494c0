if(VELKIN_TESTS AND NOT VELKIN_FUZZ)
  include(GoogleTest)
endif()

# The tests' own code is built without optimisation in every build: it is little work beside the
# libraries and programs it calls, which keep the build's optimisation, and optimising it took a
# good share of each build's time (most of a sanitized one's).
set(VELKIN_TEST_OPTIONS -O0)

# velkin_library(<target> DEPS <targets...>): a library from src/*.cpp with its public include/ folder.
function(velkin_library target)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include
                                        PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/src)
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# velkin_tests(<target> DEPS <targets...>): one GoogleTest binary from tests/*_test.cpp.
function(velkin_tests target)
  if(VELKIN_FUZZ OR NOT VELKIN_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  add_executable(${target} ${sources})
  target_link_libraries(${target} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_options(${target} PRIVATE ${VELKIN_TEST_OPTIONS})
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60)
endfunction()
