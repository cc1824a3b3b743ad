#!/usr/bin/env bash
# cmake/ffmpeg_patches.cmake, the step that applies our fixes to FFmpeg's source, on a small
# planted source folder: a listed patch applies exactly, and each way a fix could go missing
# (a misspelt folder, a listed patch that is not there, a patch left out of the list, one that
# no longer applies or applies only with fuzz, one already in the source) stops the build,
# saying why. Also checks that the project's own list and folder agree.
#
#   ffmpeg_patches_check.sh CMAKE SOURCE_DIR
# Exits 77 (the skip code CTest is told about) without the patch program, except in CI (CI=true),
# where that fails.
set -uo pipefail
cmake=$1 source_dir=$2
script="$source_dir/cmake/ffmpeg_patches.cmake"
if ! command -v patch >/dev/null; then
  echo "ffmpeg_patches_check: patch is missing (apt-get install patch)" >&2
  [ "${CI:-}" = true ] && exit 1
  exit 77
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

printf 'int f(void)\n{\n    return 1;\n}\n\nint g(void)\n{\n    return 2;\n}\n' >"$work/original.c"
mkdir -p "$work/patches"
cat >"$work/patches/fix.patch" <<'PATCH'
What the fix does and why, as every patch of ours says first.

--- a/lib/f.c
+++ b/lib/f.c
@@ -1,6 +1,6 @@
 int f(void)
 {
-    return 1;
+    return 3;
 }
 
 int g(void)
PATCH
printf 'int f(void)\n{\n    return 3;\n}\n\nint g(void)\n{\n    return 2;\n}\n' >"$work/patched.c"

# check WHY PASS|STOP NEEDLE SOURCE FOLDER LISTED: runs the step in a fresh copy of the planted
# source, SOURCE (the file lib/f.c holds), and checks its outcome; NEEDLE must be in what it says.
check() {
  local why=$1 outcome=$2 needle=$3 source=$4 folder=$5 listed=$6 status
  rm -rf "$work/tree" && mkdir -p "$work/tree/lib" && cp "$source" "$work/tree/lib/f.c"
  (cd "$work/tree" && "$cmake" -DFOLDER="$folder" -DLISTED="$listed" -DAPPLY=ON -P "$script") >"$work/said" 2>&1
  status=$?
  tr -s ' \n' '  ' <"$work/said" >"$work/said.line"  # CMake wraps its messages
  if [ "$outcome" = pass ] && [ $status -ne 0 ]; then
    echo "FAILED: $why should apply, but: $(cat "$work/said")"; failed=1
  elif [ "$outcome" = stop ] && [ $status -eq 0 ]; then
    echo "FAILED: $why should stop the build, but it went on: $(cat "$work/said")"; failed=1
  elif ! grep -qF -- "$needle" "$work/said.line"; then
    echo "FAILED: $why should say \"$needle\", but said: $(cat "$work/said")"; failed=1
  elif [ "$outcome" = pass ] && ! cmp -s "$work/tree/lib/f.c" "$work/patched.c"; then
    echo "FAILED: $why: the source is not as patched:"; cat "$work/tree/lib/f.c"; failed=1
  else
    echo "ok: $why"
  fi
}

check "a listed patch" pass "FFmpeg's patch fix.patch applied" "$work/original.c" "$work/patches" fix.patch
check "a misspelt folder" stop "no folder $work/patchs" "$work/original.c" "$work/patchs" fix.patch
check "a listed patch that is not there" stop "fixes.patch is listed but not in $work/patches" \
  "$work/original.c" "$work/patches" fix.patch,fixes.patch
check "an empty list beside a patch" stop "$work/patches/fix.patch is not listed in" "$work/original.c" "$work/patches" ""
# The source has moved on under the patch: the line it changes is not there any more.
sed 's/return 1;/return 10;/' "$work/original.c" >"$work/moved.c"
check "a patch that no longer applies" stop "fix.patch does not apply to this source" "$work/moved.c" "$work/patches" fix.patch
# Only a line of the patch's context has changed: with fuzz, patch would apply it anyway.
sed 's/^int f(void)$/static int f(void)/' "$work/original.c" >"$work/fuzzy.c"
check "a patch that applies only with fuzz" stop "fix.patch does not apply to this source" "$work/fuzzy.c" "$work/patches" fix.patch
check "a patch already in the source" stop "fix.patch does not apply to this source" "$work/patched.c" "$work/patches" fix.patch

# The project's own list and folder agree.
printf 'cmake_minimum_required(VERSION 3.20)\ninclude("%s")\nspeaker_levels_ffmpeg_patch_files("%s" "${SPEAKER_LEVELS_FFMPEG_PATCHES}" files)\nmessage("listed: ${files}")\n' \
  "$script" "$source_dir/cmake/ffmpeg-patches" >"$work/ours.cmake"
if "$cmake" -P "$work/ours.cmake" >"$work/said" 2>&1 && grep -q '\.patch' "$work/said"; then
  echo "ok: the project's list of FFmpeg patches matches its folder"
else
  echo "FAILED: the project's list of FFmpeg patches: $(cat "$work/said")"; failed=1
fi
exit $failed
