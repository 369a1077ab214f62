# A cross build cannot link the build machine's GoogleTest, so every
# find_package(GTest) is answered by building GoogleTest's sources with the
# cross compiler (Debian's googletest package ships them). Included through
# CMAKE_PROJECT_TOP_LEVEL_INCLUDES, as a dependency provider must be.
set(OSTREL_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest's source tree, built for the target")

function(ostrel_build_googletest)
  if(TARGET GTest::gtest)
    return()
  endif()
  if(NOT EXISTS ${OSTREL_GOOGLETEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "No GoogleTest sources at ${OSTREL_GOOGLETEST_SOURCE} (Debian package googletest)")
  endif()
  set(BUILD_GMOCK OFF)
  set(INSTALL_GTEST OFF)
  add_subdirectory(${OSTREL_GOOGLETEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
endfunction()

# A macro: GTest_FOUND must be set in the scope of the find_package call.
macro(ostrel_provide_googletest method package)
  if("${package}" STREQUAL "GTest")
    ostrel_build_googletest()
    set(GTest_FOUND TRUE)
  endif()
endmacro()

cmake_language(SET_DEPENDENCY_PROVIDER ostrel_provide_googletest SUPPORTED_METHODS FIND_PACKAGE)
