// CorePeer: the health-check service as a user of Debian's grpc-java would
// write it, on the Netty transport with the library's defaults. It is a
// comparison point of the benchmark, so it does what core does per call: two
// log lines (each one write(2) under a lock), the trailer, the answer.
//
// -direct-executor runs each call on the Netty event loop that read it instead
// of the library's default cached thread pool: the documented choice for
// handlers that do not block, which this one nearly meets (its one blocking
// step is the log's write(2), as in core's loops).

import core.CoreGrpc;
import core.Health.HealthCheckRequest;
import core.Health.HealthCheckResponse;
import io.grpc.Context;
import io.grpc.Contexts;
import io.grpc.ForwardingServerCall.SimpleForwardingServerCall;
import io.grpc.Metadata;
import io.grpc.Server;
import io.grpc.ServerCall;
import io.grpc.ServerCallHandler;
import io.grpc.ServerInterceptor;
import io.grpc.ServerInterceptors;
import io.grpc.Status;
import io.grpc.netty.NettyServerBuilder;
import io.grpc.stub.StreamObserver;
import java.io.FileDescriptor;
import java.io.FileOutputStream;
import java.io.IOException;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.time.LocalDateTime;
import java.time.format.DateTimeFormatter;
import java.util.List;

public final class CorePeer {
  private CorePeer() {}

  /** One entry: "YYYY/MM/DD HH:MM:SS " + message + "\n", written whole. */
  static final class Log {
    private static final DateTimeFormatter STAMP =
        DateTimeFormatter.ofPattern("yyyy/MM/dd HH:mm:ss ");
    // Unbuffered: each write() of a whole array is one write(2) on fd 2, so a
    // line is out before the call answers and nothing waits in the process.
    private static final FileOutputStream ERR = new FileOutputStream(FileDescriptor.err);

    static void print(String message) {
      StringBuilder line = new StringBuilder(message.length() + 21);
      line.append(STAMP.format(LocalDateTime.now())).append(message);
      if (line.length() == 0 || line.charAt(line.length() - 1) != '\n') line.append('\n');
      byte[] bytes = line.toString().getBytes(StandardCharsets.UTF_8);
      synchronized (ERR) {
        try {
          ERR.write(bytes);
        } catch (IOException e) {
          // stderr closed or full: the call goes on
        }
      }
    }
  }

  static final Metadata.Key<String> VERSION =
      Metadata.Key.of("version", Metadata.ASCII_STRING_MARSHALLER);
  static final Metadata.Key<String> TRAILER =
      Metadata.Key.of("trailer-key", Metadata.ASCII_STRING_MARSHALLER);
  // The request's `version` header values, for the handler.
  static final Context.Key<Iterable<String>> VERSIONS = Context.key("versions");

  /** Hands the request headers to the handler and adds the trailer to every answer. */
  static final class HeaderInterceptor implements ServerInterceptor {
    @Override
    public <ReqT, RespT> ServerCall.Listener<ReqT> interceptCall(
        ServerCall<ReqT, RespT> call, Metadata headers, ServerCallHandler<ReqT, RespT> next) {
      Iterable<String> versions = headers.getAll(VERSION);
      Context context =
          Context.current().withValue(VERSIONS, versions != null ? versions : List.of());
      ServerCall<ReqT, RespT> withTrailer =
          new SimpleForwardingServerCall<ReqT, RespT>(call) {
            @Override
            public void close(Status status, Metadata trailers) {
              trailers.put(TRAILER, "val");
              super.close(status, trailers);
            }
          };
      return Contexts.interceptCall(context, withTrailer, headers, next);
    }
  }

  static final class CoreService extends CoreGrpc.CoreImplBase {
    @Override
    public void check(HealthCheckRequest request, StreamObserver<HealthCheckResponse> answer) {
      Log.print("metadata: [" + String.join(" ", VERSIONS.get()) + "]");
      Log.print("SDK Version: " + request.getVersion());
      answer.onNext(HealthCheckResponse.newBuilder().setStatus(true).setMessage("ok").build());
      answer.onCompleted();
    }
  }

  static int port = 50051;
  static boolean directExecutor = false;

  static void parseFlags(String[] args) {
    for (int i = 0; i < args.length; ++i) {
      String arg = args[i];
      String value;
      if (arg.equals("-direct-executor") || arg.equals("--direct-executor")) {
        directExecutor = true;
        continue;
      } else if ((arg.equals("-port") || arg.equals("--port")) && i + 1 < args.length) {
        value = args[++i];
      } else if (arg.startsWith("-port=") || arg.startsWith("--port=")) {
        value = arg.substring(arg.indexOf('=') + 1);
      } else {
        System.err.println("usage: CorePeer [-port N] [-direct-executor]");
        System.exit(2);
        return;
      }
      try {
        port = Integer.parseInt(value);
      } catch (NumberFormatException e) {
        port = -1;
      }
      if (port < 0 || port > 65535) {
        System.err.println("invalid port " + value);
        System.exit(2);
      }
    }
  }

  public static void main(String[] args) throws InterruptedException {
    parseFlags(args);
    NettyServerBuilder builder =
        NettyServerBuilder.forAddress(new InetSocketAddress(port))
            .addService(ServerInterceptors.intercept(new CoreService(), new HeaderInterceptor()));
    if (directExecutor) builder.directExecutor();
    Server server;
    try {
      server = builder.build().start();
    } catch (IOException e) {
      Log.print("failed to listen on [::]:" + port + ": " + e.getMessage());
      System.exit(1);
      return;
    }
    Log.print("server listening at [::]:" + server.getPort());
    server.awaitTermination();
  }
}
