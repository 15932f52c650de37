"""Throwaway installation directories holding the built agent, and running it."""

import json
import os
import shutil
import contextlib
import subprocess
import time

AGENT_VERSION = "1.2.3"


def scratch_install(directory, build_dir, server_url=None, invid=None, inventory_conf=None, config=None,
                    version=AGENT_VERSION):
    """An installation directory with the built agent, VERSION and, when given, etc/config (the
    server URL's parts plus the `config` map), etc/invid.conf and etc/inventory.conf (a map of
    settings)."""
    os.makedirs(os.path.join(directory, "etc"), exist_ok=True)
    shutil.copy(os.path.join(build_dir, "agent", "agent"), os.path.join(directory, "agent"))
    with open(os.path.join(directory, "VERSION"), "w") as f:
        f.write(version + "\n")
    if server_url:
        proto, rest = server_url.split("://")
        host, port = rest.rsplit(":", 1)
        with open(os.path.join(directory, "etc", "config"), "w") as f:
            json.dump({"server_proto": proto, "server_url": host, "server_port": port, **(config or {})}, f)
    if invid:
        with open(os.path.join(directory, "etc", "invid.conf"), "w") as f:
            json.dump({"invid": invid, "report_counter": 3}, f)
    if inventory_conf is not None:
        settings = {"alternative_urls": [], "report_counter": 0, "query_interval": 3600,
                    "inventory_interval": 86400}
        settings.update(inventory_conf)
        with open(os.path.join(directory, "etc", "inventory.conf"), "w") as f:
            json.dump(settings, f)
    return directory


def trust_test_maker_key(home, server):
    """The reference server signs key deliveries with its test maker key: the agent trusts it
    through etc/debug_public_key (owner-only writable)."""
    path = os.path.join(home, "etc", "debug_public_key")
    with open(path, "w") as f:
        f.write(server.control.keys()["maker_public_key"])
    os.chmod(path, 0o644)


def agent_environment():
    """This process's environment without proxy settings: the agent talks to 127.0.0.1 directly."""
    return {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}


def run_agent(install_dir, *args, cwd=None):
    return subprocess.run([os.path.join(install_dir, "agent"), *args], capture_output=True, text=True,
                          timeout=120, env=agent_environment(), cwd=cwd)


@contextlib.contextmanager
def running_service(home, env=None):
    """The agent started without options (the service); killed on the way out if still running."""
    process = subprocess.Popen([os.path.join(home, "agent")], cwd=home, env=env or agent_environment(),
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        yield process
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        assert time.monotonic() < deadline, "timed out waiting for " + what
        time.sleep(0.2)


def log_text(home, name):
    """The log file of one thread ("MainThread", "query-inventory-thread", ...)."""
    with open(os.path.join(home, "var", "log_" + name)) as f:
        return f.read()


def logged(home, name, text):
    try:
        return text in log_text(home, name)
    except FileNotFoundError:
        return False
