# Read by cpack for each package format of the release: the run-time files, and
# the files of that format's own conventions (cmake/ReleasePackages.cmake).
if(CPACK_GENERATOR STREQUAL "DEB")
  set(CPACK_COMPONENTS_ALL Unspecified deb)
elseif(CPACK_GENERATOR STREQUAL "RPM")
  set(CPACK_COMPONENTS_ALL Unspecified rpm)
endif()
