# Read by CTest after the end-to-end tests are discovered. The real-engine
# tests take the stand-in service's port and port 8768 on loopback, and so do
# the check's tests: the check reports whether port 8768 is free, and a
# real-engine test's container holds it meanwhile.
set_tests_properties(${e2e_docker_tests} PROPERTIES RESOURCE_LOCK "standin;port8768")
foreach(test IN LISTS e2e_tests)
  if(test MATCHES "^([^.]*/)?Check[A-Za-z]*\\.")
    set_tests_properties("${test}" PROPERTIES RESOURCE_LOCK "standin;port8768")
  endif()
endforeach()
