# Which CPython versions get the speed-only shortcuts compiled in: the module
# is configured for each version in CASES, from headers that name that
# version, and every compile command must define TARNWICK_FAST_PATHS as the
# case expects. Configuring is enough; nothing is compiled.
#
#   cmake -DSOURCE_DIR=... -DWORK_DIR=... "-DCASES=3.15 1 3.16 0" -P fast_paths_by_version.cmake
cmake_minimum_required(VERSION 3.24)

separate_arguments(cases UNIX_COMMAND "${CASES}")
set(faults "")
while(cases)
  list(POP_FRONT cases version expected)
  string(REPLACE "." "" tag ${version})
  set(case_dir ${WORK_DIR}/${version})
  file(REMOVE_RECURSE ${case_dir})
  # All that finding the headers reads: their version, and no ABI flag.
  file(WRITE ${case_dir}/include/patchlevel.h "#define PY_VERSION \"${version}.0\"\n")
  file(WRITE ${case_dir}/include/pyconfig.h "")
  file(WRITE ${case_dir}/include/Python.h "")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${case_dir}/build -DTARNWICK_BUILD_EXTENSION=ON
            -DPython_INCLUDE_DIR=${case_dir}/include -DPython_SOABI=cpython-${tag}-x86_64-linux-gnu
            -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
    RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
  if(NOT status EQUAL 0)
    list(APPEND faults "${version}: configuring failed:\n${output}")
    continue()
  endif()
  file(READ ${case_dir}/build/compile_commands.json commands)
  string(REGEX MATCHALL "TARNWICK_FAST_PATHS=[0-9]+" definitions "${commands}")
  list(REMOVE_DUPLICATES definitions)
  if(NOT definitions STREQUAL "TARNWICK_FAST_PATHS=${expected}")
    list(APPEND faults "${version}: compiled with '${definitions}', expected TARNWICK_FAST_PATHS=${expected}")
  endif()
endwhile()

if(faults)
  list(JOIN faults "\n" faults)
  message(FATAL_ERROR "${faults}")
endif()
