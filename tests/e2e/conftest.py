"""Fixtures of the end-to-end tests: the reference server and the build directory."""

import os
import sys

import pytest

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(REPO, "tests", "server"))

import fixture  # noqa: E402
import server_crypto  # noqa: E402
from wine import WinePrefix  # noqa: E402

SECRET_KEY = "e2e-shared-secret-key"


def pytest_configure(config):
    config.addinivalue_line(
        "markers", "plain_build_only: run by the plain build and left out of a sanitizer build, because its "
        "answer does not depend on how the agent was built or a unit test covers it there")


@pytest.fixture(autouse=True)
def drop_installed_programs(tmp_path):
    """Every installation a test makes holds a copy of the agent (over 250 MB in a sanitizer
    build): the copies go once the test and its fixtures are done, so that a whole run's
    temporary folders stay small. The logs and files beside them stay for a look."""
    yield
    for root, _, files in os.walk(tmp_path):
        for name in files:
            path = os.path.join(root, name)
            if name in ("agent", "agent.exe", "lifeline.exe") and os.path.isfile(path) and not os.path.islink(path):
                os.remove(path)


@pytest.fixture(scope="session")
def build_dir():
    """The build directory holding the binaries under test (HOLDRA_BUILD_DIR, else ./build)."""
    return os.environ.get("HOLDRA_BUILD_DIR") or os.path.join(REPO, "build")


@pytest.fixture(scope="session")
def server_key_files(tmp_path_factory):
    """(server key, maker key) PEM files, made once per session: a 4096-bit key takes a while."""
    return fixture.generate_keys(tmp_path_factory.mktemp("keys"))


@pytest.fixture(scope="session")
def tls_files(tmp_path_factory):
    """A test CA and a server certificate for 127.0.0.1: {"ca.pem", "server.pem", "server.key"}."""
    return server_crypto.make_test_tls(str(tmp_path_factory.mktemp("tls")))


def _start(tmp_path, keys, **tls):
    server_key, maker_key = keys
    process = fixture.ServerProcess(
        tmp_path, server_key=server_key, maker_key=maker_key, secret_key=SECRET_KEY,
        salt=os.environ.get("HOLDRA_SALT_AGENT_TOKEN") or server_crypto.DEFAULT_SALT, **tls)
    return process.start()


@pytest.fixture
def ref_server(tmp_path, server_key_files):
    """A fresh reference server on a free port (plain HTTP); `.url`, `.control`, `.data_dir`."""
    server = _start(tmp_path, server_key_files)
    yield server
    server.stop()


@pytest.fixture
def ref_server_tls(tmp_path, server_key_files, tls_files):
    """The same over HTTPS with a certificate of the test CA (`tls_files["ca.pem"]`)."""
    server = _start(tmp_path, server_key_files, tls_cert=tls_files["server.pem"],
                    tls_key=tls_files["server.key"], ca_file=tls_files["ca.pem"])
    yield server
    server.stop()


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    """A fresh 64-bit Wine prefix for the module (tests/e2e/wine.py), every process in it ended afterwards."""
    prefix = WinePrefix(str(tmp_path_factory.mktemp("wine") / "prefix")).start()
    yield prefix
    prefix.shutdown()
