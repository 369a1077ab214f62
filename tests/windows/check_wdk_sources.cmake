# Compares the driver sources of the WDK project with those of the host
# build's ostrel_driver. Sources of driver/windows/ belong to the Windows
# build alone.
#   -DPROJECT_FILE=ostrel.vcxproj -DSOURCES=a.cpp|b.cpp
file(READ ${PROJECT_FILE} project)
string(REGEX MATCHALL "<ClCompile Include=\"\\.\\.\\\\[^\"]+\"" entries "${project}")
set(compiled "")
foreach(entry IN LISTS entries)
  string(REGEX REPLACE "^<ClCompile Include=\"\\.\\.\\\\([^\"]+)\"$" "\\1" name "${entry}")
  list(APPEND compiled "${name}")
endforeach()
string(REPLACE "|" ";" expected "${SOURCES}")

list(SORT compiled)
list(SORT expected)
if(NOT compiled STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${compiled})
  set(extra ${compiled})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "${PROJECT_FILE} and ostrel_driver differ\n"
                      "  not in the WDK project: ${missing}\n"
                      "  not in ostrel_driver: ${extra}")
endif()
