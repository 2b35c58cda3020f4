"""A local stand-in for the language-model services: an HTTP server on
127.0.0.1 (a port of its own) answering scripted responses, recording every
request, refusing more than a fixed number of them, stopped by the test."""
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class Reply:
    """A scripted answer: status, JSON body (or raw bytes) and a delay."""

    def __init__(self, body=None, status=200, raw=None, delay=0.0, headers=None):
        self.body, self.status, self.raw, self.delay = body, status, raw, delay
        self.headers = headers or {}


class Recorded:
    def __init__(self, method, path, headers, body):
        self.method, self.path, self.headers, self.body = method, path, headers, body

    def json(self):
        return json.loads(self.body.decode("utf-8"))


class LLMServer:
    """routes: {(method, path): Reply or list of Replies (served in turn)}."""

    def __init__(self, routes, max_requests=20):
        self.routes = {k: (list(v) if isinstance(v, list) else v) for k, v in routes.items()}
        self.max_requests = max_requests
        self.requests = []
        self.stopping = threading.Event()
        self._lock = threading.Lock()
        server = self

        class Handler(BaseHTTPRequestHandler):
            def log_message(self, *args):
                pass

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                with server._lock:
                    server.requests.append(Recorded(self.command, self.path, self.headers, body))
                    over = len(server.requests) > server.max_requests
                    route = server.routes.get((self.command, self.path))
                    if isinstance(route, list):
                        reply = route.pop(0) if len(route) > 1 else route[0]
                    else:
                        reply = route
                if over:
                    reply = Reply({"error": "request limit of the test server reached"}, status=429)
                elif reply is None:
                    reply = Reply({"error": {"message": f"no route {self.command} {self.path}"}}, status=404)
                if reply.delay and server.stopping.wait(reply.delay):
                    return
                data = reply.raw if reply.raw is not None else json.dumps(reply.body).encode("utf-8")
                try:
                    self.send_response(reply.status)
                    for k, v in reply.headers.items():
                        self.send_header(k, v)
                    self.send_header("Content-Type", "application/json")
                    self.send_header("Content-Length", str(len(data)))
                    self.end_headers()
                    self.wfile.write(data)
                except (BrokenPipeError, ConnectionResetError):
                    pass

            do_GET = _serve
            do_POST = _serve

        self.httpd = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.httpd.daemon_threads = True
        self.httpd.block_on_close = False
        self.port = self.httpd.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.httpd.shutdown()
        self.httpd.server_close()
        self._thread.join(5)
        assert len(self.requests) <= self.max_requests, "more requests than the test allows"


def dead_port():
    """A port on 127.0.0.1 that nothing listens on."""
    import socket

    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chat_reply(content):
    """An OpenAI-compatible chat completion answering `content`."""
    return Reply({"choices": [{"message": {"role": "assistant", "content": content}}]})


class TrickleServer:
    """A server on 127.0.0.1 that answers every request with `head` (raw bytes,
    sent at once) followed by `response` (raw bytes) sent one byte every
    `interval` seconds. It serves at most `max_connections` connections one after the
    other, sends for at most `max_seconds` per connection, and stops on exit
    from the `with` block."""

    def __init__(self, response, head=b"", interval=0.05, max_seconds=20.0, max_connections=2):
        import socket

        self.head, self.response, self.interval, self.max_seconds = head, response, interval, max_seconds
        self.max_connections = max_connections
        self.connections = 0
        self.sent = 0
        self.stopping = threading.Event()
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.bind(("127.0.0.1", 0))
        self._listener.listen(1)
        self._listener.settimeout(0.05)
        self.port = self._listener.getsockname()[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        import time

        while not self.stopping.is_set() and self.connections < self.max_connections:
            try:
                conn, _ = self._listener.accept()
            except OSError:
                continue
            self.connections += 1
            with conn:
                conn.settimeout(1.0)
                request = b""
                try:
                    while b"\r\n\r\n" not in request and len(request) < 65536:
                        chunk = conn.recv(4096)
                        if not chunk:
                            break
                        request += chunk
                    conn.sendall(self.head)
                    ends = time.monotonic() + self.max_seconds
                    for i in range(len(self.response)):
                        if time.monotonic() > ends or self.stopping.wait(self.interval):
                            break
                        conn.sendall(self.response[i:i + 1])
                        self.sent += 1
                except OSError:  # the client went away
                    pass

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self._thread.join(5)
        self._listener.close()
