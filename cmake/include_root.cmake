# ostrel_include_root(NAME PATH...)
# Makes an include root that holds only the named folders or files of the
# tree (paths from the top: "iscsi", "platform/kernel/nt",
# "platform/kernel/storport.h"), so that a library compiled against it alone
# cannot include anything else: a wrong include direction fails the build.
# Includes stay written from the top of the tree ("iscsi/session.h",
# "net/unique_fd.h"). The test include_directions holds each root's contents
# to what cmake/include_directions.cmake lets its folder include.
function(ostrel_include_root name)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(path ${ARGN})
    if(NOT EXISTS ${PROJECT_SOURCE_DIR}/${path})
      message(FATAL_ERROR "include root ${name}: no ${path} in the tree")
    endif()
    get_filename_component(parent ${root}/${path} DIRECTORY)
    file(MAKE_DIRECTORY ${parent})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${path} ${root}/${path} SYMBOLIC)
  endforeach()
  set(${name}_INCLUDE_ROOT ${root} PARENT_SCOPE)
endfunction()

# What kernel code compiles against of platform/: the kernel and Storport
# declarations, not the stand-in's own headers (linux/kernel_control.h and
# the like), and the status numbers nt/nt_status.h takes from
# platform/shared/. The same list is the driver's rule in
# cmake/include_directions.cmake.
set(OSTREL_KERNEL_DECLARATIONS
  platform/kernel/storport.h
  platform/kernel/placement_new.h
  platform/kernel/nt
  platform/kernel/windows
  platform/kernel/linux/nt_base.h
  platform/kernel/linux/nt_inline.h
  platform/shared/nt_status_values.h
)
