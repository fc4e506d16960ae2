# Debian package of the service: the binary goes where the camera's
# platform starts it, /usr/local/bin.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  set(_deb_arch arm64)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64)$")
  set(_deb_arch amd64)
else()
  set(_deb_arch ${CMAKE_SYSTEM_PROCESSOR})
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zorvik-update-app)
set(CPACK_PACKAGE_VERSION 3.0.0)
set(CPACK_PACKAGE_CONTACT "Zorvik camera firmware team <firmware@zorvik.invalid>")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr/local)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_deb_arch})
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "libc6 (>= 2.36), libstdc++6 (>= 12), android-liblog, libsodium23")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Camera software update service (update_app)")
# CPack puts the summary in front and indents every line itself.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "Applies one update package at boot: checks the battery, extracts the
package, installs the sections named by its bill list, runs the firmware
upgrade tool, shows progress on the status OLED, records the new version
and reboots.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
include(CPack)
