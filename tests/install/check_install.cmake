# Installs the build into WORK_DIR/prefix, builds the example guests against
# it with the package's toolchain file (zarvane::guest, zarvane_process) and
# runs them in Node, then builds the host consumer and has it process the
# unprocessed C example in memory.
file(REMOVE_RECURSE ${WORK_DIR})
function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "failed: ${ARGV}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
foreach(installed bin/zarvane-cli include/zarvane/wasm/module.h include/zarvane/processor/processor.h
                  include/zarvane/trace/trace.h include/zarvane/base/result.h include/zarvane/guest.h
                  lib/cmake/zarvane/zarvane-process.cmake lib/cmake/zarvane/wasm32-clang.cmake)
  if(NOT EXISTS ${prefix}/${installed})
    message(FATAL_ERROR "not installed: ${installed}")
  endif()
endforeach()

if(GUESTS)
  set(guests ${WORK_DIR}/examples)
  run(${CMAKE_COMMAND} -S ${EXAMPLES_DIR} -B ${guests} -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
      -DCMAKE_TOOLCHAIN_FILE=${prefix}/lib/cmake/zarvane/wasm32-clang.cmake
      -DCMAKE_C_COMPILER=${CLANG} -DCMAKE_CXX_COMPILER=${CLANGXX})
  run(${CMAKE_COMMAND} --build ${guests})
  foreach(guest guest-c guest-cpp)
    if(NOT EXISTS ${guests}/${guest}.processed.wasm)
      message(FATAL_ERROR "zarvane_process wrote no ${guest}.processed.wasm")
    endif()
  endforeach()
  run(${NODE} ${EXAMPLES_DIR}/run.mjs ${guests})
  if(NOT run_output MATCHES "hello, world" OR NOT run_output MATCHES "dropped objects: apple, pear")
    message(FATAL_ERROR "unexpected output of the examples:\n${run_output}")
  endif()
  set(example ${guests}/guest-c.wasm)
endif()

run(${CMAKE_COMMAND} -S ${CONSUMER_DIR} -B ${WORK_DIR}/consumer -G ${GENERATOR}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} -DCMAKE_PREFIX_PATH=${prefix}
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINKER_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/consumer)
if(GUESTS)
  run(${WORK_DIR}/consumer/consumer ${example})
  if(NOT run_output MATCHES "^processed: [0-9]+ bytes")
    message(FATAL_ERROR "unexpected output of the consumer: ${run_output}")
  endif()
endif()
