# Runs HostProbe's failing assertion through zorn-host: the run fails (exit 70) and says
# the assertion text. An efi image that is not built is skipped unless the run needs it.
if(NOT EXISTS "${IMAGE}")
  if("$ENV{ZORN_REQUIRE_EFI_IMAGES}" STREQUAL "1")
    message(FATAL_ERROR "${IMAGE} is missing")
  endif()
  message(STATUS "skipped: ${IMAGE} is not built")
  return()
endif()
execute_process(COMMAND "${PROGRAM}" --load-options assert "${IMAGE}"
                RESULT_VARIABLE Result ERROR_VARIABLE Errors OUTPUT_QUIET)
if(NOT Result EQUAL 70)
  message(FATAL_ERROR "zorn-host exited with ${Result}: ${Errors}")
endif()
if(NOT Errors MATCHES "zorn-host: ASSERT ZornPkg/TestImages/HostProbe/HostProbe.cpp\\([0-9]+\\): mCounter == 42")
  message(FATAL_ERROR "stderr: [${Errors}]")
endif()
