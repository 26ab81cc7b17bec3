#!/usr/bin/env bash
# The program folder that the run command builds (scripts/run builds it with
# scripts/build-program) holds every file the program loads at run time.
#   tests/program_folder.sh <source folder> <build folder>
set -uo pipefail
src=$1
build=$2
if ! out=$("$src/scripts/build-program" "$build" 2>&1); then
  echo "$out" >&2
  exit 1
fi
missing=0
need() {
  if [[ ! -e "$build/$1" ]]; then
    echo "missing from the program folder: $1 ($2)" >&2
    missing=1
  fi
}
need lumaret "the program"
need liblumaret_window.so "the window module, loaded in windowed mode"
for f in $(cd "$src/varnick/ui" && find . -type f | sort); do
  need "varnick/ui/${f#./}" "the page"
done
if ! diff -r "$src/varnick/ui" "$build/varnick/ui" >/dev/null; then
  echo "the page in the program folder differs from varnick/ui" >&2
  missing=1
fi
need fonts/fontconfig/fonts.conf "the subtitle font map"
need fonts/Lato-Black.ttf "the caption font"
need fonts/OpenSans-Semibold.ttf "the clean caption font"
need models/ggml-silero-vad.bin "the voice-activity model every transcription loads"
for tool in streamlink yt-dlp; do
  if [[ -e "$src/third_party/tools/bin/$tool" ]]; then
    need "bin/$tool" "the current $tool from the private environment"
  fi
done
exit $missing
