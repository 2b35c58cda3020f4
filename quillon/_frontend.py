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


def compile_model(model_text, data_text, solver="scipy", model_name=None, data_name=None, include_dirs=None):
    """Runs the front end: returns (ast, code, data_dict). `model_name` and
    `data_name` (the files' paths) are what its errors name. `include` reads
    files under the folders of the model and data files, and under
    `include_dirs` besides ("*" any folder, "-" no include at all)."""
    return compiler_class()().compile_model(model_text, data_text, solver=solver,
                                            **source_names(model_name, data_name), **_includes(include_dirs))


def source_names(model_name, data_name):
    """The front end's `model_name` and `data_name` keywords for the files'
    paths, as its messages name them (shown_name); none for a name not given."""
    names = {}
    if model_name is not None:
        names["model_name"] = shown_name(model_name)
    if isinstance(data_name, (list, tuple)):
        names["data_name"] = [shown_name(n) for n in data_name]
    elif data_name is not None:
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


def data_paths(data_path):
    """The data files given as one path, a list of paths or None: a list."""
    if data_path is None:
        return []
    if isinstance(data_path, (list, tuple)):
        return list(data_path)
    return [data_path]


def read_data(data_path):
    """(text, name) of the data files given as one path, a list of paths or
    None: one text and its path for one file, lists of both for several (read
    in order as one data set), (None, None) for none."""
    paths = data_paths(data_path)
    if not paths:
        return None, None
    texts = [read_source(p) for p in paths]
    if len(paths) == 1 and not isinstance(data_path, (list, tuple)):
        return texts[0], paths[0]
    return texts, paths


def front_end_sources():
    """The front end's module, which reads projects and settings files
    (FrontEndUnavailable where it is not built)."""
    try:
        from . import quillon_core
    except ModuleNotFoundError as e:
        if e.name != "quillon.quillon_core":
            raise
        raise FrontEndUnavailable(_MISSING) from None
    return quillon_core


def is_project(path):
    """A folder holding a .oplproject file, or a .oplproject file."""
    if os.fspath(path).endswith(".oplproject"):
        return True
    try:
        return os.path.isdir(path) and any(n.endswith(".oplproject") for n in os.listdir(path))
    except OSError:
        return False


def run_inputs(model_path, data_path=None, config=None, include_dirs=None):
    """What a run reads: (model path, data paths, settings). `model_path` is
    a model file or a project (a folder with a .oplproject file, or that
    file), whose run configuration `config` (None: the one marked default)
    names the model, its data files in order and its settings files; the
    data files given besides are read after the configuration's. A data file
    named *.ops is a settings file. The settings are those of the .ops files
    with a direct equivalent here, by our names (time_limit, gap, abs_gap,
    threads), later files over earlier ones. The files a configuration names
    are under the project's folder or one of `include_dirs` ("*": any), as
    `include` reads."""
    paths = data_paths(data_path)
    settings_files = [p for p in paths if os.fspath(p).lower().endswith(".ops")]
    paths = [p for p in paths if not os.fspath(p).lower().endswith(".ops")]
    if is_project(model_path):
        dirs = None if include_dirs is None else [os.fspath(d) for d in include_dirs]
        run = front_end_sources().project_run(os.fspath(model_path), config, dirs)
        model_path = run["model"]
        paths = run["data"] + paths
        settings_files = run["settings"] + settings_files
    elif config is not None:
        raise ValueError(f"{os.fspath(model_path)} is a model, not a project: a run configuration "
                         f"({config}) is chosen from a project's .oplproject file")
    settings = {}
    for f in settings_files:
        settings.update(front_end_sources().read_settings(os.fspath(f)))
    return model_path, paths, settings


def _includes(include_dirs):
    return {} if include_dirs is None else {"include_dirs": [os.fspath(d) for d in include_dirs]}


def generate(model_text, data_text, model_name=None, data_name=None, state=None, script=True, include_dirs=None,
             write=None):
    """Runs the front end and the generator: returns (generator, code); with
    `script` false, the generator makes only what a solve in process reads
    (the values `_solver_inputs` hands over and the closing block), and the
    code is None. The
    generator works on the front end's tree and data themselves (nobody else
    keeps them), so no copy is made. `model_name` and `data_name` (the files'
    paths) are what the front end's errors name, and also the generator's
    errors about a part of the model (placed at that part's OPL text).
    `state["doing"]`, when given, tells what is running. What the execute
    blocks before the model print goes to `write(text)` when given (else a
    warning says it)."""
    if state is not None:
        state["doing"] = "the front end and the generator were building the model"
    printing = {} if write is None else {"write": write}
    return compiler_class()().generate(model_text, data_text, script=script,
                                       **source_names(model_name, data_name), **_includes(include_dirs), **printing)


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
    """The text of an OPL model or data file: a UTF-8 or UTF-16 byte order
    mark is honoured, UTF-8 text kept, and any other file read as
    Windows-1252 (what editors on Windows write) with one warning naming it.
    A file larger than MAX_SOURCE_BYTES (a device that never ends) is an error."""
    with open(path, "rb") as f:
        raw = f.read(MAX_SOURCE_BYTES + 1)
    if len(raw) > MAX_SOURCE_BYTES:
        raise ValueError(f"{shown_name(path)}: more than {MAX_SOURCE_BYTES >> 20} MiB; "
                         "not read as an OPL model or data file")
    if not raw.startswith((b"\xef\xbb\xbf", b"\xff\xfe", b"\xfe\xff")):
        try:
            return raw.decode("utf-8")
        except UnicodeDecodeError:
            pass
    try:
        from .quillon_core import decode_source
    except ModuleNotFoundError as e:
        if e.name != "quillon.quillon_core":
            raise
        raise FrontEndUnavailable(_MISSING) from None
    return decode_source(raw, shown_name(path))


def uses_cp(model_text, model_name=None):
    """True when the model text says `using CP;`."""
    names = {"model_name": shown_name(model_name)} if model_name is not None else {}
    compiler = compiler_class()()
    ask = getattr(compiler, "uses_cp", None)  # a front end without a CP mode knows no `using CP;`
    return bool(ask(model_text, **names)) if ask is not None else False
