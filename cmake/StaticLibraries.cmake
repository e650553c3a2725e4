# The static libraries of the release build, in place of the shared ones that
# pkg-config finds for other builds (same target names): Debian's own static
# archives of OpenSSL, zlib, c-ares, nghttp2 and libarchive, the libcurl that
# scripts/release-libs.sh builds into ZORVAK_CURL_PREFIX and the MariaDB
# Connector/C, with the SHA-2 login methods built in, that it builds into
# ZORVAK_MARIADB_PREFIX.
set(ZORVAK_CURL_PREFIX "" CACHE PATH "Prefix of the static libcurl built by scripts/release-libs.sh")
if(NOT EXISTS "${ZORVAK_CURL_PREFIX}/lib/libcurl.a")
  message(FATAL_ERROR "ZORVAK_CURL_PREFIX must name the first prefix that scripts/release-libs.sh printed")
endif()
set(ZORVAK_MARIADB_PREFIX "" CACHE PATH "Prefix of the static Connector/C built by scripts/release-libs.sh")
if(NOT EXISTS "${ZORVAK_MARIADB_PREFIX}/lib/mariadb/libmariadb.a")
  message(FATAL_ERROR "ZORVAK_MARIADB_PREFIX must name the second prefix that scripts/release-libs.sh printed")
endif()

foreach(archive ssl crypto z cares nghttp2 archive)
  find_library(ZORVAK_STATIC_${archive} NAMES lib${archive}.a REQUIRED NO_CACHE)
endforeach()
set(tls_libraries ${ZORVAK_STATIC_ssl} ${ZORVAK_STATIC_crypto} Threads::Threads ${CMAKE_DL_LIBS})

add_library(PkgConfig::CURL INTERFACE IMPORTED)
set_target_properties(PkgConfig::CURL PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZORVAK_CURL_PREFIX}/include"
  INTERFACE_LINK_LIBRARIES "${ZORVAK_CURL_PREFIX}/lib/libcurl.a;${ZORVAK_STATIC_nghttp2};${ZORVAK_STATIC_cares};${tls_libraries}")

add_library(PkgConfig::MARIADB INTERFACE IMPORTED)
set_target_properties(PkgConfig::MARIADB PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${ZORVAK_MARIADB_PREFIX}/include/mariadb"
  INTERFACE_LINK_LIBRARIES "${ZORVAK_MARIADB_PREFIX}/lib/mariadb/libmariadb.a;${ZORVAK_STATIC_z};${tls_libraries};m")

# The image archive's reader (installer/container/image_archive.cc): Debian's
# own static libarchive. Of it only the gzip filter and the tar reader are
# linked in, which need nothing but zlib.
add_library(PkgConfig::LIBARCHIVE INTERFACE IMPORTED)
set_target_properties(PkgConfig::LIBARCHIVE PROPERTIES
  INTERFACE_LINK_LIBRARIES "${ZORVAK_STATIC_archive};${ZORVAK_STATIC_z}")

# The database host's resolver (installer/db/host.cc), the c-ares that libcurl uses.
add_library(PkgConfig::CARES INTERFACE IMPORTED)
set_target_properties(PkgConfig::CARES PROPERTIES INTERFACE_LINK_LIBRARIES "${ZORVAK_STATIC_cares}")
