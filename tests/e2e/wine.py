"""A throwaway 64-bit Wine prefix for the tests of the Windows programs.

Wine's output goes to files, never to pipes: the service processes Wine starts
in the background inherit the standard handles and would hold a pipe open long
after the program under test ended. `shutdown()` ends every process of the
prefix (wineserver -k)."""

import contextlib
import itertools
import os
import shutil
import subprocess
from types import SimpleNamespace

import pytest

RUN_TIMEOUT = 300  # seconds; a safety net only


def wine_missing():
    return shutil.which("wine") is None


class WinePrefix:
    def __init__(self, path, env=None):
        self.path = path
        self.output_dir = path + "-output"
        os.makedirs(self.output_dir, exist_ok=True)
        self._runs = itertools.count()
        base = env if env is not None else os.environ
        self.env = {k: v for k, v in base.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(WINEPREFIX=path, WINEARCH="win64", WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree,mshtml=")

    def run(self, *args, timeout=RUN_TIMEOUT, cwd=None, env=None):
        """Runs one command in the prefix (in `cwd` when given, with the variables of `env` laid over the
        prefix's, e.g. a WINEDEBUG that shows a channel); `.returncode`, `.stdout`, `.stderr` (bytes) as
        subprocess.run gives."""
        stem = os.path.join(self.output_dir, "run-%d" % next(self._runs))
        with open(stem + ".out", "wb") as out, open(stem + ".err", "wb") as err:
            result = subprocess.run(args, env={**self.env, **(env or {})}, stdin=subprocess.DEVNULL, stdout=out,
                                    stderr=err, timeout=timeout, cwd=cwd)
        with open(stem + ".out", "rb") as out, open(stem + ".err", "rb") as err:
            return SimpleNamespace(returncode=result.returncode, stdout=out.read(), stderr=err.read())

    def drive_c(self, *parts):
        return os.path.join(self.path, "drive_c", *parts)

    def start(self):
        result = self.run("wineboot", "-i")
        assert result.returncode == 0, result.stderr.decode(errors="replace")
        return self

    @contextlib.contextmanager
    def kept_alive(self):
        """Wine ends the services of a prefix once no ordinary program runs in it: while
        this lasts, one waits for a key on a standard input that the test holds."""
        stem = os.path.join(self.output_dir, "keeper-%d" % next(self._runs))
        with open(stem + ".out", "wb") as out, open(stem + ".err", "wb") as err:
            keeper = subprocess.Popen(["wine", "cmd", "/c", "pause"], env=self.env, stdin=subprocess.PIPE,
                                      stdout=out, stderr=err)
        try:
            # One program run to its end: the prefix and its services are up again.
            self.run("wine", "cmd", "/c", "echo")
            yield
        finally:
            keeper.stdin.close()
            try:
                keeper.wait(timeout=30)
            except subprocess.TimeoutExpired:
                keeper.kill()
                keeper.wait()

    @contextlib.contextmanager
    def with_wmi(self):
        """A new session of the prefix, kept alive while this lasts, with Wine's WMI service
        started. It starts afresh: a new prefix goes on setting itself up in its first session
        and restarts services meanwhile."""
        self.shutdown()
        with self.kept_alive():
            start_winmgmt(self)
            yield

    def shutdown(self):
        self.run("wineserver", "-k", timeout=60)


def start_winmgmt(wine):
    """Starts Wine's WMI service. Just after the prefix is made its service manager may still be
    busy ("Service database locked"): the start is asked again until the service runs."""
    for _ in range(20):
        wine.run("wine", "net", "start", "winmgmt")
        state = wine.run("wine", "sc", "query", "winmgmt").stdout.decode(errors="replace")
        if "RUNNING" in state:
            return
    pytest.fail("winmgmt does not start: " + state)
