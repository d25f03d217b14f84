# vesk_unity_build(<target> <folder> [SEPARATE <source>...]): with VESK_UNITY_BUILD on, the target's sources
# under <folder> are compiled a group at a time, each group one translation unit: the sources of one
# subfolder of <folder> form a group, those right in <folder> another. The headers and inline code a group's
# sources share are then compiled once for the group rather than once per source. SEPARATE names sources
# (paths relative to <folder>) whose file-local names clash with another source of their group: they stay
# units of their own, as do the Windows sources (<name>_win32.cpp), since the macros of <windows.h> for
# common names (CreateDirectory, DeleteFile) must not reach the sources after them. Without VESK_UNITY_BUILD
# every source is a unit of its own.
function(vesk_unity_build target folder)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "SEPARATE")
  if(NOT VESK_UNITY_BUILD)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  get_target_property(sources ${target} SOURCES)
  get_filename_component(top ${folder} NAME)
  foreach(source ${sources})
    file(RELATIVE_PATH relative ${folder} ${source})
    if(NOT source MATCHES "\\.cpp$" OR source MATCHES "_win32\\.cpp$" OR relative MATCHES "^\\.\\./"
       OR relative IN_LIST arg_SEPARATE)
      continue()
    endif()
    set(group ${top})
    if(relative MATCHES "^([^/]+)/")
      set(group ${CMAKE_MATCH_1})
    endif()
    set_source_files_properties(${source} PROPERTIES UNITY_GROUP ${group})
  endforeach()
endfunction()
