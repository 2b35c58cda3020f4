"""The one place that reaches the OPL front end (quillon.quillon_core), and
the reader of OPL files.

The front end is imported when it is first needed, so that importing the
package, `quillon --help` and the commands that never compile a model work
in an installation without it.
"""
import os


class FrontEndUnavailable(ImportError):
    """The OPL front end is not built in this installation."""


_MISSING = "the OPL front end (quillon.quillon_core) is not built in this installation"


def compiler_class():
    """Returns quillon.quillon_core.OPLCompiler, importing it on first use."""
    try:
        from .quillon_core import OPLCompiler as cls
    except ModuleNotFoundError as e:
        if e.name not in ("quillon.quillon_core",):
            raise
        raise FrontEndUnavailable(_MISSING) from None
    return cls


class OPLCompiler:
    """Stands in for quillon.quillon_core.OPLCompiler where the front end is
    not built: making one raises FrontEndUnavailable with a clear message."""

    def __new__(cls, *args, **kwargs):
        return compiler_class()(*args, **kwargs)


def compile_model(model_text, data_text, solver="scipy", model_name=None, data_name=None):
    """Runs the front end: returns (ast, code, data_dict). `model_name` and
    `data_name` (the files' paths) are what its errors name."""
    return compiler_class()().compile_model(model_text, data_text, solver=solver, **_names(model_name, data_name))


def _names(model_name, data_name):
    names = {}
    if model_name is not None:
        names["model_name"] = shown_name(model_name)
    if data_name is not None:
        names["data_name"] = shown_name(data_name)
    return names


def shown_name(path):
    """A file's path as the text its messages name: the path itself, with
    the bytes of a name that are not UTF-8 (which Python holds as lone
    surrogates in a str path) written as \\xNN, as a terminal cannot show
    them and a message must stay text."""
    name = os.fspath(path)
    if isinstance(name, bytes):
        return name.decode("utf-8", "backslashreplace")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        return os.fsencode(name).decode("utf-8", "backslashreplace")
    return name


def generate(model_text, data_text, model_name=None, data_name=None, state=None, script=True):
    """Runs the front end and the generator: returns (generator, code); with
    `script` false, the generator makes only what a solve in process reads
    (the values `_solver_inputs` hands over and the closing block), and the
    code is None. The
    generator works on the front end's tree and data themselves (nobody else
    keeps them), so no copy is made. `model_name` and `data_name` (the files'
    paths) are what the front end's errors name, and also the generator's
    errors about a part of the model (placed at that part's OPL text).
    `state["doing"]`, when given, tells what is running."""
    if state is not None:
        state["doing"] = "the front end and the generator were building the model"
    return compiler_class()().generate(model_text, data_text, script=script, **_names(model_name, data_name))


def syntax_error_class():
    """The front end's OPLSyntaxError (its text names file, line and column and
    shows the line with a caret), or SyntaxError where the front end is absent."""
    try:
        from .quillon_core import OPLSyntaxError as cls
    except ImportError:
        return SyntaxError
    return cls


# The largest model or data file read: a device that never ends (/dev/zero)
# or a file given by mistake is an error, not the process's memory used up.
MAX_SOURCE_BYTES = 256 << 20


def read_source(path):
    """The text of an OPL model or data file, read as UTF-8. Bytes that are
    not UTF-8 are allowed inside comments (header comments often come in
    another encoding), where each reads as U+FFFD; anywhere else they are a
    SyntaxError naming the file, line and column. A leading byte order mark
    is dropped."""
    with open(path, "rb") as f:
        raw = f.read(MAX_SOURCE_BYTES + 1)
    if len(raw) > MAX_SOURCE_BYTES:
        raise ValueError(f"{shown_name(path)}: more than {MAX_SOURCE_BYTES >> 20} MiB; "
                         "not read as an OPL model or data file")
    try:
        text = raw.decode("utf-8")
    except UnicodeDecodeError:
        text = _outside_comments(raw.decode("utf-8", "surrogateescape"), shown_name(path))
    return text[1:] if text.startswith("\ufeff") else text


def _undecoded(ch):
    return "\udc80" <= ch <= "\udcff"


def _outside_comments(text, filename):
    """`text` (undecodable bytes as lone surrogates) with the bytes inside
    comments replaced by U+FFFD; the first one anywhere else raises."""
    out = []
    i, n = 0, len(text)
    line, line_start = 1, 0
    state = "code"  # or "string", "line comment", "block comment"
    while i < n:
        ch = text[i]
        if _undecoded(ch):
            if state in ("line comment", "block comment"):
                out.append("\ufffd")
                i += 1
                continue
            end = text.find("\n", i)
            shown = "".join("\ufffd" if _undecoded(c) else c
                            for c in text[line_start:n if end < 0 else end].rstrip("\r"))
            raise syntax_error_class()(
                f"the byte 0x{ord(ch) - 0xDC00:02x} is not UTF-8 text (only comments may hold such bytes); "
                "save the file as UTF-8", (filename, line, i - line_start + 1, shown))
        out.append(ch)
        nxt = text[i + 1] if i + 1 < n else ""
        if ch == "\n":
            line, line_start = line + 1, i + 1
            if state == "line comment":
                state = "code"
        elif state == "code":
            if ch == "/" and nxt == "/":
                state = "line comment"
            elif ch == "/" and nxt == "*":
                out.append(nxt)
                i += 1
                state = "block comment"
            elif ch == '"':
                state = "string"
        elif state == "string":
            if ch == "\\" and nxt and nxt != "\n" and not _undecoded(nxt):
                out.append(nxt)
                i += 1
            elif ch == '"':
                state = "code"
        elif state == "block comment" and ch == "*" and nxt == "/":
            out.append(nxt)
            i += 1
            state = "code"
        i += 1
    return "".join(out)
