# The host's Python half: the encrypted-module finder and loader, the tool
# objects handed to scripts, and one run with its clean-up. Executed once when
# the interpreter starts; the C++ half (python_host.cpp) calls run() and
# restore(). _holdra is the C++ half's module: call(name, args_json) and
# decrypt(token) reach the current run's handlers.

import base64
import collections
import collections.abc
import importlib
import importlib.abc
import importlib.util
import inspect
import io
import json
import os
import sys
import threading
import time
import traceback
import types

import _holdra

# Interfaces of Python 3.7 that scripts written for it still use.
for _name in collections.abc.__all__:
    if not hasattr(collections, _name):
        setattr(collections, _name, getattr(collections.abc, _name))
if not hasattr(time, "clock"):
    time.clock = time.perf_counter
if not hasattr(base64, "encodestring"):
    base64.encodestring = base64.encodebytes
if not hasattr(base64, "decodestring"):
    base64.decodestring = base64.decodebytes
if not hasattr(threading.Thread, "isAlive"):
    threading.Thread.isAlive = threading.Thread.is_alive


class ScriptTimeout(BaseException):
    """Raised into a script that ran past the agent's limit."""


_builtins_exec = exec
_saved_streams = None


def _default(value):
    if isinstance(value, (bytes, bytearray)):
        return bytes(value).decode("utf-8", "replace")
    if isinstance(value, (set, frozenset)):
        return list(value)
    return str(value)


def _call(name, **args):
    return json.loads(_holdra.call(name, json.dumps(args, default=_default)))


def _inside(path, folders):
    path = os.path.realpath(path)
    for folder in folders:
        folder = os.path.realpath(folder)
        if path == folder or path.startswith(folder + os.sep):
            return True
    return False


class EncryptedLoader(importlib.abc.Loader):
    def __init__(self, path, encrypted):
        self.path = path
        self.encrypted = encrypted

    def create_module(self, spec):
        return None

    def exec_module(self, module):
        try:
            with open(self.path, "r", encoding="utf-8") as f:
                text = f.read()
            source = _holdra.decrypt(text.strip()) if self.encrypted else text
            code = compile(source, self.path, "exec")
            _builtins_exec(code, module.__dict__)
        except Exception as error:
            raise ImportError("Error while importing module") from error


class EncryptedMetaPathFinder(importlib.abc.MetaPathFinder):
    """Finds modules in the run's folders, and in the folders of the packages
    found there: folder/N/__init__.py for a package N, else folder/N.py."""

    def __init__(self, folders, encrypted):
        self.folders = [str(f) for f in folders]
        self.encrypted = encrypted

    def find_spec(self, fullname, path=None, target=None):
        name = fullname.rpartition(".")[2]
        folders = [p for p in (path or []) if isinstance(p, str) and _inside(p, self.folders)]
        for folder in folders + self.folders:
            candidate = os.path.join(folder, name)
            if os.path.isdir(candidate):
                module_file, locations = os.path.join(candidate, "__init__.py"), [candidate]
            else:
                module_file, locations = candidate + ".py", None
            if os.path.isfile(module_file):
                return importlib.util.spec_from_file_location(
                    fullname, module_file, loader=EncryptedLoader(module_file, self.encrypted),
                    submodule_search_locations=locations)
        return None


class _Log:
    """The action's logger: each line goes to the agent's deployment log with the action's prefix."""

    def _log(self, level, message, args):
        text = str(message)
        if args:
            try:
                text = text % args
            except (TypeError, ValueError):
                text = " ".join([text] + [str(a) for a in args])
        _call("log", level=level, message=text)

    def debug(self, message, *args, **kwargs):
        self._log("DEBUG", message, args)

    def info(self, message, *args, **kwargs):
        self._log("INFO", message, args)

    def warning(self, message, *args, **kwargs):
        self._log("WARNING", message, args)

    warn = warning

    def error(self, message, *args, **kwargs):
        self._log("ERROR", message, args)

    def critical(self, message, *args, **kwargs):
        self._log("CRITICAL", message, args)

    def exception(self, message, *args, **kwargs):
        self._log("ERROR", str(message) + "\n" + traceback.format_exc(), args)


class _CommandRunner:
    """Runs a command (a text, through the shell when `shell`, or a list) and
    gives (exit code, standard output, standard error)."""

    def run_command(self, command, timeout=3600, shell=False):
        if isinstance(command, (bytes, bytearray)):
            command = bytes(command).decode("utf-8", "replace")
        if not isinstance(command, str):
            command = [str(part) for part in command]
        answer = _call("run_command", command=command, timeout=timeout, shell=bool(shell))
        return answer["exit_code"], answer["stdout"], answer["stderr"]

    __call__ = run_command


class _Values:
    """Read-only attribute and key access to a map the agent handed over."""

    def __init__(self, values):
        object.__setattr__(self, "_values", dict(values or {}))

    def __getattr__(self, name):
        try:
            return self._values[name]
        except KeyError:
            raise AttributeError(name) from None

    def __getitem__(self, name):
        return self._values[name]

    def get(self, name, default=None):
        return self._values.get(name, default)

    def to_dict(self):
        return dict(self._values)


class AgentConfig(_Values):
    """The agent's configuration as it was when the run started."""


class DeployActionInfo(_Values):
    """The running action: its record (names, ids, parameters)."""

    @property
    def parameters(self):
        return self._values.get("parameters", "")

    @parameters.setter
    def parameters(self, value):
        _call("set_parameters", parameters=value)
        self._values["parameters"] = value

    def __setattr__(self, name, value):
        if name == "parameters":
            object.__setattr__(self, name, value)
        else:
            raise AttributeError("the action's record is read-only")

    def get_action_unique_name(self):
        return self._values.get("unique_name")

    def get_action_readable_name(self):
        return self._values.get("readable_name")


class OstrelApi:
    """The agent's server client: one request at a time through the agent's
    own sessions, headers and failover."""

    def __init__(self, values):
        self._values = dict(values or {})

    @property
    def active_url(self):
        return _call("api_active_url")

    def get_headers(self):
        return _call("api_headers")

    def request(self, method, path, json=None, params=None):
        """(status, answer): the JSON answer, or its text when it is not JSON."""
        answer = _call("api_request", method=method, path=path, json=json, params=params or {})
        return answer["status"], answer["body"]


class AgentDeploymentApi:
    def __init__(self, values):
        self.log = _Log()
        self.command_runner = _CommandRunner()
        self.action = DeployActionInfo(values.get("action"))
        self.config = AgentConfig(values.get("config"))
        self.ostrel_api = OstrelApi(values.get("api"))
        self.execution_path = values.get("execution_path")

    def decrypt(self, token):
        if isinstance(token, (bytes, bytearray)):
            token = bytes(token).decode("ascii", "replace")
        return _holdra.decrypt(token)

    def notify(self, status, message="", external_fail=None):
        _call("notify", status=status, message=message, external_fail=external_fail)


def _forget_modules(before, folders, main_name):
    for name, module in list(sys.modules.items()):
        if name == main_name:
            sys.modules.pop(name, None)
            continue
        if name in before:
            continue
        spec = getattr(module, "__spec__", None)
        loader = getattr(spec, "loader", None)
        origin = getattr(module, "__file__", None)
        if isinstance(loader, EncryptedLoader) or (isinstance(origin, str) and _inside(origin, folders)):
            sys.modules.pop(name, None)


def _remove_finders():
    sys.meta_path[:] = [f for f in sys.meta_path if not isinstance(f, EncryptedMetaPathFinder)]


def restore():
    """Puts back what a run changed; harmless when nothing is left to put back."""
    global _saved_streams
    if _saved_streams is not None:
        sys.stdout, sys.stderr = _saved_streams
        _saved_streams = None
    _remove_finders()


def _get_headers(extra_headers=None, *args, **kwargs):
    """The agent's request headers (identity, report time, request token)."""
    return _call("api_headers", extra_headers=extra_headers)


def _run_doctor():
    """Runs the agent doctor and gives its report."""
    return _call("run_doctor")


def _binds(function, kwargs):
    try:
        inspect.signature(function).bind(**kwargs)
        return True
    except TypeError:
        return False
    except ValueError:
        # No signature to read (a built-in): the call itself decides.
        return True


def _run_task(module, values):
    """module.run(config=, task_data=, get_headers_method=, **params, run_doctor=); without
    get_headers_method when only that form fits run(), decided before calling so that a
    TypeError from inside run() is the task's own failure and never runs it twice."""
    params = values.get("params")
    if params is None:
        params = {}
    if not isinstance(params, dict):
        raise TypeError("the task's params are not an object")
    kwargs = {"config": AgentConfig(values.get("config")), "task_data": values.get("task_data"),
              "get_headers_method": _get_headers}
    for name in list(kwargs) + ["run_doctor"]:
        if name in params:
            raise TypeError("run() got multiple values for keyword argument '%s'" % name)
    kwargs.update(params)
    kwargs["run_doctor"] = _run_doctor
    entry = module.run
    if not _binds(entry, kwargs):
        older = {k: v for k, v in kwargs.items() if k != "get_headers_method"}
        if _binds(entry, older):
            kwargs = older
    return entry(**kwargs)


def _load_main(spec, main_name, main_source):
    if main_source is not None:
        module = types.ModuleType(main_name)
        sys.modules[main_name] = module
        _builtins_exec(compile(main_source, main_name, "exec"), module.__dict__)
        return module
    main_spec = importlib.util.spec_from_file_location(
        main_name, spec["main_path"], loader=EncryptedLoader(spec["main_path"], spec["encrypted"]))
    module = importlib.util.module_from_spec(main_spec)
    sys.modules[main_name] = module
    main_spec.loader.exec_module(module)
    return module


def run(spec_text, main_source=None):
    global _saved_streams
    spec = json.loads(spec_text)
    folders = spec["module_dirs"]
    main_name = spec["module_name"]
    out, err = io.StringIO(), io.StringIO()
    before = set(sys.modules)
    result = {"outcome": "raised", "trace": ""}
    try:
        _remove_finders()
        sys.meta_path.insert(0, EncryptedMetaPathFinder(folders, spec["encrypted"]))
        importlib.invalidate_caches()
        _saved_streams = (sys.stdout, sys.stderr)
        sys.stdout, sys.stderr = out, err
        _holdra.enter_script()
        try:
            module = _load_main(spec, main_name, main_source)
            if spec.get("entry") == "task_function":
                value = _run_task(module, spec["api_values"])
            else:
                api = globals()[spec["api_class"]](spec["api_values"])
                runner = getattr(module, spec["entry_class"])(**{spec["api_keyword"]: api})
                value = runner.run()
            _holdra.leave_script()
            result = {"outcome": "returned", "value": json.loads(json.dumps(value, default=_default))}
        except ScriptTimeout:
            _holdra.leave_script()
            result = {"outcome": "timed_out", "trace": traceback.format_exc()}
        except BaseException:
            _holdra.leave_script()
            result = {"outcome": "raised", "trace": traceback.format_exc()}
    finally:
        _holdra.leave_script()
        restore()
        _forget_modules(before, folders, main_name)
        importlib.invalidate_caches()
    result["stdout"] = out.getvalue()
    result["stderr"] = err.getvalue()
    return json.dumps(result)
