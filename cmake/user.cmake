# User programs, and the disk images made of them.

set(ROOT_TREE ${PRODUCTS}root)
set(MKIMAGE ${PRODUCTS}mkimage)

# user_program(path [TREE folder] source...): a static program, installed without its symbols at `path` in
# the root tree. The copy with symbols stays in build/target/programs.
function(user_program path)
    cmake_parse_arguments(arg "" TREE LIBRARIES ${ARGN})
    if(NOT arg_TREE)
        set(arg_TREE ${ROOT_TREE})
    endif()
    string(MAKE_C_IDENTIFIER ${path} name)
    add_library(objects_${name} OBJECT ${arg_UNPARSED_ARGUMENTS})
    target_link_libraries(objects_${name} PRIVATE runtime ${arg_LIBRARIES})

    set(archives)
    foreach(library IN LISTS arg_LIBRARIES ITEMS runtime)
        list(APPEND archives $<TARGET_FILE:${library}>)
    endforeach()

    set(linked ${CMAKE_BINARY_DIR}/programs/${path})
    set(installed ${arg_TREE}/${path})
    set(script ${CMAKE_SOURCE_DIR}/user/lib/program.ld)
    cmake_path(GET linked PARENT_PATH linked_folder)
    cmake_path(GET installed PARENT_PATH installed_folder)
    add_custom_command(OUTPUT ${installed}
        COMMAND mkdir -p ${linked_folder} ${installed_folder}
        COMMAND ${CROSS}ld -EL -static --gc-sections -z max-page-size=4096 -T ${script} -o ${linked}
                $<TARGET_OBJECTS:objects_${name}> --start-group ${archives} --end-group
        COMMAND ${CROSS}strip -o ${installed} ${linked}
        DEPENDS objects_${name} $<TARGET_OBJECTS:objects_${name}> ${arg_LIBRARIES} runtime ${script}
        COMMENT "Linking ${path}"
        COMMAND_EXPAND_LISTS)
    add_custom_target(program_${name} ALL DEPENDS ${installed})
    set_property(GLOBAL APPEND PROPERTY CONTENTS_${arg_TREE} program_${name} ${installed})
endfunction()

# disk_image(image TREES folder... [OPTIONS option...]): lays the trees over each other and runs mkimage.
function(disk_image image)
    cmake_parse_arguments(arg "" "" "TREES;OPTIONS" ${ARGN})
    cmake_path(GET image STEM name)
    set(merged ${CMAKE_BINARY_DIR}/trees/${name})
    set(contents)
    foreach(tree IN LISTS arg_TREES)
        get_property(files GLOBAL PROPERTY CONTENTS_${tree})
        if(NOT files)
            file(GLOB_RECURSE files CONFIGURE_DEPENDS ${tree}/*)
        endif()
        list(APPEND contents ${files})
    endforeach()
    list(TRANSFORM arg_TREES APPEND /.)

    add_custom_command(OUTPUT ${image}
        COMMAND rm -rf ${merged} ${image}
        COMMAND mkdir -p ${merged}/mnt ${merged}/tmp
        COMMAND cp -a ${arg_TREES} ${merged}
        COMMAND chmod -R go=u-w ${merged}
        COMMAND chmod 1777 ${merged}/tmp
        COMMAND ${MKIMAGE} ${image} --from ${merged} ${arg_OPTIONS}
        DEPENDS ${contents} ${MKIMAGE}
        COMMENT "Making ${name}.img")
    add_custom_target(disk_${name} ALL DEPENDS ${image})
endfunction()
