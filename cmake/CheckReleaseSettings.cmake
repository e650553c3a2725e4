# Refuses a release whose settings still hold the source's placeholders, naming
# each such setting. Included by the static build's configuration, and run on
# its own by scripts/release.sh before anything is built:
#   cmake -DCOMPANY_FIELDS_AUTH=... -DUSER_FIELDS_AUTH=... -P cmake/CheckReleaseSettings.cmake
# where a setting not given keeps its placeholder.
include(${CMAKE_CURRENT_LIST_DIR}/SettingPlaceholders.cmake)
set(placeholders_left "")
foreach(setting IN LISTS ZORVAK_PLACEHOLDER_SETTINGS)
  if(NOT DEFINED ${setting} OR "${${setting}}" STREQUAL "${ZORVAK_PLACEHOLDER_${setting}}")
    list(APPEND placeholders_left ${setting})
  endif()
endforeach()
if(placeholders_left)
  list(JOIN placeholders_left ", " names)
  message(FATAL_ERROR "A release cannot work with the source's placeholder values; give the real "
                      "ones (-D<setting>=...) for: ${names}")
endif()
