# Read by CTest after the real-engine tests are discovered: they take the
# stand-in service's port and port 8768 on loopback.
set_tests_properties(${e2e_docker_tests} PROPERTIES RESOURCE_LOCK "standin;port8768")
