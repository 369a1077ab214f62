# Checks which folder of the tree may include which (cmake -DROOT=... -P).
# Each rule: a folder, then the folders its files may include from (itself
# always). Includes are written from the top of the tree; angle-bracket
# includes (the system's and the language's) are not judged. Tests and
# benchmarks may include anything.
#
#   protocol/                the wire contract: nothing but itself
#   scsi/ engine/ channel/   kelvad: each other, the protocol and the Win32
#   shell/                     subset, never the host build's own programs
#   driver/                  kernel code: the protocol and the kernel subset
#   platform/user/           the Win32 stand-in (and the transport's frames)
#   platform/kernel/         the kernel stand-in
#   platform/port/           the port: the kernel stand-in under it
#   platform/shared/         what the stand-ins share: nothing but itself
#   net/                     a leaf: socket plumbing
#   iscsi/                   the iSCSI library: itself and net/
#   server/                  ostrel-host: everything it puts together
cmake_policy(SET CMP0007 NEW)
set(rules
  "protocol:"
  "scsi:engine,channel,shell,protocol,platform/user"
  "engine:scsi,channel,shell,protocol,platform/user"
  "channel:scsi,engine,shell,protocol,platform/user"
  "shell:scsi,engine,channel,protocol,platform/user"
  "driver:protocol,platform/kernel"
  "platform/user:platform/transport,platform/shared"
  "platform/kernel:platform/shared"
  "platform/port:platform/kernel,platform/shared"
  "platform/transport:"
  "platform/shared:"
  "net:"
  "iscsi:net"
  "server:net,iscsi,driver,protocol,platform/port,platform/kernel,platform/transport,platform/shared"
)

set(failures "")
foreach(rule ${rules})
  string(REPLACE ":" ";" parts "${rule}")
  list(GET parts 0 folder)
  list(LENGTH parts count)
  set(allowed ${folder})
  if(count GREATER 1)
    list(GET parts 1 others)
    string(REPLACE "," ";" others "${others}")
    list(APPEND allowed ${others})
  endif()
  file(GLOB_RECURSE sources RELATIVE ${ROOT} ${ROOT}/${folder}/*.h ${ROOT}/${folder}/*.cpp)
  foreach(source ${sources})
    file(STRINGS ${ROOT}/${source} includes REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
    foreach(line ${includes})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" target "${line}")
      set(ok FALSE)
      foreach(home ${allowed})
        if(target MATCHES "^${home}/")
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        list(APPEND failures "${source} includes \"${target}\", outside what ${folder}/ may include")
      endif()
    endforeach()
  endforeach()
endforeach()

if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "include directions broken:\n${text}")
endif()
message(STATUS "include directions hold")
