"""A small JSON-over-HTTP client on the standard library for the language-model
providers.

Every request has a connect timeout, a read timeout (per socket operation) and
an overall deadline on the wall clock (connect timeout + read timeout, from the
start of the request to the last byte of the answer, held on every socket
operation so that a server sending a byte at a time cannot outlast it), and
its response body is capped in size. Redirects are not
followed (a redirect could carry the request's credentials to another host).
Secrets travel only in request headers; every error text is built from the
URL's origin and path (never its query) and has the secrets scrubbed out.
"""
import json
import logging
import os
import time
from urllib.parse import urlsplit

logger = logging.getLogger("quillon.genai.http")

DEFAULT_CONNECT_TIMEOUT = 10.0
DEFAULT_READ_TIMEOUT = 120.0
DEFAULT_MAX_BYTES = 8 * 1024 * 1024
_CHUNK = 64 * 1024
_ERROR_EXCERPT = 2000


class GenAIError(RuntimeError):
    """A language-model service could not be reached or gave an unusable answer."""


def _positive_env(name, default, cast):
    text = os.environ.get(name)
    if text is None or not text.strip():
        return default
    try:
        value = cast(text.strip())
    except ValueError:
        raise GenAIError(f"{name} must be a positive number, not {text.strip()!r}") from None
    if not value > 0 or value != value or value == float("inf"):
        raise GenAIError(f"{name} must be a positive number, not {text.strip()!r}")
    return value


def limits():
    """(connect timeout, read timeout, maximum response bytes) from the
    environment (QUILLON_HTTP_CONNECT_TIMEOUT, QUILLON_HTTP_READ_TIMEOUT,
    QUILLON_HTTP_MAX_BYTES) or the defaults."""
    return (_positive_env("QUILLON_HTTP_CONNECT_TIMEOUT", DEFAULT_CONNECT_TIMEOUT, float),
            _positive_env("QUILLON_HTTP_READ_TIMEOUT", DEFAULT_READ_TIMEOUT, float),
            _positive_env("QUILLON_HTTP_MAX_BYTES", DEFAULT_MAX_BYTES, int))


def safe_url(url):
    """The URL without credentials, query or fragment: what error texts show."""
    try:
        parts = urlsplit(url)
        host = parts.hostname or ""
        if ":" in host:
            host = f"[{host}]"
        port = f":{parts.port}" if parts.port else ""
        return f"{parts.scheme}://{host}{port}{parts.path}"
    except ValueError:
        return "<invalid URL>"


def redact(text, secrets):
    for s in secrets:
        if s and len(s) >= 4:
            text = text.replace(s, "***")
    return text


def check_base_url(url, variable):
    """A base URL from the environment: http or https, a host, no credentials,
    no query; returned without a trailing slash."""
    try:
        parts = urlsplit(url)
        port = parts.port  # raises ValueError for a bad port
    except ValueError:
        raise GenAIError(f"{variable} is not a valid URL") from None
    if parts.scheme not in ("http", "https") or not parts.hostname:
        raise GenAIError(f"{variable} must be an http:// or https:// URL with a host")
    if parts.username or parts.password:
        raise GenAIError(f"{variable} must not carry credentials; API keys are read from their own variables")
    if parts.query or parts.fragment:
        raise GenAIError(f"{variable} must not have a query or a fragment")
    del port
    return url.rstrip("/")


class DeadlinePassed(TimeoutError):
    """The whole request did not finish within its deadline."""


class _DeadlineSocket:
    """A connected socket whose every send and receive waits at most the read
    timeout and never past the request's deadline. Everything else is the
    wrapped socket's own."""

    def __init__(self, sock, read_timeout, deadline):
        self._sock = sock
        self._read_timeout = read_timeout
        self._deadline = deadline

    def __getattr__(self, name):
        return getattr(self._sock, name)

    def _call(self, method, *args):
        remaining = self._deadline - time.monotonic()
        if remaining <= 0:
            raise DeadlinePassed("the request's deadline has passed")
        bounded = remaining < self._read_timeout
        self._sock.settimeout(remaining if bounded else self._read_timeout)
        try:
            return method(*args)
        except TimeoutError:
            if bounded:
                raise DeadlinePassed("the request's deadline has passed") from None
            raise

    def recv(self, *args):
        return self._call(self._sock.recv, *args)

    def recv_into(self, *args):
        return self._call(self._sock.recv_into, *args)

    def send(self, *args):
        return self._call(self._sock.send, *args)

    def sendall(self, *args):
        return self._call(self._sock.sendall, *args)

    def makefile(self, mode="r", buffering=None, **kwargs):
        import io
        import socket

        if mode != "rb":
            raise ValueError(f"unsupported mode {mode!r}")
        raw = socket.SocketIO(self, "rb")
        self._sock._io_refs += 1
        return io.BufferedReader(raw, buffering if buffering and buffering > 0 else io.DEFAULT_BUFFER_SIZE)


def _connection_classes(read_timeout, deadline):
    import http.client

    class TimedHTTPConnection(http.client.HTTPConnection):
        def connect(self):
            super().connect()
            self.sock = _DeadlineSocket(self.sock, read_timeout, deadline)

    class TimedHTTPSConnection(http.client.HTTPSConnection):
        def connect(self):
            super().connect()
            self.sock = _DeadlineSocket(self.sock, read_timeout, deadline)

    return TimedHTTPConnection, TimedHTTPSConnection


def _opener(read_timeout, deadline):
    import urllib.request

    http_cls, https_cls = _connection_classes(read_timeout, deadline)

    class HTTPHandler(urllib.request.HTTPHandler):
        def http_open(self, req):
            return self.do_open(http_cls, req)

    class HTTPSHandler(urllib.request.HTTPSHandler):
        def https_open(self, req):
            return self.do_open(https_cls, req, context=self._context)

    class NoRedirect(urllib.request.HTTPRedirectHandler):
        def redirect_request(self, req, fp, code, msg, headers, newurl):
            return None

    return urllib.request.build_opener(HTTPHandler, HTTPSHandler, NoRedirect)


def _read_capped(resp, max_bytes, deadline, what):
    length = resp.headers.get("Content-Length")
    if length is not None and length.strip().isdigit() and int(length) > max_bytes:
        raise GenAIError(f"{what}: the response is larger than {max_bytes} bytes")
    chunks, total = [], 0
    while True:
        if time.monotonic() > deadline:
            raise DeadlinePassed("the request's deadline has passed")
        chunk = resp.read(min(_CHUNK, max_bytes + 1 - total))
        if not chunk:
            break
        chunks.append(chunk)
        total += len(chunk)
        if total > max_bytes:
            raise GenAIError(f"{what}: the response is larger than {max_bytes} bytes")
    return b"".join(chunks)


def _error_detail(body):
    """A short reason from an error response body (JSON error message or text)."""
    text = body[:_ERROR_EXCERPT].decode("utf-8", "replace")
    try:
        doc = json.loads(body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        return " ".join(text.split())[:300]
    err = doc.get("error") if isinstance(doc, dict) else None
    if isinstance(err, dict) and isinstance(err.get("message"), str):
        return err["message"][:300]
    if isinstance(err, str):
        return err[:300]
    return " ".join(text.split())[:300]


def request_json(method, url, *, service, headers=None, payload=None, secrets=()):
    """Sends one request and returns the decoded JSON answer. Raises GenAIError
    (never with a secret in its text) on any failure."""
    import http.client
    import socket
    import urllib.error
    import urllib.request

    connect_timeout, read_timeout, max_bytes = limits()
    where = safe_url(url)
    what = f"{service} ({where})"
    data = None
    all_headers = {"Accept": "application/json", "User-Agent": "quillon"}
    if payload is not None:
        data = json.dumps(payload).encode("utf-8")
        all_headers["Content-Type"] = "application/json"
    all_headers.update(headers or {})
    try:
        req = urllib.request.Request(url, data=data, headers=all_headers, method=method)
    except ValueError:
        raise GenAIError(f"{service}: not a valid URL: {where}") from None
    logger.debug("%s %s (%d bytes)", method, where, len(data or b""))
    deadline = time.monotonic() + connect_timeout + read_timeout
    overdue = f"{what}: no complete response within {connect_timeout + read_timeout:g} s"
    failure = None
    try:
        with _opener(read_timeout, deadline).open(req, timeout=connect_timeout) as resp:
            body = _read_capped(resp, max_bytes, deadline, what)
    except urllib.error.HTTPError as e:
        try:
            detail = _error_detail(_read_capped(e, _ERROR_EXCERPT, deadline, what)) if e.fp else ""
        except (GenAIError, OSError, http.client.HTTPException):  # DeadlinePassed among them
            detail = ""
        if 300 <= e.code < 400:
            detail = "redirects are not followed" + (f" ({detail})" if detail else "")
        failure = f"{what} answered HTTP {e.code}" + (f": {detail}" if detail else "")
    except DeadlinePassed:
        failure = overdue
    except urllib.error.URLError as e:
        reason = e.reason
        if isinstance(reason, DeadlinePassed):
            failure = overdue
        elif isinstance(reason, (socket.timeout, TimeoutError)):
            failure = f"{what}: timed out after {connect_timeout:g} s while connecting"
        else:
            failure = f"{what}: cannot connect: {reason}"
    except (socket.timeout, TimeoutError):
        failure = f"{what}: timed out after {read_timeout:g} s waiting for the response"
    except GenAIError as e:
        failure = str(e)
    except (OSError, http.client.HTTPException, ValueError) as e:
        failure = f"{what}: {type(e).__name__}: {e}"
    if failure is not None:
        raise GenAIError(redact(failure, secrets)) from None
    try:
        return json.loads(body.decode("utf-8"))
    except (ValueError, UnicodeDecodeError):
        raise GenAIError(f"{what} answered with a body that is not JSON") from None
