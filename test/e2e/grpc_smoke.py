"""Calls the server at 127.0.0.1:<port> with grpcio, once per path given, with
raw request bytes, and prints "<path> <status code name> <details>" for each.
Exits 77 when grpcio is not importable."""
import sys

try:
    import grpc
except ImportError as e:
    print(f"grpcio unavailable: {e}", file=sys.stderr)
    sys.exit(77)

REQUEST = b"\x0a\x02v1"  # HealthCheckRequest{version: "v1"}


def main():
    port, paths = sys.argv[1], sys.argv[2:]
    options = [("grpc.enable_http_proxy", 0), ("grpc.enable_retries", 0)]
    with grpc.insecure_channel(f"127.0.0.1:{port}", options=options) as channel:
        for path in paths:
            call = channel.unary_unary(path)  # no serializers: bytes in, bytes out
            try:
                response = call(REQUEST, timeout=10)
                print(f"{path} OK {response.hex()}")
            except grpc.RpcError as e:
                print(f"{path} {e.code().name} {e.details()}")


if __name__ == "__main__":
    main()
