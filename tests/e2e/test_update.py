"""Self-update end to end: one update check and install through the update driver
(tests/e2e/drivers/update_driver.cpp, the task manager's calls), then the next
start of the real agent, which reads the marker the update left. Packages are
signed here with the session's test maker key, which the installations trust
through etc/debug_public_key."""

import hashlib
import io
import json
import os
import subprocess
import tarfile
import time

import pytest

import server_crypto
from agent_home import AGENT_VERSION, agent_environment, scratch_install

NEW_VERSION = "1.2.4"


def install_script(install_dir, version):
    """Writes `version` into the installation's VERSION, and notes that it ran and the mode of
    the folder it was unpacked into."""
    return ('#!/bin/bash\nstat -c %%a "$(dirname "$0")" > "%s/ran"\nprintf "%%s\\n" "%s" > "%s/VERSION"\n'
            % (install_dir, version, install_dir))


def package(install_dir, version, key_file=None, files=None, tamper=None):
    """A .tar.gz of install.sh and VERSION with SHA256SUMS, signed with the PEM private key in
    `key_file` (none: unsigned). `tamper` (name -> bytes) replaces files after signing."""
    files = files or {"install.sh": install_script(install_dir, version).encode("utf-8"),
                      "VERSION": (version + "\n").encode("ascii")}
    manifest = "".join("%s  %s\n" % (hashlib.sha256(data).hexdigest(), name) for name, data in files.items())
    members = {"SHA256SUMS": manifest.encode("ascii")}
    if key_file:
        with open(key_file) as f:
            members["SHA256SUMS.sig"] = server_crypto.pss_sign(server_crypto.load_private(f.read()), manifest)
    members.update(files)
    members.update(tamper or {})
    buffer = io.BytesIO()
    with tarfile.open(fileobj=buffer, mode="w:gz") as archive:
        for name, data in members.items():
            info = tarfile.TarInfo(name)
            info.size = len(data)
            info.mode = 0o644
            archive.addfile(info, io.BytesIO(data))
    return buffer.getvalue()


def trust(install_dir, key_file):
    """The installation trusts the public half of `key_file` in place of the built-in maker key."""
    with open(key_file) as f:
        public = server_crypto.public_pem(server_crypto.load_private(f.read()))
    path = os.path.join(install_dir, "etc", "debug_public_key")
    with open(path, "w") as f:
        f.write(public)
    os.chmod(path, 0o600)


def run_driver(build_dir, install_dir, ca_bundle=None):
    driver = os.path.join(build_dir, "tests", "update_driver")
    result = subprocess.run([driver, install_dir] + ([ca_bundle] if ca_bundle else []),
                            capture_output=True, text=True, timeout=300, env=agent_environment())
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout.strip().splitlines()[-1]), result.stderr


def read(path):
    with open(path) as f:
        return f.read()


def left_in_var(install_dir):
    """What an update may leave in var: installers, markers, the unpacked package."""
    return [f for f in os.listdir(os.path.join(install_dir, "var"))
            if f.endswith((".update", ".tar.gz")) or f == "update_package"]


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
def maker_key(server_key_files):
    """The session's test maker key (PEM file of the private key)."""
    return server_key_files[1]


@pytest.fixture
def install(tmp_path, build_dir, ref_server, maker_key):
    """An installation that takes offers over plain HTTP (unsafe_deployment) and trusts the test maker key."""
    home = scratch_install(str(tmp_path / "install"), build_dir, server_url=ref_server.url, invid="u-1",
                           config={"unsafe_deployment": True})
    trust(home, maker_key)
    return home


def test_update_installs_and_next_start_confirms_it(tmp_path, build_dir, ref_server_tls, tls_files, maker_key):
    # Over HTTPS with the server's certificate checked: the offer needs no unsafe_deployment.
    ref_server = ref_server_tls
    install = scratch_install(str(tmp_path / "install"), build_dir, server_url=ref_server.url, invid="u-1",
                              config={"verify_certificates": True})
    trust(install, maker_key)
    ref_server.control.add_update(platform="linux", version=NEW_VERSION,
                                  content=package(install, NEW_VERSION, maker_key))

    outcome, log = run_driver(build_dir, install, tls_files["ca.pem"])

    assert outcome == {"offered": True, "installed": True}, log
    assert read(os.path.join(install, "VERSION")) == NEW_VERSION + "\n"
    # The script ran from the private folder under var, which is gone afterwards.
    assert read(os.path.join(install, "ran")) == "700\n"
    assert "Executing %s/var/update_package/install.sh" % install in log
    marker = "%s_%s.update" % (AGENT_VERSION, NEW_VERSION)
    assert left_in_var(install) == [marker]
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
    assert not os.path.exists(os.path.join(install, "var", marker))


@pytest.mark.parametrize("offer, reported", [
    ({"hash": "0" * 64}, True),
    ({"omit": ["hash"]}, False),
], ids=["wrong hash", "no hash"])
def test_installer_without_matching_hash_runs_nothing(build_dir, ref_server, install, maker_key, offer, reported):
    ref_server.control.add_update(platform="linux", version=NEW_VERSION,
                                  content=package(install, NEW_VERSION, maker_key), **offer)

    outcome, log = run_driver(build_dir, install)

    assert outcome == {"offered": True, "installed": False}, log
    assert read(os.path.join(install, "VERSION")) == AGENT_VERSION + "\n"
    assert not os.path.exists(os.path.join(install, "ran"))
    assert left_in_var(install) == []
    errors = ref_server.control.requests(path="/api/agent-error/")
    if reported:
        assert len(errors) == 1
        assert errors[0]["json"]["level"] == 40
        assert errors[0]["json"]["agent_uuid"] == "u-1"
        assert errors[0]["json"]["message"].startswith("The hash seems invalid: %s != " % ("0" * 64))
    else:
        assert errors == []
        assert "Hash wasn't sent. You should probably update your proxy!" in log


def other_key_file(tmp_path):
    path = tmp_path / "other_maker.pem"
    path.write_text(server_crypto.generate_private_pem(2048))
    return str(path)


REFUSED = "CRITICAL - The installer's signature was refused, it is not run: "


@pytest.mark.parametrize("case", ["unsigned", "another key", "changed after signing", "older build as newer"])
def test_package_the_maker_did_not_sign_runs_nothing(tmp_path, build_dir, ref_server, install, maker_key, case):
    """The offer's hash matches (the server vouches for the download) but the maker does not vouch for
    the package: it is deleted, nothing is unpacked or run, and the same offer is not fetched again."""
    if case == "unsigned":
        content, reason = package(install, NEW_VERSION), "the package is not signed: it has no SHA256SUMS.sig"
    elif case == "another key":
        content = package(install, NEW_VERSION, other_key_file(tmp_path))
        reason = "the package's signature (SHA256SUMS.sig) is not the maker's"
    elif case == "changed after signing":
        content = package(install, NEW_VERSION, maker_key,
                          tamper={"install.sh": b"#!/bin/bash\ntouch \"$1/ran\"\n"})
        reason = "Package member does not match its SHA-256 in SHA256SUMS: install.sh"
    else:
        # A genuine older build, offered under a newer number.
        content = package(install, "0.0.1", maker_key)
        reason = "the package holds version 0.0.1, not the offered v%s" % NEW_VERSION
    ref_server.control.add_update(platform="linux", version=NEW_VERSION, content=content)

    outcome, log = run_driver(build_dir, install)

    assert outcome == {"offered": True, "installed": False}, log
    assert REFUSED + reason in log
    assert read(os.path.join(install, "VERSION")) == AGENT_VERSION + "\n"
    assert not os.path.exists(os.path.join(install, "ran"))
    assert left_in_var(install) == []
    with open(os.path.join(install, "etc", "data.json")) as f:
        assert json.load(f)["refused_update"]["version"] == NEW_VERSION

    # The next check (a restarted agent as well) does not download it again.
    outcome, log = run_driver(build_dir, install)
    assert outcome == {"offered": False, "installed": False}, log
    assert "Update offer v%s not taken: its installer was refused before" % NEW_VERSION in log
    assert len(ref_server.control.requests(path="/download/updates/agent_%s.tar.gz" % NEW_VERSION)) == 1


@pytest.mark.parametrize("version", ["0.0.1", AGENT_VERSION, "1.2"], ids=["older", "same", "older, shorter"])
def test_offer_not_newer_than_the_running_version_is_refused(build_dir, ref_server, install, maker_key, version):
    """Even a package the maker signed: an older build (or the running one again) is not installed."""
    # A server that offers even the running version again.
    ref_server.control.add_update(platform="linux", version=version, content=package(install, version, maker_key),
                                  even_to_same_version=True)

    outcome, log = run_driver(build_dir, install)

    assert outcome == {"offered": False, "installed": False}, log
    assert "ERROR - Update offer refused: v%s is not newer than the running v%s" % (version, AGENT_VERSION) in log
    assert ref_server.control.requests(path="/download/updates/agent_%s.tar.gz" % version) == []
    assert read(os.path.join(install, "VERSION")) == AGENT_VERSION + "\n"
    assert not os.path.exists(os.path.join(install, "ran"))


@pytest.mark.parametrize("unsafe_deployment", [False, True], ids=["refused", "allowed by unsafe_deployment"])
def test_offer_over_plain_http(tmp_path, build_dir, ref_server, maker_key, unsafe_deployment):
    install = scratch_install(str(tmp_path / "install"), build_dir, server_url=ref_server.url, invid="u-1",
                              config={"unsafe_deployment": unsafe_deployment})
    trust(install, maker_key)
    ref_server.control.add_update(platform="linux", version=NEW_VERSION,
                                  content=package(install, NEW_VERSION, maker_key))

    outcome, log = run_driver(build_dir, install)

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
        assert left_in_var(install) == []
