# Run after the program is built: puts the private environment's streamlink
# and yt-dlp (scripts/deps.d/tools.sh) into the program's bin/ folder, where
# the program looks before PATH. Nothing happens when they are not there.
#   -DTOOLS=<environment's bin folder> -DBIN=<program's bin folder>
foreach(tool streamlink yt-dlp)
  set(src "${TOOLS}/${tool}")
  set(dst "${BIN}/${tool}")
  if(NOT EXISTS "${src}")
    if(IS_SYMLINK "${dst}" OR EXISTS "${dst}")
      file(REMOVE "${dst}")  # left from an environment that is gone
    endif()
    continue()
  endif()
  file(MAKE_DIRECTORY "${BIN}")
  if(tool STREQUAL "yt-dlp")
    # Current yt-dlp needs a JavaScript runtime for YouTube; Node.js 20 or
    # newer qualifies. A small wrapper passes the choice on.
    set(js "")
    execute_process(COMMAND "${src}" --help OUTPUT_VARIABLE help ERROR_QUIET RESULT_VARIABLE rc)
    find_program(NODE node NO_CACHE)
    if(rc EQUAL 0 AND help MATCHES "--js-runtimes" AND NODE)
      execute_process(COMMAND "${NODE}" --version OUTPUT_VARIABLE nv ERROR_QUIET)
      if(nv MATCHES "^v([0-9]+)" AND CMAKE_MATCH_1 GREATER_EQUAL 20)
        set(js " --js-runtimes node:${NODE}")
      endif()
    endif()
    file(WRITE "${dst}.tmp" "#!/bin/sh\nexec \"${src}\"${js} \"$@\"\n")
    file(CHMOD "${dst}.tmp" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
    file(RENAME "${dst}.tmp" "${dst}")
  else()
    file(CREATE_LINK "${src}" "${dst}" SYMBOLIC)
  endif()
endforeach()
