# Installation: zarvane-cli, the libraries, their public headers and a CMake
# package, so that another project can find_package(zarvane) and link
# zarvane::wasm (the module toolkit) or zarvane::processor, or build a guest
# with zarvane::guest and process it with zarvane_process(). The package
# folder also holds wasm32-clang.cmake, a toolchain file for such guests.
include(CMakePackageConfigHelpers)

install(EXPORT zarvane-targets
  NAMESPACE zarvane::
  FILE zarvane-targets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarvane)

configure_package_config_file(
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zarvane-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarvane)
# Architecture-independent: guest projects for wasm32 (4-byte pointers) use
# the package for zarvane::guest and zarvane_process(); only the host
# libraries are tied to the architecture they were built for.
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config-version.cmake
  COMPATIBILITY SameMinorVersion
  ARCH_INDEPENDENT)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config-version.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zarvane-process.cmake
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/wasm32-clang.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarvane)
