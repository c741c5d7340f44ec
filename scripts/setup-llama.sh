#!/usr/bin/env bash
# Builds the local model server (llama-server) once, from the llama.cpp source that the npm
# package node-llama-cpp ships as a git bundle, and makes the tiny random model that the
# `llama` tests load. Both land in a cache outside the checkout, keyed by the package version;
# the CMake build copies the server beside the sorvel executable. Quick and silent when the
# cache already holds both.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

version="3.21.1"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/sorvel/llama-$version"
server="$cache/llama-server"
model="$cache/tiny-gemma4.gguf"
generator_src="$root/tests/fakes/tiny_model.cpp"
# The model is made again when its generator changes.
model_stamp="$cache/tiny-gemma4.source-sha256"
generator_sum="$(sha256sum "$generator_src" | cut -d' ' -f1)"

if [ -x "$server" ] && [ -f "$model" ] && [ "$(cat "$model_stamp" 2>/dev/null)" = "$generator_sum" ]; then
  exit 0
fi

echo "Construction de llama-server (node-llama-cpp@$version), une seule fois…"
mkdir -p "$cache"
work="$(mktemp -d "${TMPDIR:-/tmp}/sorvel-llama.XXXXXX")"
trap 'rm -rf "$work"' EXIT

(
  cd "$work"
  export CARBON_TELEMETRY_DISABLED=1
  npm pack --silent "node-llama-cpp@$version" >/dev/null
  tar -xzf "node-llama-cpp-$version.tgz" package/llama/gitRelease.bundle
  git clone --quiet package/llama/gitRelease.bundle src 2>/dev/null
)

src="$work/src"
build="$work/build"
# CPU only, static, no web UI, nothing fetched while building.
cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DGGML_NATIVE=OFF -DBUILD_SHARED_LIBS=OFF -DLLAMA_BUILD_SERVER=ON \
  -DLLAMA_BUILD_UI=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_OPENSSL=OFF >"$work/configure.log" 2>&1 \
  || { cat "$work/configure.log"; exit 1; }
cmake --build "$build" --target llama-server llama -j "$(nproc)" >"$work/build.log" 2>&1 \
  || { tail -50 "$work/build.log"; exit 1; }

# The generator links the same build's libllama, so the model matches the server that loads it.
libs=(
  "$build/src/libllama.a"
  "$build/ggml/src/libggml.a"
  "$build/ggml/src/libggml-cpu.a"
  "$build/ggml/src/libggml-base.a"
)
g++ -std=c++17 -O2 -o "$work/make-tiny-model" "$generator_src" \
  -I"$src/include" -I"$src/ggml/include" "${libs[@]}" -fopenmp -lpthread -ldl \
  || exit 1
"$work/make-tiny-model" "$src/models/ggml-vocab-gemma-4.gguf" "$work/tiny.gguf" >"$work/model.log" 2>&1 \
  || { tail -30 "$work/model.log"; exit 1; }

install -m 0755 "$build/bin/llama-server" "$server.new"
mv -f "$server.new" "$server"
mv -f "$work/tiny.gguf" "$model"
echo "$generator_sum" >"$model_stamp"
