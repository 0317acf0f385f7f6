#!/usr/bin/env bash
# Installs every package the project needs, builds it, and runs the example program
# on a generated sample recording.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_SANITIZE=OFF
cmake --build "$build"
sample="$build/fixtures/basic.mp4"
[ -s "$sample" ] || bash "$root/tests/fixtures/make_fixtures.sh" "$build/fixtures"
echo "== qel-demo on $sample"
"$build/bin/qel-demo" "$sample"
echo "== qel-demo on $sample with an image, an audio track and edits"
"$build/bin/qel-demo" "$sample" --image "$build/fixtures/picture.bmp" --audio-track "$build/fixtures/tone.wav" \
  --freeze 10:15 --delete 40:45 --repeat 0:5 --save-as "$build/demo-saved.mp4" \
  --export "$build/demo-export.mp4" --size 640x360
echo "== qel-demo on $sample through the Direct3D 9 renderer for a WPF host, the demo acting as the host"
"$build/bin/qel-demo" "$sample" --renderer d3d9wpf --image "$build/fixtures/picture.bmp"
echo "== qel-edit on $sample: edits, undo and redo, an image, exports to MP4, GIF and a larger MP4, a WAV; the folder kept"
# A folder a failed earlier run kept would be the one --resume finds.
rm -rf "$build/fixtures/"basic.*.QelEditorTemp
"$build/bin/qel-edit" "$sample" --crop 2-57 --delete 10-14 --freeze 5:0.5 --speed 20-29:2:blend \
  --overlay 8,8,40,30,FF000080 --undo 2 --redo 1 --image "$build/fixtures/picture.bmp:200,150,96,72:5-40" \
  --export "$build/edit-export.mp4" --export "$build/edit-export.gif" \
  --export "$build/edit-export-640.mp4" --size 640x360 --wav "$build/edit-export.wav" --keep
echo "== qel-edit on $sample: resumes from the kept state, deletes more, exports; the folder removed"
"$build/bin/qel-edit" "$sample" --resume --delete 0-4 --export "$build/edit-resumed.mp4"
