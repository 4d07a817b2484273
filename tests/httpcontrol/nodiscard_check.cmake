# Run by webling_nodiscard_test: the probe that checks every event's outcome
# compiles, and the one that forgets is refused once for each of its calls.
#   cmake -DBUILD_DIR=... -DCAREFUL=target -DFORGETFUL=target -DCALLS=n -P nodiscard_check.cmake
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${CAREFUL}
  RESULT_VARIABLE careful_rc OUTPUT_VARIABLE careful_out ERROR_VARIABLE careful_out)
if(NOT careful_rc EQUAL 0)
  message(FATAL_ERROR "the careful probe does not compile, so the check proves nothing:\n${careful_out}")
endif()

execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${FORGETFUL}
  RESULT_VARIABLE forgetful_rc OUTPUT_VARIABLE forgetful_out ERROR_VARIABLE forgetful_out)
if(forgetful_rc EQUAL 0)
  message(FATAL_ERROR "an engine step that ignores its events' outcome compiled:\n${forgetful_out}")
endif()
string(REGEX MATCHALL "error: ignoring return value" refusals "${forgetful_out}")
list(LENGTH refusals count)
if(NOT count EQUAL CALLS)
  message(FATAL_ERROR "expected ${CALLS} refused calls, the compiler refused ${count}:\n${forgetful_out}")
endif()
message(STATUS "all ${count} forgotten checks refused")
