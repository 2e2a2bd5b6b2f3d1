# Builds examples/ as a separate project that finds LirraBridge through
# PACKAGE_DIR (the build tree or an install), then runs minimal_host under
# `lirra exec` on the built-in simulated camera until it has frames.
file(REMOVE_RECURSE ${WORK_DIR})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}
                        -DLirraBridge_DIR=${PACKAGE_DIR}
                        "-DCMAKE_C_FLAGS=${HOST_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${HOST_FLAGS}"
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring examples failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${WORK_DIR}
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building examples failed:\n${out}\n${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env --unset=LIRRA_SIM_SCENARIO
                        ${LIRRA} exec -- ${WORK_DIR}/minimal_host 1
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 240)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\n[1-9][0-9]* frames of 1280x720")
  message(FATAL_ERROR "minimal_host under lirra exec: status ${rc}\n${out}\n${err}")
endif()
string(REGEX MATCH "[0-9]+ frames of [0-9x]+" summary "${out}")
message(STATUS "minimal_host: ${summary}")
