#!/usr/bin/env bash
# Installs the Debian 12 packages the benchmark needs beyond the project's own
# (scripts/install-deps.sh): the HTTP/2 load generator, client and server from
# nghttp2, and the profilers. Idempotent: it asks dpkg what is missing, runs
# apt-get update at most once, and only when something has to be installed.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bash "$here/../scripts/install-deps.sh"

packages=(
  nghttp2-client  # h2load, nghttp
  nghttp2-server  # nghttpd, the bare HTTP/2 reference
  iproute2        # ss, to see when a server listens (profile.sh)
  linux-perf      # perf record
  valgrind        # callgrind, where perf events are not available
  python3-matplotlib  # the plot of latency against rate (latency.py)
  # the grpc-java peer (bench/peer-java): the library with its Netty transport, the
  # protoc plugin for its stubs, and a JDK to compile and run it
  libgrpc-java                          # grpc-java 1.41: core, stub, protobuf, netty transport
  protobuf-compiler-grpc-java-plugin    # grpc_java_plugin, protoc's generator of grpc-java stubs
  libprotobuf-java                      # protobuf's Java runtime
  libnetty-java                         # Netty 4.1, grpc-netty's transport
  libguava-java                         # Guava, which grpc-core calls throughout
  libperfmark-java                      # PerfMark, grpc-core's tracing (missing from its Depends)
  libgeronimo-annotation-1.3-spec-java  # javax.annotation.Generated, on the generated stubs
  default-jdk-headless                  # javac and the JVM (OpenJDK 17)
)

bash "$here/../scripts/install-deps.sh" "${packages[@]}"
