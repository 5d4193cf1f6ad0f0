# Runs ov5config once and checks the exit status and the output a script
# would see:
#   cmake -DPROGRAM=<ov5config> -DARGUMENTS=<a,b,..> -DSTATUS=<n> [-DOUTPUT=<regex>] -P RunTool.cmake
string(REPLACE "," ";" ARGUMENTS "${ARGUMENTS}")
execute_process(COMMAND ${PROGRAM} ${ARGUMENTS} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status STREQUAL STATUS)
  message(FATAL_ERROR "ov5config ${ARGUMENTS}: exit status ${status}, expected ${STATUS}\n${out}${err}")
endif()
if(DEFINED OUTPUT AND NOT "${out}${err}" MATCHES "${OUTPUT}")
  message(FATAL_ERROR "ov5config ${ARGUMENTS}: output does not match ${OUTPUT}:\n${out}${err}")
endif()
