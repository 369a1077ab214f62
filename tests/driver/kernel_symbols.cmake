# Fails when the objects of a static library need a symbol that kernel code
# may not use: the library's undefined symbols (less those another of its
# objects defines) must all be kernel or Storport routines on the allowed list.
#
#   cmake -DNM=<nm> -DLIBRARY=<lib.a> -DALLOWED=<file> -P kernel_symbols.cmake
#
# With -DEXPECT_FORBIDDEN=<regex;regex...> the check is run on a library made
# to break the rules: it passes only when every regex matches a forbidden
# symbol, which shows that the check catches them.
#
# The allowed list has one symbol a line; '#' starts a comment. Symbols that
# the sanitizers' instrumentation adds in sanitized builds are not the
# driver's own and are ignored.

cmake_minimum_required(VERSION 3.25)

foreach(var NM LIBRARY ALLOWED)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "${var} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} --undefined-only -C ${LIBRARY}
                OUTPUT_VARIABLE undefined_text RESULT_VARIABLE nm_result)
if(NOT nm_result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}")
endif()
execute_process(COMMAND ${NM} --defined-only -C ${LIBRARY}
                OUTPUT_VARIABLE defined_text)

# "<value or blanks> <type> <name>"; demangled names contain spaces, so the
# name is the rest of the line.
function(symbol_names text out)
  set(names "")
  string(REPLACE "\n" ";" lines "${text}")
  foreach(line IN LISTS lines)
    if(line MATCHES "^[0-9a-f ]* [A-Za-z] (.+)$")
      list(APPEND names "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  list(REMOVE_DUPLICATES names)
  set(${out} "${names}" PARENT_SCOPE)
endfunction()

symbol_names("${undefined_text}" undefined)
symbol_names("${defined_text}" defined)

file(STRINGS ${ALLOWED} allowed_lines)
set(allowed "")
foreach(line IN LISTS allowed_lines)
  string(REGEX REPLACE "#.*" "" line "${line}")
  string(STRIP "${line}" line)
  if(line)
    list(APPEND allowed "${line}")
  endif()
endforeach()

set(forbidden "")
foreach(symbol IN LISTS undefined)
  if(symbol IN_LIST defined OR symbol IN_LIST allowed)
    continue()
  endif()
  if(symbol MATCHES "^(__asan_|__ubsan_|__tsan_|__sanitizer_|__lsan_)" OR symbol STREQUAL "_GLOBAL_OFFSET_TABLE_")
    continue()
  endif()
  list(APPEND forbidden "${symbol}")
endforeach()

if(DEFINED EXPECT_FORBIDDEN)
  foreach(expected IN LISTS EXPECT_FORBIDDEN)
    set(caught FALSE)
    foreach(symbol IN LISTS forbidden)
      if(symbol MATCHES "${expected}")
        set(caught TRUE)
      endif()
    endforeach()
    if(NOT caught)
      message(FATAL_ERROR "the check let a symbol matching '${expected}' through; forbidden: ${forbidden}")
    endif()
  endforeach()
  message("every expected forbidden symbol was caught")
  return()
endif()

if(forbidden)
  foreach(symbol IN LISTS forbidden)
    message("forbidden in kernel code: ${symbol}")
  endforeach()
  message(FATAL_ERROR "${LIBRARY} needs symbols outside the kernel and Storport routines it may call")
endif()
message("${LIBRARY}: every undefined symbol is a kernel or Storport routine on the allowed list")
