# Warning flags for every target of the project: zarvane_warnings(<target>).
function(zarvane_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Wshadow
    -Wnon-virtual-dtor -Wimplicit-fallthrough)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    # g++ 12 at -O3 reports overflows, overreads, overlaps and out-of-bounds
    # accesses inside libstdc++'s own string and vector code that cannot
    # happen (GCC bugs 105329, 105651, 106199, 107852); they come and go with
    # unrelated changes to inlining.
    target_compile_options(${target} PRIVATE -Wno-stringop-overflow -Wno-stringop-overread -Wno-restrict
      -Wno-array-bounds)
  endif()
  if(ZARVANE_WERROR)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()
