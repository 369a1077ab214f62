# Runs kelvad.exe once under Wine and compares what it does with what a user
# of Windows sees.
#   -DEMULATOR=wine-run;loader;prefix -DPROGRAM=kelvad.exe -DARGUMENTS=a|b
#   -DEXPECTED_OUTPUT=text with <CR> and <LF> for the line-end bytes
#   -DEXPECTED_EXIT_CODE=n -DWORK_DIR=folder for the captured output
#
# The output is captured in files and compared byte for byte: execute_process
# would drop the CR of every CR LF from a captured variable.
list(GET EMULATOR -1 prefix)
string(REPLACE "|" ";" arguments "${ARGUMENTS}")
set(roaming_folders "${prefix}/drive_c/users/*/AppData/Roaming/ostrel")
file(GLOB folders_before LIST_DIRECTORIES true ${roaming_folders})

file(MAKE_DIRECTORY ${WORK_DIR})
execute_process(
  COMMAND ${EMULATOR} ${PROGRAM} ${arguments}
  RESULT_VARIABLE exit_code
  INPUT_FILE /dev/null
  OUTPUT_FILE ${WORK_DIR}/stdout
  ERROR_FILE ${WORK_DIR}/stderr)

# Bytes as text with line ends named, for comparing and for showing.
function(read_named_bytes file out)
  file(READ ${file} hex HEX)
  string(REGEX MATCHALL ".." bytes "${hex}")
  set(text "")
  foreach(byte IN LISTS bytes)
    if(byte STREQUAL "0d")
      string(APPEND text "<CR>")
    elseif(byte STREQUAL "0a")
      string(APPEND text "<LF>")
    elseif(byte MATCHES "^[2-7][0-9a-f]$" AND NOT byte STREQUAL "7f")
      math(EXPR code "0x${byte}")
      string(ASCII ${code} character)
      string(APPEND text "${character}")
    else()
      string(APPEND text "<0x${byte}>")
    endif()
  endforeach()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

set(failures "")
if(NOT exit_code STREQUAL EXPECTED_EXIT_CODE)
  string(APPEND failures "exit code: ${exit_code}, expected ${EXPECTED_EXIT_CODE}\n")
endif()
read_named_bytes(${WORK_DIR}/stdout output)
if(NOT output STREQUAL EXPECTED_OUTPUT)
  string(APPEND failures "standard output:\n  ${output}\nexpected:\n  ${EXPECTED_OUTPUT}\n")
endif()
read_named_bytes(${WORK_DIR}/stderr errors)
if(NOT errors STREQUAL "")
  string(APPEND failures "standard error is not empty:\n  ${errors}\n")
endif()
file(GLOB folders_after LIST_DIRECTORIES true ${roaming_folders})
if(NOT folders_after STREQUAL folders_before)
  string(APPEND failures "a data folder was created: ${folders_after}\n")
endif()

if(failures)
  message(FATAL_ERROR "kelvad.exe ${arguments}\n${failures}")
endif()
