"""The release artifacts that `make package` makes (scripts/package), used the way the server and
administrators use them: the update archive through the service's own self-update, its install.sh
on its own (refusals, a run killed at random instants), and the Debian package installed into a
throwaway root with dpkg, checked by lintian and systemd's verifier."""

import hashlib
import os
import random
import shutil
import signal
import subprocess
import tarfile
import time
from types import SimpleNamespace

import pytest
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import padding

from agent_home import (AGENT_VERSION, agent_environment, logged, run_agent, running_service, scratch_install,
                        trust_test_maker_key, wait_for)
from conftest import SECRET_KEY

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
NEW_VERSION = "1.2.4"
PACKAGE = "tavrin-ostrel-agent"
APP = "opt/tavrin/ostrel-agent"

# The artifacts hold the plain build's agent; a sanitizer build's would not run outside its tree.
pytestmark = pytest.mark.plain_build_only


@pytest.fixture(scope="module")
def release(build_dir, tmp_path_factory, server_key_files):
    """The artifacts, the update archive signed with the session's test maker key (its
    password in a file, as a release key's would be)."""
    out = tmp_path_factory.mktemp("release")
    keys = tmp_path_factory.mktemp("release_key")
    with open(server_key_files[1]) as f:
        maker = serialization.load_pem_private_key(f.read().encode("ascii"), password=None)
    (keys / "maker.pem").write_bytes(maker.private_bytes(
        serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
        serialization.BestAvailableEncryption(b"release-key-password")))
    (keys / "password.txt").write_text("release-key-password\n")
    result = subprocess.run([os.path.join(REPO, "scripts", "package"), build_dir, str(out), NEW_VERSION,
                             "--sign-key", str(keys / "maker.pem"), "--sign-pass-file", str(keys / "password.txt")],
                            capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stderr
    archive, deb = result.stdout.split()
    # The build's manifest of the libraries built into the agent (none over the system's libraries).
    manifest = os.path.join(build_dir, "BUNDLED")
    return SimpleNamespace(archive=archive, deb=deb, manifest=read(manifest) if os.path.exists(manifest) else None)


@pytest.fixture
def package_dir(tmp_path, release):
    """The update archive unpacked, as the self-update unpacks it."""
    folder = tmp_path / "package"
    with tarfile.open(release.archive) as archive:
        assert archive.getnames() == ["SHA256SUMS", "SHA256SUMS.sig", "install.sh", "agent", "VERSION"] + \
            (["BUNDLED"] if release.manifest else [])
        archive.extractall(folder)
    return folder


def test_update_archive_lists_and_signs_its_files(package_dir, server_key_files, release):
    """SHA256SUMS is what sha256sum checks, and its signature verifies with the maker's public key."""
    result = subprocess.run(["sha256sum", "--check", "--strict", "SHA256SUMS"], cwd=package_dir,
                            capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stdout + result.stderr
    assert sorted(line.split("  ")[1] for line in read(package_dir / "SHA256SUMS").splitlines()) == \
        sorted(["VERSION", "agent", "install.sh"] + (["BUNDLED"] if release.manifest else []))
    with open(server_key_files[1]) as f:
        public = serialization.load_pem_private_key(f.read().encode("ascii"), password=None).public_key()
    public.verify((package_dir / "SHA256SUMS.sig").read_bytes(), (package_dir / "SHA256SUMS").read_bytes(),
                  padding.PSS(mgf=padding.MGF1(hashes.SHA256()), salt_length=padding.PSS.MAX_LENGTH),
                  hashes.SHA256())


def digests(folder):
    """Every file under `folder` (relative path -> SHA-256)."""
    found = {}
    for root, _, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, folder)] = hashlib.sha256(f.read()).hexdigest()
    return found


def read(path):
    with open(path) as f:
        return f.read()


def installed_home(tmp_path, build_dir, server_url=None, **config):
    """An installation with keys and configuration in etc/."""
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, server_url or "https://inventory.invalid:443",
                           config=config)
    assert run_agent(home, "--secret-key", SECRET_KEY).returncode == 0
    return home


def run_install(package_dir, target, **kwargs):
    return subprocess.run(["/bin/bash", str(package_dir / "install.sh"), *([str(target)] if target else [])],
                          capture_output=True, text=True, timeout=120,
                          env=dict(agent_environment(), HOLDRA_INSTALL_LOG=os.devnull), **kwargs)


def test_service_updates_itself_from_the_release_archive(tmp_path, build_dir, ref_server, release):
    home = installed_home(tmp_path, build_dir, ref_server.url, unsafe_deployment=True)
    trust_test_maker_key(home, ref_server)
    pem = ref_server.control.keys()["server_public_key"]
    assert run_agent(home, "--server-public-key", pem.replace("\n", "\\n")).returncode == 0
    with open(release.archive, "rb") as f:
        ref_server.control.add_update(platform="linux", version=NEW_VERSION, content=f.read())
    keys_before = {name: digest for name, digest in digests(os.path.join(home, "etc")).items()
                   if name in ("config", "secret_key", "server_public_key", "debug_public_key")}
    assert len(keys_before) == 4

    # The first pass registers, takes the offer, installs it and ends the service: the new VERSION
    # on disk is the signal. The service manager's part (start it again) is played here.
    with running_service(home) as process:
        assert process.wait(timeout=240) == 0
    assert read(os.path.join(home, "VERSION")) == NEW_VERSION + "\n"
    assert logged(home, "query-inventory-thread", "Install finished")
    assert not os.path.exists(os.path.join(home, "var", "agent_%s.tar.gz" % NEW_VERSION))
    assert not os.path.exists(os.path.join(home, "var", "update_package"))
    with running_service(home):
        wait_for(lambda: ref_server.control.requests(path="/api/inventory/"), 180, "the first report")
        assert logged(home, "MainThread", "Update from %s to %s ok!" % (AGENT_VERSION, NEW_VERSION))
    [report] = ref_server.control.requests(path="/api/inventory/")
    assert report["form"]["agent_version"] == NEW_VERSION
    # Keys and configuration byte for byte; var/ and the rest of etc/ are the agent's own.
    after = digests(os.path.join(home, "etc"))
    assert {name: after.get(name) for name in keys_before} == keys_before
    assert [f for f in os.listdir(home) if f.startswith(".install-")] == []


def test_install_sh_replaces_agent_manifest_and_version_only(tmp_path, build_dir, package_dir, release):
    home = installed_home(tmp_path, build_dir)
    os.makedirs(os.path.join(home, "var"), exist_ok=True)
    with open(os.path.join(home, "var", "state.json"), "w") as f:
        f.write("{}")
    with open(os.path.join(home, "BUNDLED"), "w") as f:
        f.write("openssl 3.0.0-1\n")
    replaced = ("agent", "VERSION", "BUNDLED")
    kept = {name: digest for name, digest in digests(home).items() if name not in replaced}

    # No argument: the working directory is the installation (the service runs there).
    result = run_install(package_dir, None, cwd=home)

    assert result.returncode == 0, result.stderr
    assert read(os.path.join(home, "VERSION")) == NEW_VERSION + "\n"
    with open(os.path.join(home, "agent"), "rb") as a, open(package_dir / "agent", "rb") as b:
        assert a.read() == b.read()
    if release.manifest:
        assert read(os.path.join(home, "BUNDLED")) == release.manifest
    assert {n: d for n, d in digests(home).items() if n not in replaced} == kept
    assert run_agent(home, "--version").stdout.splitlines()[1] == "Version: " + NEW_VERSION


def refusal_cases(tmp_path, build_dir, package_dir):
    """(name, target, prepare) for installs that must change nothing."""
    def home():
        return scratch_install(str(tmp_path / "home"), build_dir)

    def no_agent():
        h = home()
        os.remove(os.path.join(h, "agent"))
        return h

    def agent_link():
        h = home()
        os.replace(os.path.join(h, "agent"), os.path.join(h, "agent.real"))
        os.symlink("agent.real", os.path.join(h, "agent"))
        return h

    def file_link(name):
        def prepare():
            h = home()
            target = tmp_path / "elsewhere"
            target.write_text("precious\n")
            if os.path.exists(os.path.join(h, name)):
                os.remove(os.path.join(h, name))
            os.symlink(str(target), os.path.join(h, name))
            return h
        return prepare

    def folder_link():
        h = home()
        os.symlink(h, str(tmp_path / "link"))
        return str(tmp_path / "link")

    def no_etc():
        h = home()
        os.rmdir(os.path.join(h, "etc"))
        return h

    return [("no agent", no_agent), ("agent is a link", agent_link), ("VERSION is a link", file_link("VERSION")),
            ("BUNDLED is a link", file_link("BUNDLED")),
            ("installation is a link", folder_link), ("no etc", no_etc),
            ("relative path", lambda: os.path.relpath(home())),
            ("the package itself", lambda: str(package_dir)), ("root", lambda: "/")]


def test_install_sh_refuses_what_is_not_an_installation(tmp_path, build_dir, package_dir):
    for name, prepare in refusal_cases(tmp_path, build_dir, package_dir):
        shutil.rmtree(tmp_path / "home", ignore_errors=True)
        for leftover in ("link", "elsewhere"):
            if os.path.lexists(tmp_path / leftover):
                os.remove(tmp_path / leftover)
        target = prepare()
        before = digests(tmp_path)
        result = run_install(package_dir, target)
        assert result.returncode == 1, (name, result.stderr)
        assert "refused" in result.stderr, name
        assert digests(tmp_path) == before, name


def test_install_sh_killed_at_any_instant_leaves_a_working_installation(tmp_path, build_dir, package_dir):
    home = installed_home(tmp_path, build_dir)
    etc = digests(os.path.join(home, "etc"))
    started = time.monotonic()
    assert run_install(package_dir, home).returncode == 0
    duration = time.monotonic() - started
    rng = random.Random(20261216)
    versions = set()
    for _ in range(15):
        # Back to the old agent, then a run stopped with SIGKILL somewhere inside it.
        shutil.copy(os.path.join(build_dir, "agent", "agent"), os.path.join(home, "agent"))
        with open(os.path.join(home, "VERSION"), "w") as f:
            f.write(AGENT_VERSION + "\n")
        process = subprocess.Popen(["/bin/bash", str(package_dir / "install.sh"), home],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True,
                                   env=dict(agent_environment(), HOLDRA_INSTALL_LOG=os.devnull))
        time.sleep(rng.uniform(0, duration))
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        process.wait()
        result = run_agent(home, "--version")
        assert result.returncode == 0, result.stderr
        version = result.stdout.splitlines()[1]
        assert version in ("Version: " + AGENT_VERSION, "Version: " + NEW_VERSION)
        versions.add(version)
        assert digests(os.path.join(home, "etc")) == etc
    # The next complete run finishes the job and clears what a stopped one left.
    assert run_install(package_dir, home).returncode == 0
    assert run_agent(home, "--version").stdout.splitlines()[1] == "Version: " + NEW_VERSION
    assert [f for f in os.listdir(home) if f.startswith(".install-")] == []


DEBCONF_CONF = """Config: configdb
Templates: templatedb

Name: configdb
Driver: File
Filename: /debconf/config.dat

Name: templatedb
Driver: File
Mode: 644
Filename: /debconf/templates.dat
"""


def throwaway_root(tmp_path, url, key):
    """An empty root for dpkg --root: its own dpkg database, and a debconf database (read through
    DPKG_ROOT) holding the administrator's answers."""
    root = tmp_path / "root"
    for folder in ("var/lib/dpkg/info", "var/lib/dpkg/updates", "etc", "debconf"):
        (root / folder).mkdir(parents=True)
    (root / "var/lib/dpkg/status").write_text("")
    (root / "etc/debconf.conf").write_text(DEBCONF_CONF)
    (root / "debconf/config.dat").write_text(
        "".join("Name: %s/%s\nTemplate: %s/%s\nValue: %s\nOwners: %s\nFlags: seen\n\n"
                % (PACKAGE, name, PACKAGE, name, value, PACKAGE)
                for name, value in (("server-url", url), ("secret-key", key))))
    return root


def dpkg(root, *args):
    """dpkg on the throwaway root: the maintainer scripts run on this machine with DPKG_ROOT set
    (debconf and deb-systemd-helper honour it), dependencies left to the real system."""
    result = subprocess.run(["dpkg", "--root=" + str(root), "--force-script-chrootless", "--force-depends",
                             "--log=" + str(root / "dpkg.log"), *args], capture_output=True, text=True, timeout=300,
                            env=dict(agent_environment(), DEBIAN_FRONTEND="noninteractive"))
    assert result.returncode == 0, result.stdout + result.stderr
    return result


@pytest.mark.skipif(shutil.which("dpkg") is None, reason="dpkg is not installed")
def test_debian_package_installs_removes_and_purges(tmp_path, release):
    root = throwaway_root(tmp_path, "https://inventory.example.org:8443/ignored/path", SECRET_KEY)

    dpkg(root, "-i", release.deb)

    app = root / APP
    assert sorted(os.listdir(app)) == sorted(["VERSION", "VERSION.bkp", "agent", "etc", "var"] +
                                             (["BUNDLED"] if release.manifest else []))
    assert read(app / "VERSION") == NEW_VERSION + "\n"
    assert (root / "lib/systemd/system" / (PACKAGE + ".service")).is_file()
    assert (root / "etc/systemd/system/multi-user.target.wants" / (PACKAGE + ".service")).is_symlink()
    for folder in ("etc", "var"):
        assert os.stat(app / folder).st_mode & 0o777 == 0o700
    assert read(app / "etc/config") == ('{\n    "server_proto": "https",\n    "server_url": "inventory.example.org",'
                                        '\n    "server_port": "8443"\n}\n')
    assert (app / "etc/secret_key").is_file()
    # The key was stored by the agent and the configuration database no longer holds it.
    assert SECRET_KEY not in read(root / "debconf/config.dat")
    assert SECRET_KEY.encode() not in (app / "etc/secret_key").read_bytes()

    dpkg(root, "-r", PACKAGE)
    assert sorted(os.listdir(app)) == ["VERSION.bkp", "etc", "var"]
    assert (app / "etc/config").is_file() and (app / "etc/secret_key").is_file()

    dpkg(root, "-P", PACKAGE)
    assert not (root / "opt").exists()


def test_debian_package_reinstalled_over_a_kept_identifier_flags_it(tmp_path, release):
    root = throwaway_root(tmp_path, "", "")
    (root / APP / "etc").mkdir(parents=True)
    # What a removed (not purged) installation left.
    (root / APP / "etc/config").write_text('{"server_proto": "http", "server_url": "a", "server_port": "1"}')
    (root / APP / "etc/invid.conf").write_text('{"invid": "u-1"}')

    dpkg(root, "-i", release.deb)

    assert (root / APP / "etc/reinstall").exists()
    assert read(root / APP / "etc/config") == '{"server_proto": "http", "server_url": "a", "server_port": "1"}'


@pytest.mark.parametrize("url", ["ftp://inventory.example.org", "https://inv\"entory:443", "https://host:99999",
                                 "https://host:80;rm"])
def test_debian_package_refuses_a_bad_server_url(tmp_path, release, url):
    root = throwaway_root(tmp_path, url, "")

    result = dpkg(root, "-i", release.deb)

    assert not (root / APP / "etc/config").exists()
    assert "etc/config not written" in result.stderr


def test_debian_package_names_the_bundled_sources(tmp_path, release):
    """The manifest beside the agent, and its source packages in Static-Built-Using, which
    Debian's tracking of source packages reads."""
    subprocess.run(["dpkg-deb", "-x", release.deb, str(tmp_path)], check=True)
    field = subprocess.run(["dpkg-deb", "-f", release.deb, "Static-Built-Using"], capture_output=True, text=True,
                           check=True).stdout.strip()
    if not release.manifest:
        assert not (tmp_path / APP / "BUNDLED").exists() and field == ""
        return
    assert read(tmp_path / APP / "BUNDLED") == release.manifest
    assert field == ", ".join("%s (= %s)" % tuple(line.split(" ")) for line in release.manifest.splitlines())


@pytest.mark.skipif(shutil.which("lintian") is None, reason="lintian is not installed")
def test_debian_package_passes_lintian(release):
    result = subprocess.run(["lintian", "--no-tag-display-limit", release.deb], capture_output=True, text=True,
                            timeout=600)
    errors = [line for line in result.stdout.splitlines() if line.startswith("E:")]
    assert errors == [], result.stdout
    assert result.returncode == 0, result.stdout + result.stderr


@pytest.mark.skipif(shutil.which("systemd-analyze") is None, reason="systemd-analyze is not installed")
def test_installed_unit_passes_systemd_analyze_verify(tmp_path, release):
    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", release.deb, str(root)], check=True)
    unit = root / "lib/systemd/system" / (PACKAGE + ".service")
    # The verifier checks that ExecStart exists: the unit as installed, pointed into the throwaway root.
    checked = tmp_path / (PACKAGE + ".service")
    checked.write_text(read(unit).replace("/" + APP, str(root / APP)))
    result = subprocess.run(["systemd-analyze", "verify", str(checked)], capture_output=True, text=True)
    ours = [line for line in (result.stdout + result.stderr).splitlines() if PACKAGE in line]
    assert ours == [], "\n".join(ours)
    assert "ExecStart=/%s/agent" % APP in read(unit)
