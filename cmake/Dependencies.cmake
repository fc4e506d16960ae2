# liblog comes from Debian's android-liblog-dev: headers under
# /usr/include/android, the library under /usr/lib/<multiarch>/android.
# CMAKE_LIBRARY_ARCHITECTURE is the multiarch triplet of the target, so a
# cross build finds its own copy.
find_path(ANDROID_LOG_INCLUDE_DIR android/log.h
  PATH_SUFFIXES android
  REQUIRED)
find_library(ANDROID_LOG_LIBRARY log
  HINTS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/android
  PATH_SUFFIXES android
  NO_CMAKE_SYSTEM_PATH
  REQUIRED)
add_library(android_liblog UNKNOWN IMPORTED)
set_target_properties(android_liblog PROPERTIES
  IMPORTED_LOCATION ${ANDROID_LOG_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${ANDROID_LOG_INCLUDE_DIR})

find_package(Threads REQUIRED)

if(BUILD_TESTING)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

# libsodium from Debian's libsodium-dev (BLAKE2b, Ed25519, scrypt) for signed
# update packages; linked dynamically like liblog. A cross build finds the
# target's copy through multiarch (libsodium-dev:arm64).
find_path(SODIUM_INCLUDE_DIR sodium.h REQUIRED)
find_library(SODIUM_LIBRARY sodium REQUIRED)
add_library(libsodium UNKNOWN IMPORTED)
set_target_properties(libsodium PROPERTIES
  IMPORTED_LOCATION ${SODIUM_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${SODIUM_INCLUDE_DIR})
