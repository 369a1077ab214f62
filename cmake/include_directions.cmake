# Checks which folder of the tree may include which (cmake -DROOT=... -P;
# with -DINCLUDE_ROOTS=<build>/include_roots also what each include root
# holds). Each rule: a folder, then what its files may include from (itself
# always): folders, or kernel_declarations, the part of platform/ kernel code
# compiles against (cmake/include_root.cmake lists it). Includes are written
# from the top of the tree; angle-bracket includes (the system's and the
# language's) are not judged. Tests and benchmarks may include anything.
#
#   protocol/                the wire contract: nothing but itself
#   scsi/ engine/ channel/   kelvad: each other, the protocol and the Win32
#   shell/                     subset, never the host build's own programs
#   driver/                  kernel code: the protocol and the kernel declarations
#   platform/user/           the Win32 stand-in (and the transport's frames)
#   platform/kernel/         the kernel stand-in
#   platform/port/           the port: the kernel stand-in under it
#   platform/shared/         what the stand-ins share: nothing but itself
#   net/                     a leaf: socket plumbing
#   iscsi/                   the iSCSI library: itself and net/
#   server/                  ostrel-host: everything it puts together but
#                              the iSCSI library,
#   server/iscsi_front_end/    which only its iSCSI front end includes
#
# A folder's files are judged by the rule of the deepest folder that has
# one (server/iscsi_front_end/ by its own, the rest of server/ by server's).
cmake_policy(SET CMP0007 NEW)
include(${CMAKE_CURRENT_LIST_DIR}/include_root.cmake)
set(rules
  "protocol:"
  "scsi:engine,channel,shell,protocol,platform/user"
  "engine:scsi,channel,shell,protocol,platform/user"
  "channel:scsi,engine,shell,protocol,platform/user"
  "shell:scsi,engine,channel,protocol,platform/user"
  "driver:protocol,kernel_declarations"
  "platform/user:platform/transport,platform/shared"
  "platform/kernel:platform/shared"
  "platform/port:platform/kernel,platform/shared"
  "platform/transport:"
  "platform/shared:"
  "net:"
  "iscsi:net"
  "server:net,driver,protocol,platform/port,platform/kernel,platform/transport,platform/shared"
  "server/iscsi_front_end:server,net,iscsi,platform/port,platform/kernel,platform/shared"
)
# The include roots (cmake/include_root.cmake) and the folder whose rule
# bounds what each may hold: a root holds only what that folder may include.
# kernel_declarations is what kernel code compiles against.
set(root_rules
  "net:net"
  "iscsi:iscsi"
  "driver:driver"
  "kernel_declarations:driver"
  "platform_port:platform/port"
)

# What `folder` may include, as paths from the top: folders end in "/".
function(allowed_paths folder out)
  set(paths "${folder}/")
  foreach(rule ${rules})
    string(REPLACE ":" ";" parts "${rule}")
    list(GET parts 0 name)
    list(LENGTH parts count)
    if(name STREQUAL folder AND count GREATER 1)
      list(GET parts 1 others)
      string(REPLACE "," ";" others "${others}")
      foreach(other ${others})
        if(other STREQUAL "kernel_declarations")
          foreach(declaration ${OSTREL_KERNEL_DECLARATIONS})
            if(IS_DIRECTORY ${ROOT}/${declaration})
              list(APPEND paths "${declaration}/")
            else()
              list(APPEND paths "${declaration}")
            endif()
          endforeach()
        else()
          list(APPEND paths "${other}/")
        endif()
      endforeach()
    endif()
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# Whether `target` (a path from the top) is one of `paths` or under one.
function(is_allowed target paths out)
  set(ok FALSE)
  foreach(path ${paths})
    string(LENGTH "${path}" length)
    string(SUBSTRING "${target}" 0 ${length} start)
    if(path MATCHES "/$" AND start STREQUAL path)
      set(ok TRUE)
    elseif(target STREQUAL path)
      set(ok TRUE)
    endif()
  endforeach()
  set(${out} ${ok} PARENT_SCOPE)
endfunction()

# The folders that have a rule of their own.
set(ruled_folders "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(APPEND ruled_folders "${folder}")
endforeach()

set(failures "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  allowed_paths(${folder} allowed)
  # A folder under this one with a rule of its own is judged by that rule.
  set(deeper "")
  foreach(other ${ruled_folders})
    string(FIND "${other}" "${folder}/" at)
    if(at EQUAL 0)
      list(APPEND deeper "${other}/")
    endif()
  endforeach()
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(source ${sources})
    is_allowed("${source}" "${deeper}" judged_deeper)
    if(judged_deeper)
      continue()
    endif()
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" target "${line}")
      is_allowed("${target}" "${allowed}" ok)
      if(NOT ok)
        list(APPEND failures "${source} includes \"${target}\", outside what ${folder}/ may include")
      endif()
    endforeach()
  endforeach()
endforeach()

# Each include root the build made holds only what its folder may include.
# The builds make different roots (the Windows ones none of the host
# build's), so only those present are judged; one the table does not know is
# a failure.
if(INCLUDE_ROOTS)
  file(GLOB roots RELATIVE ${INCLUDE_ROOTS} ${INCLUDE_ROOTS}/*)
  if(NOT roots)
    list(APPEND failures "${INCLUDE_ROOTS} holds no include root")
  endif()
  foreach(root ${roots})
    set(folder "")
    foreach(rule ${root_rules})
      string(REPLACE ":" ";" parts "${rule}")
      list(GET parts 0 name)
      if(name STREQUAL root)
        list(GET parts 1 folder)
      endif()
    endforeach()
    if(NOT folder)
      list(APPEND failures "include root ${root} is not in the table of include roots")
      continue()
    endif()
    allowed_paths(${folder} allowed)
    file(GLOB_RECURSE held RELATIVE ${INCLUDE_ROOTS}/${root} FOLLOW_SYMLINKS ${INCLUDE_ROOTS}/${root}/*)
    foreach(path ${held})
      is_allowed("${path}" "${allowed}" ok)
      if(NOT ok)
        list(APPEND failures "include root ${root} holds ${path}, outside what ${folder}/ may include")
      endif()
    endforeach()
  endforeach()
endif()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "include directions broken:\n${text}")
endif()
message(STATUS "include directions hold")
