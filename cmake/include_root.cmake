# ostrel_include_root(NAME FOLDER...)
# Makes an include root that holds only the named top-level folders of the
# tree, so that a library compiled against it alone cannot include anything
# else: a wrong include direction fails the build. Includes stay written from
# the top of the tree ("iscsi/session.h", "net/unique_fd.h").
function(ostrel_include_root name)
  set(root ${CMAKE_BINARY_DIR}/include_roots/${name})
  file(MAKE_DIRECTORY ${root})
  foreach(folder ${ARGN})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  endforeach()
  set(${name}_INCLUDE_ROOT ${root} PARENT_SCOPE)
endfunction()
