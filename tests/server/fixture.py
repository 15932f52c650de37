"""Start the reference server as a child process and talk to its control interface.

Used by tests/e2e/conftest.py; usable from any Python test:

    with ServerProcess(tmp_dir) as server:
        server.control.config(inventory_data={"query_interval": 600})
        ... point the agent at server.url ...
        assert server.control.requests(path="/api/inventory/")
"""

import base64
import json
import os
import selectors
import ssl
import subprocess
import sys
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(HERE, "server.py")
PYTHON = "/usr/bin/python3"
START_TIMEOUT = 60  # seconds; key generation on a busy machine


class ServerStartError(RuntimeError):
    pass


class Request(dict):
    """One recorded request; a dict with a case-insensitive header lookup."""

    def header(self, name, default=None):
        return self.get("headers", {}).get(name.lower(), default)


class ControlClient:
    """Thin client of /_control/ (and of the plain API, for tests of the server)."""

    def __init__(self, url, ssl_context=None):
        self.url = url
        self.ssl_context = ssl_context

    def call(self, method, path, body=None, headers=None, timeout=30):
        """Returns (status, headers, body bytes) and does not raise on HTTP errors."""
        data = body
        headers = dict(headers or {})
        if body is not None and not isinstance(body, (bytes, str)):
            data = json.dumps(body)
            headers.setdefault("Content-Type", "application/json")
        if isinstance(data, str):
            data = data.encode("utf-8")
        request = urllib.request.Request(self.url + path, data=data, method=method, headers=headers)
        try:
            with urllib.request.urlopen(request, timeout=timeout, context=self.ssl_context) as answer:
                return answer.status, dict(answer.headers), answer.read()
        except urllib.error.HTTPError as e:
            return e.code, dict(e.headers), e.read()

    def _control(self, method, command, body=None):
        status, _, raw = self.call(method, "/_control/" + command, body)
        if status != 200:
            raise RuntimeError("control %s %s: %s %s" % (method, command, status, raw[:500]))
        return json.loads(raw)

    def requests(self, path=None, method=None):
        """Recorded requests in order of arrival, optionally only one path or method."""
        return [Request(r) for r in self._control("GET", "requests")
                if (path is None or r["path"] == path) and (method is None or r["method"] == method)]

    def reset(self, state=False):
        """Forget recorded requests and scripts; with state, also agents, tasks,
        actions, updates, files and configuration."""
        return self._control("POST", "reset", {"state": state})

    def script(self, method, path, responses, repeat=False):
        """Queue answers for the next matching requests (path may hold * patterns).
        Each answer: status, body (JSON or text), raw (text as is), headers,
        content_type, delay (seconds before answering), close (drop the connection).
        An answer with only a delay is followed by the normal answer."""
        return self._control("POST", "script",
                             {"method": method, "path": path, "responses": responses, "repeat": repeat})

    def config(self, **settings):
        return self._control("POST", "config", settings)

    def get_config(self):
        return self._control("GET", "config")

    def keys(self):
        return self._control("GET", "keys")

    def state(self):
        return self._control("GET", "state")

    def add_agent(self, **agent):
        return self._control("POST", "agents", agent)

    def add_task(self, **task):
        return self._control("POST", "tasks", task)

    def add_action(self, **action):
        return self._control("POST", "actions", action)

    def add_update(self, **update):
        if isinstance(update.get("content"), bytes):
            update["content_b64"] = base64.b64encode(update.pop("content")).decode("ascii")
        return self._control("POST", "updates", update)

    def add_file(self, name, content):
        if isinstance(content, str):
            content = content.encode("utf-8")
        return self._control("POST", "files",
                             {"name": name, "content_b64": base64.b64encode(content).decode("ascii")})


class ServerProcess:
    """The reference server running as a child process in `work_dir`."""

    def __init__(self, work_dir, server_key=None, maker_key=None, secret_key=None, salt=None,
                 tls_cert=None, tls_key=None, ca_file=None, extra_args=()):
        self.work_dir = str(work_dir)
        self.data_dir = os.path.join(self.work_dir, "server-data")
        self.log_path = os.path.join(self.work_dir, "server.log")
        self.tls = tls_cert is not None
        args = [PYTHON, SERVER_SCRIPT, "--port", "0", "--data-dir", self.data_dir]
        for option, value in (("--server-key", server_key), ("--maker-key", maker_key),
                              ("--secret-key", secret_key), ("--salt", salt),
                              ("--tls-cert", tls_cert), ("--tls-key", tls_key)):
            if value is not None:
                args += [option, str(value)]
        self.args = args + list(extra_args)
        self.ca_file = ca_file
        self.process = None
        self.port = None

    def start(self):
        os.makedirs(self.data_dir, exist_ok=True)
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(self.args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                            stderr=log, cwd=self.work_dir)
        line = self._first_line()
        words = line.split()
        if len(words) != 3 or words[:2] != ["LISTENING", "127.0.0.1"]:
            self.stop()
            raise ServerStartError("unexpected first line %r; see %s" % (line, self.log_path))
        self.port = int(words[2])
        context = None
        if self.tls and self.ca_file:
            context = ssl.create_default_context(cafile=self.ca_file)
        elif self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            context.check_hostname = False
            context.verify_mode = ssl.CERT_NONE
        self.control = ControlClient(self.url, context)
        return self

    def _first_line(self):
        with selectors.DefaultSelector() as selector:
            selector.register(self.process.stdout, selectors.EVENT_READ)
            if not selector.select(START_TIMEOUT):
                self.stop()
                raise ServerStartError("no port announced; see %s" % self.log_path)
        return self.process.stdout.readline().decode("ascii", "replace").strip()

    @property
    def url(self):
        return "%s://127.0.0.1:%d" % ("https" if self.tls else "http", self.port)

    def stop(self):
        """Close stdin (the server's signal to stop), then insist if needed."""
        if self.process is None or self.process.poll() is not None:
            return
        try:
            self.process.stdin.close()
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.terminate()
            try:
                self.process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        finally:
            self.process.stdout.close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


def generate_keys(directory):
    """Writes a server key (2048 bits) and a maker key (4096 bits: a request
    token of type "tavrin" does not fit a smaller one) and returns their paths."""
    sys.path.insert(0, HERE)
    import server_crypto
    paths = {}
    for name, bits in (("server_key.pem", 2048), ("maker_key.pem", 4096)):
        paths[name] = os.path.join(str(directory), name)
        with open(paths[name], "w", encoding="ascii") as f:
            f.write(server_crypto.generate_private_pem(bits))
    return paths["server_key.pem"], paths["maker_key.pem"]
