# CPack: Debian packages, one per install component (see CMakeLists.txt).
# `cpack -G DEB` in the build folder packs the tree as built. The programs and
# libraries carry paths of the installation prefix (catalogs, sample prints),
# so packages are made only from a build configured for /usr, as the presets
# are; a build for another prefix installs with `cmake --install` instead.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  message(STATUS "CMAKE_INSTALL_PREFIX is not /usr: no Debian packages from this build")
  return()
endif()
set(CPACK_GENERATOR DEB)
# cpack packs what is built and builds nothing itself, so that the package test
# (which runs cpack while other tests run) never starts a build in the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON CACHE INTERNAL "")
set(CPACK_PACKAGE_NAME vurosfm03)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "vurosfm03 developers")
set(CPACK_PACKAGE_CONTACT "vurosfm03 developers <vurosfm03-devel@example.org>")
set(CPACK_RESOURCE_FILE_LICENSE "${CMAKE_SOURCE_DIR}/COPYING")
set(CPACK_PACKAGING_INSTALL_PREFIX "${CMAKE_INSTALL_PREFIX}")
set(CPACK_STRIP_FILES ON)
set(CPACK_COMPONENTS_ALL ${_vuro_components})

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://example.org/vurosfm03")
# Depends from the shared libraries each package's files link (dpkg-shlibdeps),
# plus the packages of this build a component needs.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
# Libraries of this build that dpkg-shlibdeps meets: they come with our own
# packages, which the component dependencies below name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
    "${CMAKE_BINARY_DIR}/host" "${CMAKE_BINARY_DIR}/algorithm")

foreach(comp ${_vuro_components})
  string(TOUPPER ${comp} _C)
  set(CPACK_DEBIAN_${_C}_PACKAGE_NAME "${_vuro_package_${comp}}")
  set(CPACK_DEBIAN_${_C}_FILE_NAME DEB-DEFAULT)
endforeach()

set(CPACK_DEBIAN_DRIVER_DESCRIPTION
"Driver module for vuro2549 fingerprint sensors
vurosfm03.so drives the vuro2549 family of USB fingerprint sensors (vendor
0x2541, products 0x2547, 0x2548, 0x2549) for the biometric authentication
service: it enrolls a finger from ten presses, verifies and identifies
fingers and deletes enrolled ones. The package carries the module, its
fingerprint algorithm library (in a private directory), the message
catalogs, configuration samples and the state directory's tmpfiles.d entry.")
set(CPACK_DEBIAN_DRIVER_PACKAGE_SECTION misc)
set(CPACK_COMPONENT_DRIVER_DEPENDS hostlib)
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_SOURCE_DIR}/postinst")
set(CPACK_DEBIAN_DRIVER_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_HOSTLIB_DESCRIPTION
"Host library of the biometric authentication service
libbiohost loads biometric driver modules and offers the bio_* calls they
make: device record, status, result and notification codes, configuration,
the SQLite feature store and the host log.")
set(CPACK_DEBIAN_HOSTLIB_PACKAGE_SECTION libs)
# A public library: the shlibs file (CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS) and the
# ldconfig trigger. CPack's own maintainer scripts call ldconfig as well.
set(CPACK_DEBIAN_HOSTLIB_PACKAGE_CONTROL_EXTRA "${CMAKE_CURRENT_SOURCE_DIR}/libbiohost/triggers")

set(CPACK_DEBIAN_DEV_DESCRIPTION
"Host library of the biometric authentication service - development files
Headers, pkg-config file (biohost.pc, with the driver folder as variable
driverdir) and link name of libbiohost, for building driver modules against
it.")
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DEPENDS hostlib)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libglib2.0-dev")

set(CPACK_DEBIAN_CLI_DESCRIPTION
"Command-line front end of the biometric authentication host
biohost loads a driver module as the host service does and runs one of its
operations (discover, open, enroll, verify, identify, clean, list), printing
every prompt and the result.")
set(CPACK_DEBIAN_CLI_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_CLI_DEPENDS hostlib)
set(CPACK_DEBIAN_CLI_PACKAGE_RECOMMENDS vurosfm03)

if(VURO_WITH_SIMULATOR)
  string(APPEND CPACK_DEBIAN_CLI_DESCRIPTION "
With --simulate and the demo command it runs against a simulated sensor.")
  list(APPEND CPACK_COMPONENT_CLI_DEPENDS prints)
  # The simulated sensor needs umockdev's preload library at run time.
  set(CPACK_DEBIAN_CLI_PACKAGE_DEPENDS umockdev)

  set(CPACK_DEBIAN_PRINTS_DESCRIPTION
"Sample fingerprints for the simulated vuro2549 sensor
Four public-domain example fingerprint images (arch, loop-right, tented
arch, whorl) that the simulated sensor of biohost and vurosim presses.")
  set(CPACK_DEBIAN_PRINTS_PACKAGE_SECTION misc)
  set(CPACK_DEBIAN_PRINTS_PACKAGE_ARCHITECTURE all)
  set(CPACK_DEBIAN_PRINTS_PACKAGE_SHLIBDEPS OFF)

  set(CPACK_DEBIAN_SIMULATOR_DESCRIPTION
"Simulated vuro2549 fingerprint sensors on an emulated USB bus
vurosim plugs simulated sensors into an emulated USB bus (umockdev) that the
real libusb talks to, and runs a program with them; it also writes
impressions of simulated fingers as images.")
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_SECTION devel)
  set(CPACK_COMPONENT_SIMULATOR_DEPENDS prints)
  set(CPACK_DEBIAN_SIMULATOR_PACKAGE_DEPENDS umockdev)
endif()

include(CPack)
