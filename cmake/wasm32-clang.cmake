# A CMake toolchain for guests compiled with plain clang for wasm32, without a
# C library (zarvane/guest.h needs none):
#   cmake -DCMAKE_TOOLCHAIN_FILE=<prefix>/lib/cmake/zarvane/wasm32-clang.cmake ...
# Executables are linked modules named <target>.wasm that export what their
# code exports and have no entry point. The compilers are clang-14 and
# clang++-14 unless CMAKE_C_COMPILER and CMAKE_CXX_COMPILER say otherwise.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER clang-14)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER clang++-14)
endif()
set(CMAKE_C_COMPILER_TARGET wasm32)
set(CMAKE_CXX_COMPILER_TARGET wasm32)
set(CMAKE_CXX_FLAGS_INIT "-fno-exceptions -fno-rtti")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostdlib -Wl,--no-entry")
set(CMAKE_EXECUTABLE_SUFFIX_C .wasm)
set(CMAKE_EXECUTABLE_SUFFIX_CXX .wasm)
# Nothing to run the test programs of CMake's checks with.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

# When clang links with an -O option and finds wasm-opt on PATH, it runs
# wasm-opt on the module, which can inline guarded functions and misplace
# their guards. CMake's usual link rule passes the compile flags, -O2 or -O3
# among them, so this one leaves them out: run wasm-opt after zarvane-cli.
foreach(lang C CXX)
  set(CMAKE_${lang}_LINK_EXECUTABLE
    "<CMAKE_${lang}_COMPILER> <CMAKE_${lang}_LINK_FLAGS> <LINK_FLAGS> <OBJECTS> -o <TARGET> <LINK_LIBRARIES>")
endforeach()
