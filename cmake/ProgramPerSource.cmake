# One program of every *.cpp in the calling folder, named after its file. A
# program links the libraries a variable <prefix>_<program> names, or else
# the default ones; `out` receives the names of the programs made.
function(ov5_program_per_source prefix out)
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(_programs)
  foreach(src IN LISTS _sources)
    get_filename_component(name ${src} NAME_WE)
    add_executable(${name} ${src})
    if(DEFINED ${prefix}_${name})
      target_link_libraries(${name} PRIVATE ${${prefix}_${name}})
    else()
      target_link_libraries(${name} PRIVATE ${ARGN})
    endif()
    list(APPEND _programs ${name})
  endforeach()
  set(${out} ${_programs} PARENT_SCOPE)
endfunction()
