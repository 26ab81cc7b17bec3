# Checks of the build itself, run by CTest with cmake -P.
#   -DCHECK=includes -DSCRIPT=<check_includes.cmake> -DWORK=<scratch folder>
#     The include check refuses exactly the includes that climb out.
#   -DCHECK=compile_commands -DDB=<compile_commands.json> -DSOURCE=<source root>
#     The build's compile_commands.json lists the program's own files with
#     their include roots.
if(CHECK STREQUAL "includes")
  file(REMOVE_RECURSE "${WORK}")
  # name | include line | refused
  set(cases
    "up_quoted|#include \"../scanner/scan_job.hpp\"|1"
    "up_angled|#  include <../../varnick/scanner/scan_job.hpp>|1"
    "up_inside|#include \"varnick/platform/../scanner/scan_job.hpp\"|1"
    "absolute|#include \"/usr/include/stdio.h\"|1"
    "own_root|#include \"varnick/platform/process.hpp\"|0"
    "system|#include <vector>|0"
    "dots_in_name|#include \"varnick/platform/a..b.hpp\"|0")
  set(failed 0)
  foreach(c ${cases})
    string(REPLACE "|" ";" parts "${c}")
    list(GET parts 0 name)
    list(GET parts 1 line)
    list(GET parts 2 refused)
    set(dir "${WORK}/${name}/platform")
    file(WRITE "${dir}/x.hpp" "#pragma once\n${line}\n")
    file(WRITE "${dir}/x.cpp" "#include \"varnick/platform/x.hpp\"\n")
    execute_process(COMMAND "${CMAKE_COMMAND}" "-DPATHS=${dir}" -DSTAMP=${WORK}/${name}/stamp -P "${SCRIPT}"
                    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
    if(refused AND rc EQUAL 0)
      message(SEND_ERROR "${name}: '${line}' was let through")
      set(failed 1)
    elseif(NOT refused AND NOT rc EQUAL 0)
      message(SEND_ERROR "${name}: '${line}' was refused: ${out}")
      set(failed 1)
    elseif(refused AND NOT out MATCHES "x.hpp: #include")
      message(SEND_ERROR "${name}: the refusal names no file: ${out}")
      set(failed 1)
    elseif(refused AND EXISTS "${WORK}/${name}/stamp")
      message(SEND_ERROR "${name}: refused, yet marked as checked")
      set(failed 1)
    endif()
  endforeach()
  if(failed)
    message(FATAL_ERROR "the include check is wrong")
  endif()
elseif(CHECK STREQUAL "compile_commands")
  if(NOT EXISTS "${DB}")
    message(FATAL_ERROR "no ${DB}")
  endif()
  file(READ "${DB}" db)
  string(JSON n LENGTH "${db}")
  # Each file and the include root that its layer compiles with.
  set(wanted "varnick/platform/process.cpp|layers/platform" "varnick/server/app.cpp|layers/server"
             "main.cpp|layers/startup")
  foreach(w ${wanted})
    string(REPLACE "|" ";" parts "${w}")
    list(GET parts 0 file)
    list(GET parts 1 root)
    set(found "")
    math(EXPR last "${n} - 1")
    foreach(i RANGE ${last})
      string(JSON f GET "${db}" ${i} file)
      if(f STREQUAL "${SOURCE}/${file}")
        string(JSON found GET "${db}" ${i} command)
        break()
      endif()
    endforeach()
    if(found STREQUAL "")
      message(FATAL_ERROR "${DB} does not list ${SOURCE}/${file}")
    endif()
    if(NOT found MATCHES "-I[^ ]*/${root}( |$)")
      message(FATAL_ERROR "${file} is listed without its include root ${root}: ${found}")
    endif()
  endforeach()
else()
  message(FATAL_ERROR "unknown CHECK '${CHECK}'")
endif()
