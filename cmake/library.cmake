# zarvane_library(<name> EXPORT_NAME <name> SOURCES ... [PUBLIC_LIBS ...]
#                 [PRIVATE_LIBS ...]): one layer of the project as a library
# target zarvane_<name> with the alias zarvane::<export name>, its public
# headers in include/, and both installed into the zarvane package.
function(zarvane_library target)
  cmake_parse_arguments(ARG "" "EXPORT_NAME" "SOURCES;PUBLIC_LIBS;PRIVATE_LIBS" ${ARGN})
  add_library(${target} ${ARG_SOURCES})
  add_library(zarvane::${ARG_EXPORT_NAME} ALIAS ${target})
  target_include_directories(${target} PUBLIC
    $<BUILD_INTERFACE:${CMAKE_CURRENT_SOURCE_DIR}/include>
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PUBLIC ${ARG_PUBLIC_LIBS} PRIVATE ${ARG_PRIVATE_LIBS})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${ARG_EXPORT_NAME})
  zarvane_warnings(${target})
  install(TARGETS ${target} EXPORT zarvane-targets)
  install(DIRECTORY include/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
endfunction()
