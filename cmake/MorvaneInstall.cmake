# `cmake --install` installs the record schema for programs outside this tree: every
# library named morvane_schema_* with the libraries it links (found by walking their
# link dependencies, so a new record library is covered by its name alone), their
# headers under include/morvane/ (a component's INTERNAL_HEADERS stay behind), and the
# CMake package `morvane_schema`:
#
#   find_package(morvane_schema CONFIG REQUIRED)
#   target_link_libraries(app PRIVATE morvane::schema_tx)   # morvane_<name> is morvane::<name>
#
# The daemon's own libraries are not installed.

include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(MORVANE_SCHEMA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/morvane_schema)
set(MORVANE_SCHEMA_INCLUDE_DIR ${CMAKE_INSTALL_INCLUDEDIR}/morvane)

# The packages that provide the imported targets the installed libraries link; the
# package file finds them again for the consumer.
set(MORVANE_SCHEMA_PACKAGE_OF_fmt::fmt fmt)

# Appends to `out_targets` the morvane targets `target` links, directly or not, and to
# `out_imported` the imported targets among them.
function(morvane_link_closure target out_targets out_imported)
  set(targets ${${out_targets}})
  set(imported ${${out_imported}})
  set(pending ${target})
  while(pending)
    list(POP_FRONT pending current)
    if(current IN_LIST targets)
      continue()
    endif()
    list(APPEND targets ${current})
    get_target_property(links ${current} LINK_LIBRARIES)
    foreach(link IN LISTS links)
      if(NOT TARGET ${link})
        continue()  # a plain system library such as dl
      endif()
      get_target_property(is_imported ${link} IMPORTED)
      if(is_imported)
        list(APPEND imported ${link})
      else()
        list(APPEND pending ${link})
      endif()
    endforeach()
  endwhile()
  list(REMOVE_DUPLICATES imported)
  set(${out_targets} ${targets} PARENT_SCOPE)
  set(${out_imported} ${imported} PARENT_SCOPE)
endfunction()

function(morvane_install_schema)
  get_property(components GLOBAL PROPERTY MORVANE_COMPONENTS)
  set(roots ${components})
  list(FILTER roots INCLUDE REGEX "^morvane_schema_")
  set(installed "")
  set(imported "")
  foreach(root IN LISTS roots)
    morvane_link_closure(${root} installed imported)
  endforeach()
  list(SORT installed)

  set(dependencies "")
  foreach(target IN LISTS imported)
    set(package ${MORVANE_SCHEMA_PACKAGE_OF_${target}})
    if(NOT package)
      message(FATAL_ERROR "The installed record schema links ${target}: name its package in "
                          "cmake/MorvaneInstall.cmake (MORVANE_SCHEMA_PACKAGE_OF_${target})")
    endif()
    list(APPEND dependencies ${package})
  endforeach()
  list(REMOVE_DUPLICATES dependencies)
  set(MORVANE_SCHEMA_DEPENDENCIES ${dependencies})

  foreach(target IN LISTS installed)
    string(REGEX REPLACE "^morvane_" "" export_name ${target})
    set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
    target_compile_features(${target} INTERFACE cxx_std_23)
    if(MORVANE_SANITIZE)
      # Libraries built with the sanitizers need their run-time libraries in every program
      # that links them. Whether the program's own code is instrumented is its own choice.
      target_link_options(${target} INTERFACE $<INSTALL_INTERFACE:-fsanitize=address,undefined>)
    endif()

    get_target_property(header_dir ${target} MORVANE_HEADER_DIR)
    if(header_dir)
      get_filename_component(folder ${header_dir} NAME)
      target_include_directories(${target} INTERFACE $<INSTALL_INTERFACE:${MORVANE_SCHEMA_INCLUDE_DIR}>)
      install(TARGETS ${target} EXPORT morvane_schema ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
      get_target_property(internal ${target} MORVANE_INTERNAL_HEADERS)
      set(excluded "")
      foreach(header IN LISTS internal)
        if(NOT EXISTS ${header_dir}/${header})
          message(FATAL_ERROR "${target}: internal header ${header} does not exist")
        endif()
        string(REGEX REPLACE "([][+.*?()^$|\\\\])" "\\\\\\1" pattern "${header_dir}/${header}")
        list(APPEND excluded REGEX "^${pattern}$" EXCLUDE)
      endforeach()
      install(DIRECTORY ${header_dir}/ DESTINATION ${MORVANE_SCHEMA_INCLUDE_DIR}/${folder}
              FILES_MATCHING PATTERN "*.hpp" ${excluded})
    else()
      # A library from outside src/ (the BLAKE3 object code) with its one public header.
      target_include_directories(${target} INTERFACE
                                 $<INSTALL_INTERFACE:${MORVANE_SCHEMA_INCLUDE_DIR}/${export_name}>)
      install(TARGETS ${target} EXPORT morvane_schema ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
              PUBLIC_HEADER DESTINATION ${MORVANE_SCHEMA_INCLUDE_DIR}/${export_name})
    endif()
  endforeach()

  install(EXPORT morvane_schema NAMESPACE morvane:: FILE morvane_schema-targets.cmake
          DESTINATION ${MORVANE_SCHEMA_CMAKE_DIR})
  configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/morvane_schema-config.cmake.in
                                ${PROJECT_BINARY_DIR}/morvane_schema-config.cmake
                                INSTALL_DESTINATION ${MORVANE_SCHEMA_CMAKE_DIR})
  write_basic_package_version_file(${PROJECT_BINARY_DIR}/morvane_schema-config-version.cmake
                                   VERSION ${PROJECT_VERSION} COMPATIBILITY SameMinorVersion)
  install(FILES ${PROJECT_BINARY_DIR}/morvane_schema-config.cmake
                ${PROJECT_BINARY_DIR}/morvane_schema-config-version.cmake
          DESTINATION ${MORVANE_SCHEMA_CMAKE_DIR})
endfunction()
