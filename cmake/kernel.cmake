# Kernel objects and images. A source is compiled once; an image differs by what it links.

add_library(kernel_flags INTERFACE)
target_include_directories(kernel_flags INTERFACE ${CMAKE_SOURCE_DIR}/common/lib)
target_compile_options(kernel_flags INTERFACE
    -msoft-float -ffixed-24
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-delete-null-pointer-checks;-fno-lifetime-dse;-fno-ipa-icf>"
    "$<$<COMPILE_LANGUAGE:CXX>:-fno-shrink-wrap;-fno-reorder-blocks-and-partition>"
    "$<$<COMPILE_LANGUAGE:CXX>:-Wframe-larger-than=1024;-Wno-invalid-offsetof>")

# Whatever must be generated before any kernel source is compiled is a dependency of this target.
add_custom_target(kernel_headers)
add_custom_target(kernels ALL)

# kernel_sources([OPTION name] file...): for every image, or for those configured with `option name`.
function(kernel_sources)
    cmake_parse_arguments(arg "" OPTION "" ${ARGN})
    if(NOT arg_OPTION)
        set(arg_OPTION core)
    endif()
    set(objects kernel_${arg_OPTION})
    if(NOT TARGET ${objects})
        add_library(${objects} OBJECT)
        target_link_libraries(${objects} PRIVATE kernel_flags)
        add_dependencies(${objects} kernel_headers)
    endif()
    target_sources(${objects} PRIVATE ${arg_UNPARSED_ARGUMENTS})
endfunction()

# Sets `result` to the options of a configuration file and of the files it includes.
function(configured_options result file)
    cmake_path(NORMAL_PATH file)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${file})
    cmake_path(GET file PARENT_PATH folder)
    file(STRINGS ${file} lines REGEX "^(option|include)[ \t]")
    set(options)
    foreach(line IN LISTS lines)
        if(line MATCHES "^option[ \t]+([^ \t]+)")
            list(APPEND options ${CMAKE_MATCH_1})
        elseif(line MATCHES "^include[ \t]+([^ \t]+)")
            configured_options(included ${folder}/${CMAKE_MATCH_1})
            list(APPEND options ${included})
        endif()
    endforeach()
    set(${result} ${options} PARENT_SCOPE)
endfunction()

# Generates and compiles the device tables of one image.
function(kernel_tables name configuration)
    set(tables ${GENERATED}/tables_${name}.cpp)
    set(generator ${CMAKE_SOURCE_DIR}/tools/config)
    add_custom_command(OUTPUT ${tables}
        COMMAND ${PYTHON} -B ${generator}/generate.py ${configuration} ${tables}
        DEPENDS ${configuration} ${generator}/generate.py ${generator}/configuration.py
        DEPFILE ${tables}.d
        COMMENT "Configuring zorvik-${name}")
    kernel_sources(OPTION tables_${name} ${tables})
endfunction()

# kernel_image(name configuration): links build/zorvik-<name>.
function(kernel_image name configuration)
    configured_options(options ${configuration})
    kernel_tables(${name} ${configuration})
    set(targets)
    set(objects)
    foreach(option IN ITEMS core ${options} tables_${name})
        if(TARGET kernel_${option})
            list(APPEND targets kernel_${option})
            list(APPEND objects $<TARGET_OBJECTS:kernel_${option}>)
        endif()
    endforeach()

    set(image ${PRODUCTS}zorvik-${name})
    set(script ${SYS}/arch/pmax/conf/kernel.ld)
    set(linker ${CMAKE_SOURCE_DIR}/tools/build/link_kernel.py)
    add_custom_command(OUTPUT ${image}
        COMMAND ${PYTHON} ${linker} ${CROSS} ${script} ${image} ${objects}
        DEPENDS ${targets} ${objects} ${script} ${linker}
        COMMENT "Linking zorvik-${name}"
        COMMAND_EXPAND_LISTS)

    # No write of the Status register comes too close to what depends on it, wherever the compiler put it.
    set(checker ${CMAKE_SOURCE_DIR}/tools/build/status_hazards.py)
    set(checked ${CMAKE_CURRENT_BINARY_DIR}/zorvik-${name}.status-checked)
    add_custom_command(OUTPUT ${checked}
        COMMAND ${PYTHON} -B ${checker} ${image}
        COMMAND ${CMAKE_COMMAND} -E touch ${checked}
        DEPENDS ${image} ${checker}
        COMMENT "Checking the Status writes of zorvik-${name}")
    add_custom_target(image_${name} DEPENDS ${image} ${checked})
    add_dependencies(kernels image_${name})
endfunction()
