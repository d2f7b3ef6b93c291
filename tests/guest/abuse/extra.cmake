# The hostile programs try the request words the headers define, beside random ones.
file(GLOB abi_headers CONFIGURE_DEPENDS ${SYS}/abi/*.h)
set(known_requests ${GENERATED}/abuse/known_requests.h)
add_custom_command(OUTPUT ${known_requests}
    COMMAND mkdir -p ${GENERATED}/abuse
    COMMAND ${PYTHON} -B ${CMAKE_SOURCE_DIR}/tools/build/ioctl_requests.py ${known_requests} ${abi_headers}
    DEPENDS ${CMAKE_SOURCE_DIR}/tools/build/ioctl_requests.py ${abi_headers}
    COMMENT "Listing the known ioctl requests")
target_sources(objects_tests_abuse_hostile PRIVATE ${known_requests})
target_sources(objects_tests_abuse_hostile_ultrix PRIVATE ${known_requests})
target_sources(objects_tests_abuse_network PRIVATE ${known_requests})
