# What `cmake --install` puts where, the CMake and pkg-config packages, and
# the cpack packages (.deb and .tar.gz). Included once from the top-level
# CMakeLists after every target exists.
#
# Install components:
#   Runtime       libLirraBridge.so.0*, the lirra tool and its man page, the
#                 udev rule (Linux); on Apple the launcher bundle
#   Development   LirraBridge.h, the libLirraBridge.so link, the CMake package
#                 (LirraBridge, target Lirra::Bridge) and lirra-bridge.pc
#   SimulatedBus  the simulated camera bus (built with LIRRA_DEPTHAI=simulated):
#                 its shared object, its headers under include/lirra-sim and
#                 the target Lirra::SimulatedBus. A bridge built against the
#                 simulated bus needs its shared object at run time.
include(CMakePackageConfigHelpers)

set(LIRRA_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/LirraBridge)

# ---------------------------------------------------------------------------
# The library and its header

install(TARGETS LirraBridge EXPORT LirraBridgeTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development
        RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)

# The header's clang module (import LirraBridge / @import LirraBridge;). It
# sits in include/LirraBridge/, where clang looks for a module of that name,
# so it never takes the shared name include/module.modulemap.
file(READ ${PROJECT_SOURCE_DIR}/Sources/Bridge/module.modulemap _lirra_modulemap)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/Sources/Bridge/module.modulemap)
string(REPLACE "header \"LirraBridge.h\"" "header \"../LirraBridge.h\"" _lirra_modulemap "${_lirra_modulemap}")
file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/install/module.modulemap CONTENT "${_lirra_modulemap}")
install(FILES ${PROJECT_BINARY_DIR}/install/module.modulemap
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/LirraBridge COMPONENT Development)

if(TARGET LirraSimulatedDepthai)
  install(TARGETS LirraSimulatedDepthai EXPORT LirraSimulatedBusTargets
          LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT SimulatedBus NAMELINK_COMPONENT SimulatedBus)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/Sources/SimulatedDepthai/include/
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lirra-sim COMPONENT SimulatedBus)
endif()

# ---------------------------------------------------------------------------
# The lirra tool and its man page

set_target_properties(lirra PROPERTIES INSTALL_RPATH "${LIRRA_INSTALL_RPATH_BIN}")
install(TARGETS lirra RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT Runtime)
if(LIRRA_MAN_PAGE)
  install(FILES ${LIRRA_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT Runtime)
endif()

if(APPLE)
  # The launcher bundle as it is built, for the host application to embed
  # under Contents/Library/LoginItems.
  install(TARGETS OpenLirraLauncher BUNDLE DESTINATION Library/LoginItems COMPONENT Runtime)
endif()

# udev: a user who is not root may open the cameras (vendor 03E7).
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(LIRRA_UDEV_RULES_DIR "lib/udev/rules.d" CACHE STRING
      "Where the udev rule is installed (relative to the install prefix unless absolute)")
  install(FILES ${PROJECT_SOURCE_DIR}/packaging/udev/60-lirra.rules
          DESTINATION ${LIRRA_UDEV_RULES_DIR} COMPONENT Runtime)
endif()

install(FILES ${PROJECT_SOURCE_DIR}/LICENSE ${PROJECT_SOURCE_DIR}/CHANGELOG.md ${PROJECT_SOURCE_DIR}/README.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR} COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/examples/CMakeLists.txt ${PROJECT_SOURCE_DIR}/examples/Makefile
              ${PROJECT_SOURCE_DIR}/examples/minimal_host.c ${PROJECT_SOURCE_DIR}/examples/host_example.c
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples COMPONENT Development)

# ---------------------------------------------------------------------------
# CMake package: installed, and usable straight from the build tree
# (-DLirraBridge_DIR=<build folder>).

write_basic_package_version_file(${PROJECT_BINARY_DIR}/LirraBridgeConfigVersion.cmake
                                 VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LirraBridgeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/install/LirraBridgeConfig.cmake
                              INSTALL_DESTINATION ${LIRRA_CMAKE_PACKAGE_DIR})
install(EXPORT LirraBridgeTargets NAMESPACE Lirra:: DESTINATION ${LIRRA_CMAKE_PACKAGE_DIR}
        COMPONENT Development)
if(TARGET LirraSimulatedDepthai)
  install(EXPORT LirraSimulatedBusTargets NAMESPACE Lirra:: DESTINATION ${LIRRA_CMAKE_PACKAGE_DIR}
          COMPONENT SimulatedBus)
endif()
install(FILES ${PROJECT_BINARY_DIR}/install/LirraBridgeConfig.cmake
              ${PROJECT_BINARY_DIR}/LirraBridgeConfigVersion.cmake
        DESTINATION ${LIRRA_CMAKE_PACKAGE_DIR} COMPONENT Development)

# Build tree: the same config file, with targets pointing into the build.
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/LirraBridgeConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/LirraBridgeConfig.cmake
                              INSTALL_DESTINATION ${PROJECT_BINARY_DIR}
                              INSTALL_PREFIX ${PROJECT_BINARY_DIR})
export(EXPORT LirraBridgeTargets NAMESPACE Lirra:: FILE ${PROJECT_BINARY_DIR}/LirraBridgeTargets.cmake)
if(TARGET LirraSimulatedDepthai)
  export(EXPORT LirraSimulatedBusTargets NAMESPACE Lirra:: FILE ${PROJECT_BINARY_DIR}/LirraSimulatedBusTargets.cmake)
endif()

# ---------------------------------------------------------------------------
# pkg-config: relocatable, the prefix is found from the .pc file's own place.

file(RELATIVE_PATH LIRRA_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" LIRRA_PC_TO_PREFIX "${LIRRA_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lirra-bridge.pc.in ${PROJECT_BINARY_DIR}/install/lirra-bridge.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/install/lirra-bridge.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig
        COMPONENT Development)

# ---------------------------------------------------------------------------
# cpack: one .deb (everything, installed under /usr) and one .tar.gz.

set(CPACK_PACKAGE_NAME lirra)
set(CPACK_PACKAGE_VENDOR "Lirra")
set(CPACK_PACKAGE_CONTACT "Lirra developers <lirra@localhost>")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_RESOURCE_FILE_LICENSE ${PROJECT_SOURCE_DIR}/LICENSE)
set(CPACK_GENERATOR "DEB;TGZ")
set(CPACK_SOURCE_GENERATOR "")
set(CPACK_STRIP_FILES OFF)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION libs)
# Library dependencies from the binaries themselves (dpkg-shlibdeps).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
if(LIRRA_DEPTHAI STREQUAL "simulated")
  # The tool shows the simulated bus to libusb through umockdev's preload
  # library, which it loads at run time.
  set(CPACK_DEBIAN_PACKAGE_DEPENDS "umockdev")
endif()
# The .deb installs under /usr; the .tar.gz is a relocatable tree.
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_BINARY_DIR}/LirraCPackOptions.cmake)
file(WRITE ${PROJECT_BINARY_DIR}/LirraCPackOptions.cmake
     "if(CPACK_GENERATOR STREQUAL \"DEB\")\n  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)\nendif()\n")
include(CPack)
