# The installer's settings are fixed when it is built. Production values are the
# defaults here; the access tokens have placeholders only and must be given at
# configure time (-DCOMPANY_FIELDS_AUTH=... -DUSER_FIELDS_AUTH=...).
set(SUPPORT_ADDRESS "support@zorvak.ru" CACHE STRING "Support address shown in failure messages")
set(VERSION_API_URL "https://api.zorvak.ru/api" CACHE STRING "URL of the vendor's version service")
set(COMPANY_API_URL "https://lk.zorvak.ru/stat/api.php" CACHE STRING "URL of the vendor's company and user service")
include(${CMAKE_CURRENT_LIST_DIR}/SettingPlaceholders.cmake)
set(COMPANY_FIELDS_AUTH "${ZORVAK_PLACEHOLDER_COMPANY_FIELDS_AUTH}" CACHE STRING "Access token of the company request (secret)")
set(USER_FIELDS_AUTH "${ZORVAK_PLACEHOLDER_USER_FIELDS_AUTH}" CACHE STRING "Access token of the administrator request (secret)")
set(DOWNLOAD_SITE_URL "https://dl.zorvak.ru" CACHE STRING "Vendor download site: scheme and host, no path")
set(CA_BUNDLE "" CACHE FILEPATH "PEM file of certificate authorities replacing the system store (empty: system store)")

foreach(token COMPANY_FIELDS_AUTH USER_FIELDS_AUTH)
  if(NOT "${${token}}" MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${token} must be 32 lowercase hexadecimal characters")
  endif()
  string(LENGTH "${${token}}" token_length)
  if(NOT token_length EQUAL 32)
    message(FATAL_ERROR "${token} must be 32 lowercase hexadecimal characters, not ${token_length}")
  endif()
endforeach()

foreach(url VERSION_API_URL COMPANY_API_URL DOWNLOAD_SITE_URL)
  if(NOT "${${url}}" MATCHES "^https://")
    message(FATAL_ERROR "${url} must be an https:// URL")
  endif()
endforeach()
if(DOWNLOAD_SITE_URL MATCHES "^https://[^/]+/")
  message(FATAL_ERROR "DOWNLOAD_SITE_URL is the scheme and host only, without a path or closing /")
endif()

# The libraries a static build links in, as scripts/release-libs.sh recorded
# them (each library, its upstream version, the Debian source package and
# version): --version prints them and the release ships them as LIBRARIES.
set(LINKED_LIBRARIES_LITERAL "")
if(ZORVAK_STATIC)
  include(${CMAKE_CURRENT_LIST_DIR}/CheckReleaseSettings.cmake)
  set(ZORVAK_LINKED_LIBRARIES "" CACHE FILEPATH
      "Record of the libraries linked in: the third line that scripts/release-libs.sh printed")
  if(NOT EXISTS "${ZORVAK_LINKED_LIBRARIES}")
    message(FATAL_ERROR "ZORVAK_LINKED_LIBRARIES must name the record that scripts/release-libs.sh printed")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${ZORVAK_LINKED_LIBRARIES}")
  file(STRINGS "${ZORVAK_LINKED_LIBRARIES}" linked_libraries REGEX "^[^#]")
  # Nothing in a line can end the C++ literal it goes into.
  foreach(library IN LISTS linked_libraries)
    if(NOT library MATCHES "^[a-z0-9+.-]+ [A-Za-z0-9+.~:-]+ \\([a-z0-9+.-]+ [A-Za-z0-9+.~:-]+\\)$")
      message(FATAL_ERROR "${ZORVAK_LINKED_LIBRARIES}: not a line of the record: ${library}")
    endif()
    string(APPEND LINKED_LIBRARIES_LITERAL "${library}\\n")
  endforeach()
endif()

# Settings are C++ string literals: escape backslashes and double quotes.
foreach(setting SUPPORT_ADDRESS VERSION_API_URL COMPANY_API_URL COMPANY_FIELDS_AUTH USER_FIELDS_AUTH DOWNLOAD_SITE_URL CA_BUNDLE)
  string(REPLACE "\\" "\\\\" escaped "${${setting}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  set(${setting}_LITERAL "${escaped}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${CMAKE_BINARY_DIR}/generated/installer/settings.h @ONLY)
