"""The libraries built into the agents from Debian's sources (scripts/linux-libs and
scripts/windows-libs): the build's manifest (BUNDLED) is what the Linux agent prints with -v
(agent.exe's -v runs under Wine in test_windows_agent.py), the OpenSSL linked into each
program is the manifest's, both agents carry the same OpenSSL, and the manifest names the
newest version of each source package that Debian's mirror serves."""

import os
import re
import shutil
import subprocess

import pytest

from agent_home import AGENT_VERSION

pytestmark = pytest.mark.plain_build_only

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROGRAMS = {
    # program: (path in the build folder, its manifest, the script that built its libraries)
    "linux": (("agent", "agent"), ("BUNDLED",), "linux-libs"),
    "windows": (("windows", "agent.exe"), ("windows", "BUNDLED"), "windows-libs"),
}
# OPENSSL_VERSION_TEXT, which the library's OpenSSL_version() answers: "OpenSSL 3.0.20 7 Apr 2026".
OPENSSL_TEXT = re.compile(rb"OpenSSL (\d+\.\d+\.\d+[a-z]?) +\d{1,2} [A-Z][a-z]{2} \d{4}")


def manifest(build_dir, program):
    """{source package: Debian version} of the program's manifest; skips where the program is not
    built, fails where it is built without a manifest."""
    binary, listing, _ = PROGRAMS[program]
    if not os.path.isfile(os.path.join(build_dir, *binary)):
        pytest.skip("%s is not built in %s" % (os.path.join(*binary), build_dir))
    path = os.path.join(build_dir, *listing)
    assert os.path.isfile(path), "no manifest %s beside the %s agent" % (path, program)
    with open(path) as f:
        return dict(line.split(" ", 1) for line in f.read().splitlines())


def upstream(debian_version):
    """The upstream part of a Debian version: "1:3.0.20-1~deb12u2" -> "3.0.20"."""
    return debian_version.split(":", 1)[-1].rsplit("-", 1)[0]


def test_manifest_names_the_three_libraries(build_dir):
    for program in PROGRAMS:
        assert list(manifest(build_dir, program)) == ["openssl", "curl", "libzip"], program


def test_linux_agent_prints_its_manifest_after_the_version(build_dir, tmp_path):
    bundled = manifest(build_dir, "linux")
    shutil.copy(os.path.join(build_dir, "agent", "agent"), tmp_path / "agent")
    (tmp_path / "VERSION").write_text(AGENT_VERSION + "\n")
    result = subprocess.run([str(tmp_path / "agent"), "-v"], cwd=tmp_path, capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines() == ["BINARY VERSION: dev", "Version: " + AGENT_VERSION] + \
        ["BUNDLED: %s %s" % item for item in bundled.items()]


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_linked_openssl_is_the_manifests(build_dir, program):
    """The version text of the libcrypto inside the program, which OpenSSL_version() answers."""
    bundled = manifest(build_dir, program)
    with open(os.path.join(build_dir, *PROGRAMS[program][0]), "rb") as f:
        found = {m.decode() for m in OPENSSL_TEXT.findall(f.read())}
    assert found == {upstream(bundled["openssl"])}


def test_both_agents_bundle_the_same_openssl(build_dir):
    assert manifest(build_dir, "linux")["openssl"] == manifest(build_dir, "windows")["openssl"]


@pytest.mark.parametrize("program", sorted(PROGRAMS))
def test_manifest_names_the_newest_served_sources(build_dir, program):
    """Against the source lists the build chose from, the mirror probed now (HEAD requests)."""
    bundled = manifest(build_dir, program)
    script = os.path.join(ROOT, "scripts", PROGRAMS[program][2])
    result = subprocess.run([script, "--newest"], capture_output=True, text=True, timeout=600)
    if result.returncode == 3:
        pytest.skip("Debian's source lists or their mirror cannot be reached: " + result.stderr.strip())
    assert result.returncode == 0, result.stderr
    newest = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    assert bundled == newest
