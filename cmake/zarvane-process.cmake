# zarvane_process(<target> [OUTPUT <file>] [TABLE <name>] [DROP_FN <module>::<name>]
#                 [SLOTS scan|watermark])
#
# Runs zarvane-cli on the WebAssembly module that <target> links, as a
# post-build step, and writes the processed module beside it:
# <name>.processed.wasm for <name>.wasm, or <file> (relative to the current
# binary folder). TABLE, DROP_FN and SLOTS are zarvane-cli's --table,
# --drop-fn and --slots.
# The target's property ZARVANE_PROCESSED_FILE holds the path afterwards.
#
# zarvane-cli is the one of the zarvane package (zarvane::zarvane-cli), or,
# inside zarvane's own build, its zarvane-cli target; -DZARVANE_CLI=<path>
# names another. Run wasm-opt on the processed module, not on the target's.
function(zarvane_process target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "OUTPUT;TABLE;DROP_FN;SLOTS" "")
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "zarvane_process(${target}): unexpected arguments: ${ARG_UNPARSED_ARGUMENTS}")
  endif()
  if(NOT TARGET ${target})
    message(FATAL_ERROR "zarvane_process(${target}): no such target")
  endif()
  get_target_property(type ${target} TYPE)
  if(NOT type MATCHES "^(EXECUTABLE|SHARED_LIBRARY|MODULE_LIBRARY)$")
    message(FATAL_ERROR "zarvane_process(${target}): a ${type} is not a linked module")
  endif()

  if(ZARVANE_CLI)
    set(cli "${ZARVANE_CLI}")
  elseif(TARGET zarvane::zarvane-cli)
    set(cli zarvane::zarvane-cli)
  elseif(TARGET zarvane-cli)
    set(cli zarvane-cli)
  else()
    message(FATAL_ERROR "zarvane_process(${target}): no zarvane-cli (find_package(zarvane) first, or set ZARVANE_CLI)")
  endif()

  if(ARG_OUTPUT)
    cmake_path(ABSOLUTE_PATH ARG_OUTPUT BASE_DIRECTORY "${CMAKE_CURRENT_BINARY_DIR}" OUTPUT_VARIABLE output)
  else()
    set(output "$<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.processed.wasm")
  endif()
  set(options)
  if(DEFINED ARG_TABLE)
    list(APPEND options --table "${ARG_TABLE}")
  endif()
  if(DEFINED ARG_DROP_FN)
    list(APPEND options --drop-fn "${ARG_DROP_FN}")
  endif()
  if(DEFINED ARG_SLOTS)
    list(APPEND options --slots "${ARG_SLOTS}")
  endif()

  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND "${cli}" "$<TARGET_FILE:${target}>" -o "${output}" ${options}
    COMMENT "zarvane-cli: processing ${target}"
    VERBATIM)
  set_property(TARGET ${target} PROPERTY ZARVANE_PROCESSED_FILE "${output}")
endfunction()
