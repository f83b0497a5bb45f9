cmake_minimum_required(VERSION 3.25)
# The versions made from Git descriptions, each checked by dpkg as a Debian
# version. Run: cmake -DSOURCE_DIR=... -P version_test.cmake
include(${SOURCE_DIR}/cmake/version.cmake)
set(cases
  "v1.2|1.2"
  "1.2.3|1.2.3"
  "v1.2-dirty|1.2+dirty"
  "v1.2-3-gabc1234|1.2+git3.gabc1234"
  "v1.2-3-gabc1234-dirty|1.2+git3.gabc1234.dirty"
  "v1.0-rc1|1.0~rc1"
  "v1.0-rc1-12-g0123abc|1.0~rc1+git12.g0123abc"
  "release-2|"
  "v|"
  "2.0_beta|")
set(failed 0)
foreach(c IN LISTS cases)
  string(REPLACE "|" ";" parts "${c}")
  list(GET parts 0 described)
  list(LENGTH parts n)
  set(want "")
  if(n GREATER 1)
    list(GET parts 1 want)
  endif()
  tessera_version_from_description("${described}" got)
  if(NOT got STREQUAL want)
    message(SEND_ERROR "${described}: got \"${got}\", want \"${want}\"")
    set(failed 1)
  elseif(got)
    execute_process(COMMAND dpkg --validate-version "${got}" RESULT_VARIABLE invalid)
    if(invalid)
      message(SEND_ERROR "${described}: ${got} is no Debian version")
    endif()
  endif()
endforeach()
