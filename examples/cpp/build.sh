#!/bin/sh
# Generates the stubs from kelm/proto and builds examples/cpp/check.cc against Debian's
# libgrpc++-dev and protobuf-compiler-grpc. Run from the repository's root; the stubs and
# the program go to the folder given (default gen/).
set -eu
out=${1:-gen}
mkdir -p "$out"
protoc -I . --cpp_out="$out" --grpc_out="$out" --plugin=protoc-gen-grpc="$(which grpc_cpp_plugin)" kelm/proto/*.proto
g++ -std=c++17 -I "$out" examples/cpp/check.cc "$out"/kelm/proto/*.pb.cc $(pkg-config --cflags --libs grpc++ protobuf) -o "$out/check"
