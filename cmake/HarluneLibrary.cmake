# One static library per source folder, its sources listed by name, with an
# alias Harlune::<name> that the rest of the tree links.
#   harlune_library(<target> ALIAS <Harlune::name> SOURCES <files...> PUBLIC_LIBS <libs...>)
function(harlune_library name)
  cmake_parse_arguments(ARG "" "ALIAS" "SOURCES;PUBLIC_LIBS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_LIBS})
  if(ARG_ALIAS)
    add_library(${ARG_ALIAS} ALIAS ${name})
  endif()
endfunction()
