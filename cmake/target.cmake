# Everything that runs on the machine.
set(SYS ${CMAKE_SOURCE_DIR}/sys)
set(GENERATED ${CMAKE_BINARY_DIR}/generated)

add_compile_options(
    -O2 -g -march=mips1 -mabi=32 -mfp32 -mno-llsc -mno-abicalls -fno-pic -G0 -ffreestanding
    -ffile-prefix-map=${CMAKE_SOURCE_DIR}/= -Wall -Wextra -Werror -Wno-missing-field-initializers
    "$<$<COMPILE_LANGUAGE:CXX>:-std=c++20;-fno-threadsafe-statics;-fno-asynchronous-unwind-tables>"
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions;-fno-rtti;-fno-strict-aliasing>")
include_directories(${SYS} ${SYS}/lib/toolchain ${GENERATED})

# The call lists decide which headers exist, so they are expanded while configuring.
file(GLOB call_lists CONFIGURE_DEPENDS ${SYS}/abi/*.list)
set(call_generator ${CMAKE_SOURCE_DIR}/tools/build/syscalls.py)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${call_lists} ${call_generator})
execute_process(COMMAND ${PYTHON} ${call_generator} ${GENERATED}/syscalls ${call_lists} COMMAND_ERROR_IS_FATAL ANY)

include(cmake/kernel.cmake)
include(cmake/user.cmake)

add_folders(GLOB_RECURSE sys)
add_folders(GLOB_RECURSE common)
add_folders(GLOB user)
add_folders(GLOB lib)
add_folders(GLOB bench)
add_folders(GLOB tests/kernel)
add_folders(GLOB tests/guest)

kernel_image(GENERIC_USB ${SYS}/arch/pmax/conf/GENERIC_USB)
kernel_image(RAMDISK ${SYS}/arch/pmax/conf/RAMDISK)
