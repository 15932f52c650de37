"""Self-update end to end: one update check and install through the update driver
(tests/e2e/drivers/update_driver.cpp, the task manager's calls), then the next
start of the real agent, which reads the marker the update left."""

import io
import json
import os
import stat
import subprocess
import tarfile
import time

import pytest

from agent_home import AGENT_VERSION, agent_environment, scratch_install

NEW_VERSION = "1.2.4"


def package(install_dir, version):
    """A .tar.gz whose install.sh writes `version` into the installation's VERSION."""
    script = '#!/bin/bash\nprintf "%%s\\n" "%s" > "%s/VERSION"\n' % (version, install_dir)
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        data = script.encode("utf-8")
        info = tarfile.TarInfo("install.sh")
        info.size = len(data)
        info.mode = 0o644
        archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def run_driver(build_dir, install_dir, package_dir, ca_bundle=None):
    driver = os.path.join(build_dir, "tests", "update_driver")
    result = subprocess.run([driver, install_dir, package_dir] + ([ca_bundle] if ca_bundle else []),
                            capture_output=True, text=True, timeout=300, env=agent_environment())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def read(path):
    with open(path) as f:
        return f.read()


def wait_for_log_line(process, log_path, text, limit=60):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if os.path.exists(log_path) and text in read(log_path):
            return True
        if process.poll() is not None:
            break
        time.sleep(0.1)
    return os.path.exists(log_path) and text in read(log_path)


@pytest.fixture
def install(tmp_path, build_dir, ref_server):
    """An installation that takes offers over plain HTTP (unsafe_deployment)."""
    return scratch_install(str(tmp_path / "install"), build_dir, server_url=ref_server.url, invid="u-1",
                           config={"unsafe_deployment": True})


def test_update_installs_and_next_start_confirms_it(tmp_path, build_dir, ref_server_tls, tls_files):
    # Over HTTPS with the server's certificate checked: the offer needs no unsafe_deployment.
    ref_server = ref_server_tls
    install = scratch_install(str(tmp_path / "install"), build_dir, server_url=ref_server.url, invid="u-1",
                              config={"verify_certificates": True})
    package_dir = str(tmp_path / "package")
    ref_server.control.add_update(platform="linux", version=NEW_VERSION, content=package(install, NEW_VERSION))

    outcome, log = run_driver(build_dir, install, package_dir, tls_files["ca.pem"])

    assert outcome == {"offered": True, "installed": True}, log
    assert read(os.path.join(install, "VERSION")) == NEW_VERSION + "\n"
    marker = os.path.join(install, "var", "%s_%s.update" % (AGENT_VERSION, NEW_VERSION))
    assert os.path.exists(marker)
    assert not os.path.exists(os.path.join(install, "var", "agent_%s.tar.gz" % NEW_VERSION))
    assert stat.S_IMODE(os.lstat(package_dir).st_mode) == 0o700
    downloads = ref_server.control.requests(path="/download/updates/agent_%s.tar.gz" % NEW_VERSION)
    assert [d.header("cdn") for d in downloads] == ["true"]
    assert "The SHA256 hash of the installer is" in log
    assert "not over verified HTTPS" not in log

    # The next start reads the marker before anything else, logs the outcome and removes it.
    agent = subprocess.Popen([os.path.join(install, "agent")], stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL, env=agent_environment(), cwd=install)
    try:
        seen = wait_for_log_line(agent, os.path.join(install, "var", "log_MainThread"),
                                 "Update from %s to %s ok!" % (AGENT_VERSION, NEW_VERSION))
    finally:
        agent.kill()
        agent.wait(timeout=30)
    assert seen
    assert not os.path.exists(marker)


@pytest.mark.parametrize("offer, reported", [
    ({"hash": "0" * 64}, True),
    ({"omit": ["hash"]}, False),
], ids=["wrong hash", "no hash"])
def test_installer_without_matching_hash_runs_nothing(tmp_path, build_dir, ref_server, install, offer, reported):
    package_dir = str(tmp_path / "package")
    ref_server.control.add_update(platform="linux", version=NEW_VERSION, content=package(install, NEW_VERSION),
                                  **offer)

    outcome, log = run_driver(build_dir, install, package_dir)

    assert outcome == {"offered": True, "installed": False}, log
    assert read(os.path.join(install, "VERSION")) == AGENT_VERSION + "\n"
    assert not os.path.exists(package_dir)
    assert [f for f in os.listdir(os.path.join(install, "var")) if f.endswith((".update", ".tar.gz"))] == []
    errors = ref_server.control.requests(path="/api/agent-error/")
    if reported:
        assert len(errors) == 1
        assert errors[0]["json"]["level"] == 40
        assert errors[0]["json"]["agent_uuid"] == "u-1"
        assert errors[0]["json"]["message"].startswith("The hash seems invalid: %s != " % ("0" * 64))
    else:
        assert errors == []
        assert "Hash wasn't sent. You should probably update your proxy!" in log


@pytest.mark.parametrize("unsafe_deployment", [False, True], ids=["refused", "allowed by unsafe_deployment"])
def test_offer_over_plain_http(tmp_path, build_dir, ref_server, unsafe_deployment):
    install = scratch_install(str(tmp_path / "install"), build_dir, server_url=ref_server.url, invid="u-1",
                              config={"unsafe_deployment": unsafe_deployment})
    package_dir = str(tmp_path / "package")
    ref_server.control.add_update(platform="linux", version=NEW_VERSION, content=package(install, NEW_VERSION))

    outcome, log = run_driver(build_dir, install, package_dir)

    downloads = ref_server.control.requests(path="/download/updates/agent_%s.tar.gz" % NEW_VERSION)
    if unsafe_deployment:
        assert outcome == {"offered": True, "installed": True}, log
        assert read(os.path.join(install, "VERSION")) == NEW_VERSION + "\n"
        assert "WARNING - Update offer taken from %s/api/updates/, not over verified HTTPS, because " \
               "unsafe_deployment is set" % ref_server.url in log
        assert len(downloads) == 1
    else:
        assert outcome == {"offered": False, "installed": False}, log
        assert read(os.path.join(install, "VERSION")) == AGENT_VERSION + "\n"
        assert "ERROR - Update offer refused: it came from %s/api/updates/, not over verified HTTPS" \
               % ref_server.url in log
        assert downloads == []
        assert not os.path.exists(package_dir)
        assert [f for f in os.listdir(os.path.join(install, "var")) if f.endswith((".update", ".tar.gz"))] == []
