"""lifeline, the Windows recovery program, run under Wine against the reference server.

A throwaway 64-bit Wine prefix is made once for the module. Packages are real
Windows Installer files built with wixl and signed with osslsigncode by test
certificates made here. Wine answers a few things differently from Windows: it
trusts any certificate chain a package is signed with and does not check the
digest of a signed package. The tests that depend on those answers are marked
`windows_only` and skipped under Wine.
"""

import json
import os
import shutil
import socket
import subprocess
import uuid

import pytest

from code_signing import SIGNER, make_certificate, sign
from wine import wine_missing

if wine_missing():
    pytest.skip("Wine is not installed", allow_module_level=True)

UNDER_WINE = True  # these tests always run lifeline through Wine
windows_only = pytest.mark.skipif(UNDER_WINE, reason="Wine trusts any signing chain and skips MSI digests")

EXIT_FAILURE = 255  # lifeline's -1 as the exit status Wine hands back
VERSION = "2.0.0"


def closed_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.fixture(scope="module")
def lifeline_exe():
    path = os.environ.get("HOLDRA_LIFELINE_EXE") or os.path.join(
        os.environ.get("HOLDRA_BUILD_DIR") or "build", "lifeline", "lifeline.exe")
    assert os.path.isfile(path), "lifeline.exe is not built: %s" % path
    return path


class Installation:
    """An agent installation directory inside the prefix, with lifeline in it."""

    def __init__(self, wine, exe):
        self.wine = wine
        self.name = "holdra-" + uuid.uuid4().hex[:8]
        self.dir = wine.drive_c(self.name)
        self.windows_dir = "C:\\" + self.name
        os.makedirs(os.path.join(self.dir, "etc"))
        shutil.copy(exe, os.path.join(self.dir, "lifeline.exe"))
        self.write("VERSION", VERSION + "\r\n")

    def write(self, rel, text):
        with open(os.path.join(self.dir, rel), "w", newline="") as f:
            f.write(text)

    def configure(self, proto, host, port, alternatives=None):
        self.write("etc/config", json.dumps({"server_proto": proto, "server_url": host, "server_port": port}))
        if alternatives is not None:
            self.write("etc/inventory.conf", json.dumps({"alternative_urls": alternatives, "report_counter": 1}))

    def var(self, name):
        return os.path.join(self.dir, "var", name)

    def run(self):
        result = self.wine.run("wine", self.windows_dir + "\\lifeline.exe")
        log = ""
        if os.path.exists(self.var("agent_recovery.log")):
            with open(self.var("agent_recovery.log"), encoding="utf-8", errors="replace") as f:
                log = f.read()
        return result.returncode, result.stdout.decode(errors="replace"), log


@pytest.fixture
def install(wine, lifeline_exe):
    return Installation(wine, lifeline_exe)


def point_at(install, server, alternatives=None):
    install.configure("http", "127.0.0.1", str(server.port), alternatives)


# --- packages -------------------------------------------------------------------------------


WXS = """<?xml version="1.0" encoding="utf-8"?>
<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">
  <Product Id="*" Name="Recovery Test {tag}" Language="1033" Version="2.0.1" Manufacturer="TAVRIN SRL"
           UpgradeCode="{upgrade}">
    <Package InstallerVersion="200" Compressed="yes" InstallScope="perMachine"/>
    {condition}
    <Media Id="1" Cabinet="p.cab" EmbedCab="yes"/>
    <Directory Id="TARGETDIR" Name="SourceDir">
      <Directory Id="ProgramFiles64Folder">
        <Directory Id="INSTALLDIR" Name="RecoveryTest-{tag}">
          <Component Id="Payload" Guid="{component}" Win64="yes">
            <File Id="MarkerFile" Name="marker.txt" Source="marker.txt" KeyPath="yes"/>
            <File Id="FillerFile" Name="filler.bin" Source="filler.bin"/>
          </Component>
        </Directory>
      </Directory>
    </Directory>
    <Feature Id="Main" Level="1"><ComponentRef Id="Payload"/></Feature>
  </Product>
</Wix>
"""


def build_msi(directory, tag, filler_size=0, refuse_install=False):
    work = os.path.join(directory, "msi-" + tag)
    os.makedirs(work)
    with open(os.path.join(work, "marker.txt"), "w") as f:
        f.write("installed by lifeline\n")
    with open(os.path.join(work, "filler.bin"), "wb") as f:
        f.write(os.urandom(filler_size))  # random bytes do not compress: the package keeps this size
    condition = '<Condition Message="This package never installs.">0</Condition>' if refuse_install else ""
    with open(os.path.join(work, "p.wxs"), "w") as f:
        f.write(WXS.format(tag=tag, upgrade=uuid.uuid4(), component=uuid.uuid4(), condition=condition))
    out = os.path.join(directory, tag + "-unsigned.msi")
    subprocess.run(["wixl", "-a", "x64", "-o", out, "p.wxs"], cwd=work, check=True, capture_output=True)
    return out


@pytest.fixture(scope="module")
def packages(tmp_path_factory):
    d = str(tmp_path_factory.mktemp("packages"))
    tavrin = make_certificate(d, SIGNER)
    other = make_certificate(d, "Other Maker SRL")
    small = build_msi(d, "small")
    big = build_msi(d, "big", filler_size=3 * 1048576)
    refused = build_msi(d, "refused", refuse_install=True)
    return {
        "signed": sign(small, tavrin, os.path.join(d, "signed.msi")),
        "signed_3mib": sign(big, tavrin, os.path.join(d, "signed_3mib.msi")),
        "other_signer": sign(small, other, os.path.join(d, "other.msi")),
        "unsigned": small,
        "refused": sign(refused, tavrin, os.path.join(d, "refused.msi")),
    }


def read(path):
    with open(path, "rb") as f:
        return f.read()


def offer_urgent(server, package, **extra):
    """A normal build and an urgent one (served by the server, which computes its hash)."""
    server.control.add_update(platform="windows", version="2.0.1", urgent=False,
                              url="{base_url}/download/updates/normal.msi", hash="0" * 64)
    return server.control.add_update(platform="windows", version="2.0.2", urgent=True, filename="urgent.msi",
                                     content=read(package), **extra)


def downloads(server):
    return [r for r in server.control.requests() if r["path"].startswith("/download/")]


# --- tests ----------------------------------------------------------------------------------


def test_no_urgent_build(ref_server, install):
    ref_server.control.add_update(platform="windows", version="2.0.1", urgent=False,
                                  url="{base_url}/download/updates/normal.msi", hash="0" * 64)
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == 0, log
    first, second = ref_server.control.requests(path="/api/updates/")
    assert first["method"] == "GET"
    assert first["raw_query"] == "platform=windows&urgent=false&version=" + VERSION
    assert second["raw_query"] == "platform=windows&urgent=true&version=" + VERSION
    assert first.header("User-Agent") == "Agent Recovery"
    assert first.header("Accept") == "application/json"
    assert downloads(ref_server) == []
    assert not os.path.exists(install.var("agent_recovery.msi"))
    assert "We reached the url and didn't get any updates, so we stop here" in log
    # The answer stays inside the installation, never in a shared temporary folder.
    assert os.path.exists(install.var("last_agent.json"))


def test_alternative_reached_after_main_fails(ref_server, install):
    down_tls = "https://127.0.0.1:%d" % closed_port()
    install.configure("https", "127.0.0.1", str(closed_port()), alternatives=[down_tls, ref_server.url])
    code, stdout, log = install.run()
    assert code == 0, log
    assert "Using TLS: true" in log
    assert "Couldn't reach https://127.0.0.1:" in log
    assert "Opening %s/api/updates/?platform=windows&urgent=false&version=%s with headers " \
           "Accept: application/json and secure true" % (down_tls, VERSION) in log
    assert "Opening %s/api/updates/?platform=windows&urgent=false&version=%s with headers " \
           "Accept: application/json and secure false" % (ref_server.url, VERSION) in log
    assert len(ref_server.control.requests(path="/api/updates/")) == 2
    assert "We reached the url and didn't get any updates, so we stop here" in log


def test_missing_inventory_conf_removes_only_the_alternatives(ref_server, install):
    point_at(install, ref_server)
    code, stdout, log = install.run()
    assert code == 0, log
    assert "Couldn't find inventory conf. We continue with just the config" in log
    assert len(ref_server.control.requests(path="/api/updates/")) == 2


def test_404_page_fails_at_json_reading(ref_server, install):
    ref_server.control.script("GET", "/api/updates/", [
        {"status": 404, "raw": "<html><body><h1>Not Found</h1></body></html>", "content_type": "text/html"}],
        repeat=True)
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == 0, log
    assert "Caught exception when parsing JSON" in log
    assert "We reached the url and didn't get any updates, so we stop here" in log


def test_server_port_that_is_not_text_stops_the_run(ref_server, install):
    install.write("etc/config", '{"server_proto": "http", "server_url": "127.0.0.1", "server_port": %d}'
                  % ref_server.port)
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE
    assert '[recovery_logger] [error] "server_port" of etc\\config is missing or not a text' in log
    assert ref_server.control.requests(path="/api/updates/") == []


def test_urgent_record_without_hash_stops_the_run(ref_server, install, packages):
    offer_urgent(ref_server, packages["signed"], omit=["hash"])
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE
    assert "The update answer's first record has no text \"hash\"" in log
    assert downloads(ref_server) == []


def test_hash_mismatch_deletes_the_package(ref_server, install, packages):
    offer_urgent(ref_server, packages["signed_3mib"], hash="0" * 64)
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE, log
    # One progress mark per full MiB while hashing, after the console line that
    # precedes the file logger.
    assert stdout.endswith("agent_recovery.log\r\n###"), stdout
    assert "Downloaded hash did not match the one in json" in log
    assert not os.path.exists(install.var("agent_recovery.msi"))
    assert not os.path.exists(install.var("update-agent-emergency.log"))


@pytest.mark.parametrize("package, reason", [
    ("other_signer", 'it is signed by "Other Maker SRL", not by "TAVRIN SRL"'),
    ("unsigned", "its signature is not trusted"),
])
def test_package_without_the_expected_signature_is_deleted(ref_server, install, packages, package, reason):
    offer_urgent(ref_server, packages[package])
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE, log
    assert len(downloads(ref_server)) == 1
    assert reason in log
    assert "The signature is wrong" in log
    assert not os.path.exists(install.var("agent_recovery.msi"))
    assert not os.path.exists(install.var("update-agent-emergency.log"))


def test_silent_install(ref_server, install, packages, wine):
    update = offer_urgent(ref_server, packages["signed"])
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == 0, log
    assert "#" not in stdout  # under 1 MiB: no progress mark
    package = install.windows_dir + "\\var\\agent_recovery.msi"
    verbose_log = install.windows_dir + "\\var\\update-agent-emergency.log"
    # msiexec by its full path in the system folder, never looked up beside lifeline.
    # (Wine spells the folder in lower case.)
    expected = 'Executing command ""C:\\Windows\\system32\\msiexec.exe" /i "%s" /qn /L*v "%s""' % (
        package, verbose_log)
    assert expected.lower() in log.lower(), log
    assert "Installer returned with code 0" in log
    assert "Found new urgent update: " + update["url"].replace("{base_url}", ref_server.url) in log
    with open(wine.drive_c("Program Files", "RecoveryTest-small", "marker.txt")) as f:
        assert f.read() == "installed by lifeline\n"
    assert os.path.getsize(install.var("update-agent-emergency.log")) > 0
    assert os.path.exists(install.var("agent_recovery.msi"))  # the package stays in var


def test_regular_record_without_hash_still_installs_the_urgent_build(ref_server, install, packages):
    # The regular answer only tells whether the urgent build differs from it. (A
    # package of its own: the prefix is shared, and the small one is installed
    # by test_silent_install.)
    ref_server.control.add_update(platform="windows", version="2.0.1", urgent=False,
                                  url="{base_url}/download/updates/normal.msi")
    update = ref_server.control.add_update(platform="windows", version="2.0.2", urgent=True,
                                           filename="urgent.msi", content=read(packages["signed_3mib"]))
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == 0, log
    assert "Found new urgent update: " + update["url"].replace("{base_url}", ref_server.url) in log
    assert "Installer returned with code 0" in log


def test_installer_failure(ref_server, install, packages):
    offer_urgent(ref_server, packages["refused"])
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE, log
    assert "There was a problem installing the agent, exit_code 1603" in log


@windows_only
def test_package_changed_after_signing_is_refused(ref_server, install, packages, tmp_path):
    changed = bytearray(read(packages["signed"]))
    changed[len(changed) // 2] ^= 0xFF
    path = tmp_path / "changed.msi"
    path.write_bytes(bytes(changed))
    offer_urgent(ref_server, str(path))
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE
    assert "The signature is wrong" in log


@windows_only
def test_untrusted_signing_chain_is_refused(ref_server, install, packages):
    # The test certificate is self-signed and in no trust store of a real Windows.
    offer_urgent(ref_server, packages["signed"])
    point_at(install, ref_server, alternatives=[])
    code, stdout, log = install.run()
    assert code == EXIT_FAILURE
    assert "The signature is wrong" in log
