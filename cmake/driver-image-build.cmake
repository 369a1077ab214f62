# The mingw-driver build, included at the top-level project() through
# CMAKE_PROJECT_TOP_LEVEL_INCLUDES (the preset sets it). That build makes
# ostrel.sys and checks it (driver/CMakeLists.txt with OSTREL_DRIVER_IMAGE);
# it builds none of the GoogleTest suites (OSTREL_BUILD_TESTS is off), yet its
# checks are CTest tests, so testing is turned on here, in the top directory
# as CTest needs.
enable_testing()
