# Configures, builds and runs the ThreadSanitizer soak of the device layer (cmake -P, from CTest).
# In: PARV_SOURCE (the repository), SOAK_BINARY (its build folder), SOAK_SECONDS, SOAK_PROGRAM (the soak
# to run, coreaudio_soak unless given).
if(NOT SOAK_PROGRAM)
  set(SOAK_PROGRAM coreaudio_soak)
endif()
find_program(ccache ccache)
set(launcher)
if(ccache)
  set(launcher -DCMAKE_CXX_COMPILER_LAUNCHER=${ccache})
endif()
if(NOT EXISTS ${SOAK_BINARY}/build.ninja)
  execute_process(COMMAND ${CMAKE_COMMAND} -S ${PARV_SOURCE}/apps/engine/audio/tests/tsan -B ${SOAK_BINARY} -G Ninja
      -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPARV_SOURCE=${PARV_SOURCE} ${launcher}
    RESULT_VARIABLE configured)
  if(NOT configured EQUAL 0)
    message(FATAL_ERROR "soak configuration failed")
  endif()
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${SOAK_BINARY} -j 2 RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "soak build failed")
endif()
set(ENV{TSAN_OPTIONS} "halt_on_error=1 exitcode=66 second_deadlock_stack=1")
execute_process(COMMAND ${SOAK_BINARY}/${SOAK_PROGRAM} ${SOAK_SECONDS} RESULT_VARIABLE ran)
if(NOT ran EQUAL 0)
  message(FATAL_ERROR "soak failed (${ran})")
endif()
