#!/bin/sh
# Raw HTTP/2 calls of /core.Core/Check with nghttp2's tools (Debian's nghttp2-client): a
# thousand from h2load, then one from nghttp showing every frame. The body is the 5-byte
# message prefix and the encoded request. The server is $CORE_ADDR, 127.0.0.1:50051 when
# unset; req.bin is written to the current folder.
set -eu

printf '\0\0\0\0\7\n\5%s' 0.4.2 > req.bin   # 00 00 00 00 07 0a 05 "0.4.2"
h2load -n 1000 -c 10 -m 10 -d req.bin -H 'content-type: application/grpc' -H 'te: trailers' \
       -H 'version: 2.0.1' http://${CORE_ADDR:-127.0.0.1:50051}/core.Core/Check
nghttp -v -d req.bin -H ':method: POST' -H 'content-type: application/grpc' -H 'te: trailers' \
       http://${CORE_ADDR:-127.0.0.1:50051}/core.Core/Check
