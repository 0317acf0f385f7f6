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
