# Checks that the shared library exports exactly the 26 Vesk_* entry points and nothing else.
#   cmake -DNM=<nm> -DLIBRARY=<libvesk.so> -P check_exports.cmake
set(expected
  Vesk_Close Vesk_Download Vesk_GetDownloadAvgSpeed Vesk_GetDownloadFileName Vesk_GetDownloadFileSize
  Vesk_GetDownloadSize Vesk_GetDownloadSizeForServerType Vesk_GetDownloadSkipSize Vesk_GetDownloadThreadCount
  Vesk_GetDownloadTime Vesk_GetError Vesk_GetNewVersionUrl Vesk_GetSpeed Vesk_GetState Vesk_GetToken
  Vesk_GetTokenCount Vesk_GetUploadSize Vesk_Login Vesk_SetState Vesk_SetStop Vesk_SetTempDir Vesk_Split
  Vesk_TokenInit Vesk_Upload Vesk_UploadSkipSize Vesk_UploadState)
list(LENGTH expected expected_count)
if(NOT expected_count EQUAL 26)
  message(FATAL_ERROR "the expected list holds ${expected_count} names, not 26")
endif()
if(NOT NM)
  set(NM nm)
endif()
execute_process(COMMAND ${NM} -D --defined-only ${LIBRARY}
  OUTPUT_VARIABLE output ERROR_VARIABLE errors RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${NM} failed on ${LIBRARY}: ${errors}")
endif()
string(REPLACE "\n" ";" lines "${output}")
set(found)
foreach(line IN LISTS lines)
  # "<address> <type> <name>[@version]"
  if(line MATCHES "^[0-9a-fA-F]* *[A-Za-z] ([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(SORT found)
list(SORT expected)
if(NOT found STREQUAL expected)
  set(missing ${expected})
  list(REMOVE_ITEM missing ${found})
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  message(FATAL_ERROR "exported names differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
message(STATUS "libvesk.so exports exactly the 26 entry points")
