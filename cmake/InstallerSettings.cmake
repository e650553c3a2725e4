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

if(ZORVAK_STATIC)
  include(${CMAKE_CURRENT_LIST_DIR}/CheckReleaseSettings.cmake)
endif()

# Settings are C++ string literals: escape backslashes and double quotes.
foreach(setting SUPPORT_ADDRESS VERSION_API_URL COMPANY_API_URL COMPANY_FIELDS_AUTH USER_FIELDS_AUTH DOWNLOAD_SITE_URL CA_BUNDLE)
  string(REPLACE "\\" "\\\\" escaped "${${setting}}")
  string(REPLACE "\"" "\\\"" escaped "${escaped}")
  set(${setting}_LITERAL "${escaped}")
endforeach()
configure_file(${CMAKE_CURRENT_LIST_DIR}/settings.h.in ${CMAKE_BINARY_DIR}/generated/installer/settings.h @ONLY)
