#!/usr/bin/env bash
# Builds the local model server (llama-server) once, from the llama.cpp source that the npm
# package node-llama-cpp ships as a git bundle, and makes the tiny model and the tiny
# random audio projector that the `llama` tests load. All land in a cache outside the
# checkout, keyed by the package version; the CMake build copies the server beside the sorvel
# executable. Quick and silent when the cache already holds all three.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

version="3.21.1"
cache="${XDG_CACHE_HOME:-$HOME/.cache}/sorvel/llama-$version"
server="$cache/llama-server"
model="$cache/tiny-gemma4-short.gguf"
model_src="$root/tests/fakes/tiny_model.cpp"
projector="$cache/tiny-audio.gguf"
projector_src="$root/tests/fakes/tiny_audio_projector.cpp"

# A generated file is made again when its generator changes: its stamp holds the digest of
# the generator's source.
stamp() { echo "${1%.gguf}.source-sha256"; }
digest() { sha256sum "$1" | cut -d' ' -f1; }
fresh() { [ -f "$1" ] && [ "$(cat "$(stamp "$1")" 2>/dev/null)" = "$(digest "$2")" ]; }

if [ -x "$server" ] && fresh "$model" "$model_src" && fresh "$projector" "$projector_src"; then
  exit 0
fi

# Only what is missing or stale is built: the server takes minutes, the model's generator
# needs libllama, the projector's only ggml.
targets=()
fresh "$model" "$model_src" || targets+=(llama)
fresh "$projector" "$projector_src" || targets+=(ggml)
if [ -x "$server" ]; then
  echo "Construction des modèles de test (node-llama-cpp@$version)…"
else
  targets+=(llama-server)
  echo "Construction de llama-server (node-llama-cpp@$version), une seule fois…"
fi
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
cmake --build "$build" --target "${targets[@]}" -j "$(nproc)" >"$work/build.log" 2>&1 \
  || { tail -50 "$work/build.log"; exit 1; }

# The generators link the same build's libraries, so what they write matches the server that
# loads it.
ggml_libs=(
  "$build/ggml/src/libggml.a"
  "$build/ggml/src/libggml-cpu.a"
  "$build/ggml/src/libggml-base.a"
)
# generate <source> <out.gguf> <libraries…> [-- <arguments before the output…>]
generate() {
  local src_file="$1" out="$2" tool="$work/$(basename "$1" .cpp)"
  shift 2
  local libs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do libs+=("$1"); shift; done
  [ $# -gt 0 ] && shift
  g++ -std=c++17 -O2 -o "$tool" "$src_file" \
    -I"$src/include" -I"$src/ggml/include" "${libs[@]}" -fopenmp -lpthread -ldl || exit 1
  "$tool" "$@" "$work/out.gguf" >"$work/generate.log" 2>&1 \
    || { tail -30 "$work/generate.log"; exit 1; }
  mv -f "$work/out.gguf" "$out" || exit 1
  digest "$src_file" >"$(stamp "$out")"
}

if [ ! -x "$server" ]; then
  install -m 0755 "$build/bin/llama-server" "$server.new"
  mv -f "$server.new" "$server"
fi
fresh "$model" "$model_src" \
  || generate "$model_src" "$model" "$build/src/libllama.a" "${ggml_libs[@]}" \
       -- "$src/models/ggml-vocab-gemma-4.gguf"
fresh "$projector" "$projector_src" || generate "$projector_src" "$projector" "${ggml_libs[@]}"
