# Helpers shared by every area's CMakeLists.

# The checkout's top folder, for the trees that build its libraries from elsewhere (fuzz/).
get_filename_component(SORVEL_ROOT ${CMAKE_CURRENT_LIST_DIR}/.. ABSOLUTE)

set(SORVEL_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)

# sorvel_library(<area> SOURCES ... DEPS ...): the library sorvel_<area>, built from src/<area>.
function(sorvel_library area)
  cmake_parse_arguments(L "" "" "SOURCES;DEPS" ${ARGN})
  add_library(sorvel_${area} STATIC ${L_SOURCES})
  target_include_directories(sorvel_${area} PUBLIC ${SORVEL_ROOT}/src)
  target_compile_options(sorvel_${area} PRIVATE ${SORVEL_WARNINGS})
  target_link_libraries(sorvel_${area} PUBLIC ${L_DEPS})
endfunction()

# sorvel_test(<name> LABEL <label> SOURCES ... DEPS ... [ENV ...] [TIMEOUT s]): one GoogleTest
# executable registered with CTest under its label.
function(sorvel_test name)
  cmake_parse_arguments(T "" "LABEL;TIMEOUT" "SOURCES;DEPS;ENV" ${ARGN})
  # The sanitizer build runs only the unit and integration suites; it builds nothing else.
  if(SORVEL_SANITIZE AND NOT T_LABEL MATCHES "^(unit|integration)$")
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_compile_options(${name} PRIVATE ${SORVEL_WARNINGS})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PRIVATE ${T_DEPS} sorvel_testing GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${T_LABEL}" TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "SORVEL_SOURCE_DIR=${CMAKE_SOURCE_DIR};${T_ENV}")
endfunction()
