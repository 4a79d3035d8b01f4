# Installation: libkavro.so with its SONAME, the public header, a CMake package
# (find_package(Kavro) gives the imported target Kavro::kavro) and a pkg-config
# file. The P2P stand-ins, the test device and the test programs are fixtures
# of this tree and are not installed; a deployment puts the vendors' libraries
# in p2p/x64/<vendor>/ beside the installed library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set_target_properties(kavro PROPERTIES VERSION ${PROJECT_VERSION} SOVERSION ${PROJECT_VERSION_MAJOR})
# Hosts in this tree include the header from the sources; installed hosts from
# the prefix.
set_property(TARGET kavro PROPERTY INTERFACE_INCLUDE_DIRECTORIES
  "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/include>" "$<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>")

set(KAVRO_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Kavro)
install(TARGETS kavro EXPORT KavroTargets LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/kavro.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT KavroTargets NAMESPACE Kavro:: FILE KavroTargets.cmake DESTINATION ${KAVRO_CMAKE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/KavroConfig.cmake.in ${CMAKE_BINARY_DIR}/KavroConfig.cmake
  INSTALL_DESTINATION ${KAVRO_CMAKE_DIR})
# The library's binary interface changes with the major version, as its SONAME.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/KavroConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/KavroConfig.cmake ${CMAKE_BINARY_DIR}/KavroConfigVersion.cmake
  DESTINATION ${KAVRO_CMAKE_DIR})

# The pkg-config file finds the prefix from its own place, so a tree installed
# with --prefix or DESTDIR, or moved afterwards, stays usable.
foreach(dir IN ITEMS LIBDIR INCLUDEDIR)
  if(IS_ABSOLUTE "${CMAKE_INSTALL_${dir}}")
    set(KAVRO_PC_${dir} "${CMAKE_INSTALL_${dir}}")
  else()
    set(KAVRO_PC_${dir} "\${prefix}/${CMAKE_INSTALL_${dir}}")
  endif()
endforeach()
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(KAVRO_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH KAVRO_PC_UP "/root/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/root")
  string(REGEX REPLACE "/$" "" KAVRO_PC_UP "${KAVRO_PC_UP}")
  set(KAVRO_PC_PREFIX "\${pcfiledir}/${KAVRO_PC_UP}")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/kavro.pc.in ${CMAKE_BINARY_DIR}/kavro.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/kavro.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
