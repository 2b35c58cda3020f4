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
