cmake_minimum_required(VERSION 3.25)
# Configures the project with the end-to-end test seam in builds that are not test builds; each
# must stop with the guard's message. Run with cmake -P, SOURCE_DIR and WORK_DIR set.
set(cases
  "Release|ON"
  "RelWithDebInfo|ON"
  "MinSizeRel|ON"
  "None|ON"
  "Debug|OFF"
)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 type)
  list(GET parts 1 tests)
  if(type STREQUAL "None")  # no build type at all
    set(type "")
  endif()
  file(REMOVE_RECURSE "${WORK_DIR}/guard")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SOURCE_DIR}" -B "${WORK_DIR}/guard" -G Ninja
            -DCMAKE_BUILD_TYPE=${type} -DORVANTA_TEST_SEAM=ON -DORVANTA_BUILD_TESTS=${tests}
            -DORVANTA_BUILD_SHELL=OFF
    RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(result EQUAL 0 OR NOT err MATCHES "ORVANTA_TEST_SEAM is for test builds only")
    message(FATAL_ERROR "build type '${type}' with tests ${tests} accepted the test seam:\n${out}${err}")
  endif()
endforeach()
file(REMOVE_RECURSE "${WORK_DIR}/guard")
