set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${PRODUCTS})
add_compile_options(-O2 -g -Wall -Wextra -Werror)

# Built by `make test` only.
add_custom_target(host-tests)

enable_testing()
add_folders(GLOB sim)
add_folders(GLOB tools/*)
add_folders(GLOB tests/host)
add_folders(GLOB tests/fuzz)
add_folders(GLOB tests/system)
