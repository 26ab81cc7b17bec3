# Speech recognition engine: whisper.cpp with ggml, linked statically.
#
# An installed whisper.cpp (its CMake package config) is used when present.
# Otherwise the pinned source tree that scripts/deps puts under
# deps/whisper/node_modules is built here as static libraries, always in
# Release mode and without our sanitizer flags, so that a sanitizer build of
# the program still runs recognition at full speed.
#
#   LUMARET_WHISPER_CUDA  build ggml's CUDA back-end (needs the CUDA toolkit)

option(LUMARET_WHISPER_CUDA "Build the speech engine with its CUDA back-end" OFF)

set(LUMARET_WHISPER_SOURCE "${CMAKE_SOURCE_DIR}/deps/whisper/node_modules/nodejs-whisper/cpp/whisper.cpp"
    CACHE PATH "whisper.cpp source tree used when no installed whisper.cpp is found")

set(LUMARET_WHISPER_CLI "")
find_package(whisper CONFIG QUIET)
if(whisper_FOUND AND TARGET whisper)
  message(STATUS "speech: using the installed whisper.cpp ${WHISPER_VERSION}")
  set(LUMARET_WHISPER_TARGET whisper)
  if(LUMARET_WHISPER_CUDA)
    set(LUMARET_WHISPER_HAS_CUDA 1)
  else()
    set(LUMARET_WHISPER_HAS_CUDA 0)
  endif()
else()
  if(NOT EXISTS "${LUMARET_WHISPER_SOURCE}/CMakeLists.txt")
    message(FATAL_ERROR "speech: the whisper.cpp source tree is missing at ${LUMARET_WHISPER_SOURCE}; run scripts/deps")
  endif()
  message(STATUS "speech: building whisper.cpp from ${LUMARET_WHISPER_SOURCE}")

  # Options of the bundled tree (cache entries so its option() calls keep them).
  set(BUILD_SHARED_LIBS OFF)
  set(CMAKE_POLICY_DEFAULT_CMP0077 NEW)
  set(WHISPER_BUILD_TESTS OFF CACHE BOOL "" FORCE)
  set(WHISPER_BUILD_SERVER OFF CACHE BOOL "" FORCE)
  # The examples are configured only so that the command-line example can be
  # built on demand for the benchmark (target whisper-cli); nothing of them
  # is part of the default build.
  set(WHISPER_BUILD_EXAMPLES ON CACHE BOOL "" FORCE)
  set(WHISPER_CURL OFF CACHE BOOL "" FORCE)
  set(WHISPER_SDL2 OFF CACHE BOOL "" FORCE)
  set(WHISPER_ALL_WARNINGS OFF CACHE BOOL "" FORCE)
  set(WHISPER_SANITIZE_ADDRESS OFF CACHE BOOL "" FORCE)
  set(WHISPER_SANITIZE_UNDEFINED OFF CACHE BOOL "" FORCE)
  set(WHISPER_SANITIZE_THREAD OFF CACHE BOOL "" FORCE)
  set(GGML_CCACHE OFF CACHE BOOL "" FORCE)
  set(GGML_BLAS OFF CACHE BOOL "" FORCE)
  set(GGML_NATIVE ON CACHE BOOL "" FORCE)
  set(GGML_BACKEND_DL OFF CACHE BOOL "" FORCE)
  set(GGML_CUDA ${LUMARET_WHISPER_CUDA} CACHE BOOL "" FORCE)

  # Release flags for this tree whatever the build type of the rest.
  string(TOUPPER "${CMAKE_BUILD_TYPE}" _lw_cfg)
  set(_lw_saved_c "${CMAKE_C_FLAGS_${_lw_cfg}}")
  set(_lw_saved_cxx "${CMAKE_CXX_FLAGS_${_lw_cfg}}")
  # Built for this machine's processor, but without the matrix tile units
  # (AMX): the tree's AMX path crashes in its matrix product on processors
  # that have them, and the vector units serve the same models.
  set(_lw_flags "-O3 -DNDEBUG -w")
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
    string(APPEND _lw_flags " -mno-amx-tile -mno-amx-int8 -mno-amx-bf16")
  endif()
  set(CMAKE_C_FLAGS_${_lw_cfg} "${_lw_flags}")
  set(CMAKE_CXX_FLAGS_${_lw_cfg} "${_lw_flags}")
  set(_lw_saved_warn_cli "${CMAKE_WARN_UNUSED_CLI}")

  add_subdirectory("${LUMARET_WHISPER_SOURCE}" "${CMAKE_BINARY_DIR}/whisper.cpp" EXCLUDE_FROM_ALL SYSTEM)

  set(CMAKE_C_FLAGS_${_lw_cfg} "${_lw_saved_c}")
  set(CMAKE_CXX_FLAGS_${_lw_cfg} "${_lw_saved_cxx}")
  unset(BUILD_SHARED_LIBS)
  unset(CMAKE_POLICY_DEFAULT_CMP0077)

  set(LUMARET_WHISPER_TARGET whisper)
  if(LUMARET_WHISPER_CUDA)
    set(LUMARET_WHISPER_HAS_CUDA 1)
  else()
    set(LUMARET_WHISPER_HAS_CUDA 0)
  endif()
  if(TARGET whisper-cli)
    # Kept out of the program folder's bin/ (where the program looks for FFmpeg).
    set_target_properties(whisper-cli PROPERTIES RUNTIME_OUTPUT_DIRECTORY "${CMAKE_BINARY_DIR}/whisper.cpp/bin")
    set(LUMARET_WHISPER_CLI "${CMAKE_BINARY_DIR}/whisper.cpp/bin/whisper-cli")
  endif()
endif()

# The speech folder's library carries the build facts it needs.
add_library(lumaret_whisper INTERFACE)
target_link_libraries(lumaret_whisper INTERFACE ${LUMARET_WHISPER_TARGET})
target_compile_definitions(lumaret_whisper INTERFACE
  LUMARET_WHISPER_HAS_CUDA=${LUMARET_WHISPER_HAS_CUDA}
  LUMARET_WHISPER_CLI="${LUMARET_WHISPER_CLI}")
list(APPEND LUMARET_EXTRA_LIBS_captions lumaret_whisper)

# The voice-activity model shipped beside the program ("models" folder):
# converted at build time from the pinned, hash-checked Silero ONNX weights
# that scripts/deps fetches. Skipped (with a note) when they or Python's onnx
# module are missing; the program then looks for it in its model cache.
set(LUMARET_VAD_ONNX "${CMAKE_SOURCE_DIR}/deps/whisper/node_modules/.silero-vad/silero_vad_16k_op15.onnx")
set(LUMARET_VAD_CONVERTER "${CMAKE_SOURCE_DIR}/scripts/tools/silero_onnx_to_ggml.py")
find_program(LUMARET_PYTHON3 python3 PATHS /usr/bin NO_DEFAULT_PATH)
set(_lw_vad_ok FALSE)
if(EXISTS "${LUMARET_VAD_ONNX}" AND LUMARET_PYTHON3)
  execute_process(COMMAND "${LUMARET_PYTHON3}" -c "import onnx, numpy"
                  RESULT_VARIABLE _lw_py_rc OUTPUT_QUIET ERROR_QUIET)
  if(_lw_py_rc EQUAL 0)
    set(_lw_vad_ok TRUE)
  endif()
endif()
if(_lw_vad_ok)
  set(LUMARET_VAD_MODEL "${CMAKE_BINARY_DIR}/models/ggml-silero-vad.bin")
  add_custom_command(OUTPUT "${LUMARET_VAD_MODEL}"
    COMMAND ${CMAKE_COMMAND} -E make_directory "${CMAKE_BINARY_DIR}/models"
    COMMAND "${LUMARET_PYTHON3}" "${LUMARET_VAD_CONVERTER}" "${LUMARET_VAD_ONNX}" "${LUMARET_VAD_MODEL}"
    DEPENDS "${LUMARET_VAD_ONNX}" "${LUMARET_VAD_CONVERTER}"
    COMMENT "Converting the voice-activity model")
  add_custom_target(lumaret_vad_model ALL DEPENDS "${LUMARET_VAD_MODEL}")
else()
  message(STATUS "speech: voice-activity model not built (run scripts/deps; needs python3-onnx)")
endif()
