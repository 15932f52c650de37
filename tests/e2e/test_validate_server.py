"""The one-shot server commands of the agent: --validate-server and --uninstall."""

import os
import socket

import pytest

from agent_home import run_agent, scratch_install


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture
def install(tmp_path, build_dir):
    return scratch_install(str(tmp_path / "agent_home"), build_dir)


def test_validate_server_success(ref_server, install):
    result = run_agent(install, "--validate-server", ref_server.url)
    assert result.returncode == 0, result.stderr
    [request] = ref_server.control.requests(path="/api/validate-server/", method="GET")
    assert request["headers"]["user-agent"] == "Agent-Server-Validation"
    assert request["token"]["present"] is False  # a fresh installation holds no key


def test_validate_server_tells_nothing_about_the_computer(ref_server, tmp_path, build_dir):
    # An installed agent with an identifier and a secret key could identify itself and sign a
    # request token; the server it is asked to validate gets neither.
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, invid="agent-uuid-42")
    assert run_agent(home, "--secret-key", "a-secret").returncode == 0
    result = run_agent(home, "--validate-server", ref_server.url)
    assert result.returncode == 0, result.stderr
    [request] = ref_server.control.requests(path="/api/validate-server/")
    assert request["token"] == {"present": False}
    assert sorted(request["headers"]) == ["accept", "accept-encoding", "host", "ostrel-client", "type",
                                          "user-agent"]


@pytest.mark.parametrize("status", [301, 307, 308])
def test_validate_server_redirect_is_not_followed(ref_server, install, status):
    ref_server.control.script("GET", "/api/validate-server/",
                              [{"status": status, "headers": {"Location": ref_server.url + "/elsewhere/"}}],
                              repeat=True)
    result = run_agent(install, "--validate-server", ref_server.url)
    assert result.returncode == 1, result.stderr
    assert "API calls do not follow redirects" in result.stderr
    assert not ref_server.control.requests(path="/elsewhere/")


def test_validate_server_error_status(ref_server, install):
    # Every answer is 404, the failover retry included.
    ref_server.control.script("GET", "/api/validate-server/", [{"status": 404}], repeat=True)
    result = run_agent(install, "--validate-server", ref_server.url)
    assert result.returncode == 1, result.stderr


def test_validate_server_without_answer(install):
    result = run_agent(install, "--validate-server", "http://127.0.0.1:%d" % closed_port())
    assert result.returncode == 2, result.stderr
    assert "An error occurred during server validation" in result.stderr


def test_validate_server_with_verified_tls(ref_server_tls, tls_files, install, tmp_path):
    # The test CA is not in the local trust store, so verification must refuse the server.
    result = run_agent(install, "--validate-server", ref_server_tls.url, "--verify-certs")
    assert result.returncode == 2, result.stderr
    assert os.path.exists(os.path.join(install, "var", "cacert.pem"))
    # Without verification the same server answers.
    assert run_agent(install, "--validate-server", ref_server_tls.url).returncode == 0


def test_uninstall_reports_the_stored_identifier(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url, invid="agent-uuid-42")
    result = run_agent(home, "--uninstall")
    assert result.returncode == 0, result.stderr
    [request] = ref_server.control.requests(path="/api/agent-uninstall/")
    assert request["method"] == "POST"
    assert request["form"] == {"agent_uuid": "agent-uuid-42"}
    assert request["headers"]["type"] == "computer"
    assert request["headers"]["version"] == "1.2.3"


def test_uninstall_refused_fails(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url, invid="agent-uuid-42")
    ref_server.control.script("POST", "/api/agent-uninstall/", [{"status": 403, "body": {"detail": "no"}}],
                              repeat=True)
    result = run_agent(home, "--uninstall")
    assert result.returncode == 1
    assert "/api/agent-uninstall/ response != ok" in result.stderr


def test_uninstall_without_configuration_fails(install):
    result = run_agent(install, "--uninstall")
    assert result.returncode == 1
    assert "Failed to read config file" in result.stderr
