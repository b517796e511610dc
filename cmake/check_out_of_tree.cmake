# Builds cmake/prefix_map_check in a folder outside its sources (SOURCE, BINARY) with the compiler
# of the main build (CXX, GENERATOR) and checks the result as the shipped library is checked.
file(REMOVE_RECURSE ${BINARY})
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DCMAKE_CXX_COMPILER=${CXX}
                        -DCMAKE_BUILD_TYPE=RelWithDebInfo
                RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "configuring the probe failed:\n${out}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BINARY} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "building the probe failed:\n${out}")
endif()
file(GLOB LIB ${BINARY}/libprobe.so)
include(${CMAKE_CURRENT_LIST_DIR}/check_paths.cmake)
