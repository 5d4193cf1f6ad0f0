# Build values shown in the banner: branch and short hash from git at configure
# time, the build number from OV5_BUILD_NUMBER in the environment (0 otherwise).
find_package(Git QUIET)
set(OV5_GIT_BRANCH "unknown")
set(OV5_GIT_HASH "0000000")
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --abbrev-ref HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _branch
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc1)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=7 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE _hash
    OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE _rc2)
  if(_rc1 EQUAL 0 AND _branch)
    set(OV5_GIT_BRANCH "${_branch}")
  endif()
  if(_rc2 EQUAL 0 AND _hash)
    set(OV5_GIT_HASH "${_hash}")
  endif()
endif()
if(DEFINED ENV{OV5_BUILD_NUMBER})
  set(OV5_BUILD_NUMBER "$ENV{OV5_BUILD_NUMBER}")
else()
  set(OV5_BUILD_NUMBER 0)
endif()
