#!/usr/bin/env bash
# Builds the grpc-java peer into $1 (build-bench-peer-java): stubs generated
# from kelm/proto by protoc with the grpc-java plugin, compiled by javac
# against Debian's jars in /usr/share/java, and a launcher `core_peer_java`
# that runs it on the JVM with the benchmark's flags. Offline, no Maven.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
out=${1:?usage: build.sh OUTPUT_DIR}
jars=/usr/share/java

# What the server loads: grpc-java with its Netty transport, and what they call.
runtime=(
  grpc-api grpc-context grpc-core grpc-netty grpc-protobuf grpc-protobuf-lite grpc-stub
  protobuf guava perfmark-api
  netty-buffer netty-codec netty-codec-http netty-codec-http2 netty-common netty-handler
  netty-resolver netty-transport
)
# The generated stubs carry @javax.annotation.Generated (source retention).
compile_only=(geronimo-annotation-1.3-spec)

for tool in java javac protoc grpc_java_plugin; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "missing $tool: run bench/install-deps.sh first" >&2
    exit 1
  fi
done
classpath=""
for jar in "${runtime[@]}"; do
  if [ ! -f "$jars/$jar.jar" ]; then
    echo "missing $jars/$jar.jar: run bench/install-deps.sh first" >&2
    exit 1
  fi
  classpath+="${classpath:+:}$jars/$jar.jar"
done
compile_classpath=$classpath
for jar in "${compile_only[@]}"; do
  if [ ! -f "$jars/$jar.jar" ]; then
    echo "missing $jars/$jar.jar: run bench/install-deps.sh first" >&2
    exit 1
  fi
  compile_classpath+=":$jars/$jar.jar"
done

protos=(kelm/proto/health.proto kelm/proto/core.proto)
launcher=$out/core_peer_java
sources=("$here/CorePeer.java" "$here/build.sh")
for p in "${protos[@]}"; do sources+=("$root/$p"); done
if [ -x "$launcher" ]; then
  stale=0
  for s in "${sources[@]}"; do [ "$s" -nt "$launcher" ] && stale=1; done
  [ "$stale" = 0 ] && exit 0
fi

rm -rf "$out/gen" "$out/classes"
mkdir -p "$out/gen" "$out/classes"
(cd "$root" && protoc --proto_path=. --java_out="$out/gen" \
  --plugin=protoc-gen-grpc-java="$(command -v grpc_java_plugin)" --grpc-java_out="$out/gen" \
  "${protos[@]}")
mapfile -t java_sources < <(find "$out/gen" -name '*.java' | sort)
javac -encoding UTF-8 -d "$out/classes" -cp "$compile_classpath" \
  "$here/CorePeer.java" "${java_sources[@]}"

# JVM flags: the default collector (G1) and a fixed heap, so the heap the
# JVM sizes for itself does not follow the machine's memory from run to run.
cat >"$launcher" <<LAUNCHER
#!/bin/sh
exec java -Xms512m -Xmx512m -cp '$out/classes:$classpath' CorePeer "\$@"
LAUNCHER
chmod +x "$launcher"
