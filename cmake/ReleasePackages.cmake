# The release's packages of the static installer (scripts/release.sh): a Debian
# package and an RPM package, each with the man page, the licence texts of
# everything linked in, the record of the versions linked in (LIBRARIES) and no
# dependency but a recommended Docker. The texts go into the build's
# release-doc/, from which scripts/release.sh also takes them for the tarball.
set(doc ${PROJECT_BINARY_DIR}/release-doc)
file(REMOVE_RECURSE ${doc})
file(MAKE_DIRECTORY ${doc}/licenses)

# What is linked in, and the Debian package whose copyright file covers it.
set(linked_components
    "OpenSSL=libssl-dev" "zlib=zlib1g-dev" "MariaDB-Connector-C=libmariadb-dev" "c-ares=libc-ares-dev"
    "nghttp2=libnghttp2-dev" "libarchive=libarchive-dev" "nlohmann-json=nlohmann-json3-dev" "GCC-runtime-libstdc++=libstdc++-12-dev"
    "GNU-C-library=libc6-dev")
set(copyright_text "zorvak-installer: the installer of the Zorvak call-statistics system for Asterisk.
Copyright: Zorvak <${SUPPORT_ADDRESS}>. All rights reserved.

The program is linked statically with the libraries below. Each one's copyright
and licence follow, as its Debian package states them; the licence texts that
they refer to under /usr/share/common-licenses/ are in that directory on Debian
systems and in licenses/ of the release tarball and the RPM package.

==== curl (libcurl) ====

")
file(READ ${ZORVAK_CURL_PREFIX}/share/licenses/curl/COPYING text)
string(APPEND copyright_text "${text}")
configure_file(${ZORVAK_CURL_PREFIX}/share/licenses/curl/COPYING ${doc}/licenses/curl.txt COPYONLY)
foreach(component IN LISTS linked_components)
  string(REPLACE "=" ";" component "${component}")
  list(GET component 0 name)
  list(GET component 1 package)
  file(REAL_PATH /usr/share/doc/${package}/copyright source)
  file(READ ${source} text)
  string(APPEND copyright_text "\n==== ${name} (Debian package ${package}) ====\n\n${text}")
  configure_file(${source} ${doc}/licenses/${name}.txt COPYONLY)
endforeach()
file(WRITE ${doc}/copyright "${copyright_text}")
foreach(license Apache-2.0 GPL-2 GPL-3 LGPL-2.1)
  configure_file(/usr/share/common-licenses/${license} ${doc}/licenses/common-licenses/${license} COPYONLY)
endforeach()

# What is linked in, at which versions: the record of scripts/release-libs.sh,
# also printed by --version.
file(STRINGS "${ZORVAK_LINKED_LIBRARIES}" linked_libraries REGEX "^[^#]")
list(JOIN linked_libraries "\n" linked_libraries)
file(WRITE ${doc}/LIBRARIES "# The libraries linked into zorvak-installer ${PROJECT_VERSION}, each built from Debian's
# packages: the library, its upstream version and, in brackets, the Debian
# source package and version it comes from. zorvak-installer --version prints
# the same list.
${linked_libraries}
")

# The man page and the README with this build's version; compressed without a
# time stamp or name, as Debian packages them.
file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/changelog changelog_head LIMIT_COUNT 1)
if(NOT changelog_head MATCHES "^zorvak-installer \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "packaging/changelog has no entry for version ${PROJECT_VERSION} on top")
endif()
# Both are made from the administrator's manual here, with this build's version
# (packaging/ holds the same pages with @VERSION@, for reading in the source).
execute_process(COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/make-docs.py man --version
                        ${PROJECT_VERSION} ${doc}/zorvak-installer.8 COMMAND_ERROR_IS_FATAL ANY)
execute_process(COMMAND python3 ${PROJECT_SOURCE_DIR}/scripts/make-docs.py readme --version
                        ${PROJECT_VERSION} ${doc}/README COMMAND_ERROR_IS_FATAL ANY)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/docs/administrator.md
                                                               ${PROJECT_SOURCE_DIR}/scripts/make-docs.py)
foreach(file zorvak-installer.8 copyright)
  execute_process(COMMAND gzip -9n -c ${doc}/${file} OUTPUT_FILE ${doc}/${file}.gz COMMAND_ERROR_IS_FATAL ANY)
endforeach()
execute_process(COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/packaging/changelog OUTPUT_FILE ${doc}/changelog.gz
                COMMAND_ERROR_IS_FATAL ANY)

install(FILES ${doc}/zorvak-installer.8.gz DESTINATION share/man/man8)
# Debian: the copyright file and the changelog; RPM: the licence directory.
install(FILES ${doc}/copyright ${doc}/changelog.gz DESTINATION share/doc/zorvak-installer COMPONENT deb
        EXCLUDE_FROM_ALL)
install(FILES ${doc}/LIBRARIES DESTINATION share/doc/zorvak-installer)
install(FILES ${PROJECT_SOURCE_DIR}/packaging/zorvak-installer.lintian-overrides DESTINATION share/lintian/overrides
        RENAME zorvak-installer COMPONENT deb EXCLUDE_FROM_ALL)
install(DIRECTORY ${doc}/licenses/ DESTINATION share/licenses/zorvak-installer COMPONENT rpm EXCLUDE_FROM_ALL)

set(CPACK_PACKAGE_NAME zorvak-installer)
set(CPACK_PACKAGE_VENDOR Zorvak)
set(CPACK_PACKAGE_CONTACT "Zorvak <${SUPPORT_ADDRESS}>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "installer of the Zorvak call-statistics system for Asterisk")
# The extended description; the summary above is its synopsis.
set(description "zorvak-installer is run once, from a terminal, on the host beside an Asterisk
IP-PBX. It asks for the customer identifier and the Asterisk database's
connection values, prepares the database for the statistics system (tables,
columns, indexes, engine and collation, a trigger and views), downloads the
system's Docker image archive, loads it and starts the container that serves
the web interface on port 8768.
.
This build is one static executable: it needs no shared library, only Docker.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
# Only the release's own components: the run-time files, then each format's.
set(CPACK_COMPONENTS_ALL_IN_ONE_PACKAGE ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_RPM_COMPONENT_INSTALL ON)
set(CPACK_PROJECT_CONFIG_FILE ${PROJECT_SOURCE_DIR}/cmake/ReleaseCPackOptions.cmake)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "Zorvak <${SUPPORT_ADDRESS}>")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS OFF)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "docker.io | docker-ce")

set(CPACK_RPM_FILE_NAME RPM-DEFAULT)
set(CPACK_RPM_PACKAGE_RELEASE 1)
set(CPACK_RPM_PACKAGE_LICENSE "Proprietary")
set(CPACK_RPM_PACKAGE_GROUP "Applications/System")
string(REPLACE "\n.\n" "\n\n" rpm_description "${description}")
set(CPACK_RPM_PACKAGE_DESCRIPTION "${rpm_description}")
set(CPACK_RPM_PACKAGE_AUTOREQPROV OFF)
# CPack has no field for a weak dependency; a line of the RPM header's preamble is one.
# rpmbuild's own post-install steps would strip the executable again and add
# build-id links: every package carries the same bytes as the tarball.
# Its time stamps are SOURCE_DATE_EPOCH's (scripts/release.sh sets it) and its
# build host a fixed name, so that a second build gives the same bytes.
set(CPACK_RPM_SPEC_MORE_DEFINE "Recommends: docker-ce
%global use_source_date_epoch_as_buildtime 1
%global clamp_mtime_to_source_date_epoch 1
%global _buildhost reproducible
%global __os_install_post %{nil}
%global _build_id_links none
%global debug_package %{nil}")
set(CPACK_RPM_EXCLUDE_FROM_AUTO_FILELIST_ADDITION /usr/share/man /usr/share/man/man8 /usr/share/licenses)
include(CPack)
