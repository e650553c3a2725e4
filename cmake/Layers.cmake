# The include roots of the installer's layers. Each layer's library publishes its
# own folder and nothing else, under the folder's name: a target that links the
# console includes "console/console.h", and a layer that does not link another
# cannot include that layer's headers, so no include can point from a lower
# layer to a higher one. Each root is a directory of the build that holds one
# link, to the layer's folder.
function(zorvak_publish_layer target folder)
  set(root ${PROJECT_BINARY_DIR}/layers/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/installer/${folder} ${root}/${folder} SYMBOLIC)
  target_include_directories(${target} PUBLIC ${root})
endfunction()

# The records that every layer shares (the error values, the vendor's records,
# the statistics system's fixed names) and the build's settings, without the
# rest of installer/: the driver's own headers stay the driver's.
set(zorvak_records_root ${PROJECT_BINARY_DIR}/layers/records)
file(MAKE_DIRECTORY ${zorvak_records_root})
foreach(header error.h statistics_system.h vendor_records.h)
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/installer/${header} ${zorvak_records_root}/${header}
       SYMBOLIC)
endforeach()
add_library(records INTERFACE)
target_include_directories(records INTERFACE ${zorvak_records_root}
                                             ${CMAKE_BINARY_DIR}/generated/installer)
