# Installation: zarvane-cli, the libraries, their public headers and a CMake
# package, so that another project can find_package(zarvane) and link
# zarvane::wasm (the module toolkit) or zarvane::processor.
include(CMakePackageConfigHelpers)

install(EXPORT zarvane-targets
  NAMESPACE zarvane::
  FILE zarvane-targets.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarvane)

configure_package_config_file(
  ${CMAKE_CURRENT_SOURCE_DIR}/cmake/zarvane-config.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarvane)
write_basic_package_version_file(
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config-version.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/zarvane-config-version.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/zarvane)
