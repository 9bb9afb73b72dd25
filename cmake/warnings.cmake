# Warning flags for every target of the project: zarvane_warnings(<target>).
function(zarvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wimplicit-fallthrough)
  if(ZARVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
