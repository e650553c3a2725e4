# The values that the source holds in place of the vendor's secrets. A build with
# them runs, but the vendor's services refuse its requests; a release build
# refuses them (cmake/CheckReleaseSettings.cmake). Each setting named in
# ZORVAK_PLACEHOLDER_SETTINGS has its placeholder in ZORVAK_PLACEHOLDER_<setting>.
set(ZORVAK_PLACEHOLDER_SETTINGS COMPANY_FIELDS_AUTH USER_FIELDS_AUTH)
set(ZORVAK_PLACEHOLDER_COMPANY_FIELDS_AUTH "00000000000000000000000000000000")
set(ZORVAK_PLACEHOLDER_USER_FIELDS_AUTH "11111111111111111111111111111111")
