# Install rules: the shared library, the public headers, a CMake package config
# (find_package(vexnet) gives vexnet::vexnet) and a pkg-config file.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# The package version follows the library's own version when it has one.
get_target_property(vex_lib_version vexnet VERSION)
if(NOT vex_lib_version)
  set(vex_lib_version 1.8.0)
endif()

# Consumers of the installed package find the headers under the install prefix; inside
# this build they come from the source tree.
set_target_properties(vexnet PROPERTIES INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>;$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

install(TARGETS vexnet EXPORT vexnetTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/vexnet
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev FILES_MATCHING PATTERN "*.h")

set(vex_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vexnet)
install(EXPORT vexnetTargets NAMESPACE vexnet:: DESTINATION ${vex_cmake_dir} COMPONENT dev)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/vexnetConfig.cmake.in
                              ${CMAKE_CURRENT_BINARY_DIR}/vexnetConfig.cmake
                              INSTALL_DESTINATION ${vex_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/vexnetConfigVersion.cmake
                                 VERSION ${vex_lib_version} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexnetConfig.cmake
              ${CMAKE_CURRENT_BINARY_DIR}/vexnetConfigVersion.cmake
        DESTINATION ${vex_cmake_dir} COMPONENT dev)

# The pkg-config file finds the prefix from its own place, so it stays right for any
# --prefix given at install time.
file(RELATIVE_PATH vex_pc_to_prefix "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" vex_pc_to_prefix "${vex_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/vexnet.pc.in ${CMAKE_CURRENT_BINARY_DIR}/vexnet.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/vexnet.pc
        DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

# messages.md goes with the headers' documentation: vexnet.h points to it for the message ids.
install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md
        ${PROJECT_SOURCE_DIR}/docs/messages.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT dev)
