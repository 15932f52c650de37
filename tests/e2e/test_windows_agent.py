"""The Windows agent, agent.exe, run under Wine against the reference server: one-shot
commands, the trust store over the Windows certificate stores, and the service under
Wine's service manager.

A throwaway 64-bit Wine prefix is made once for the module (the `wine` fixture); every
installation directory lives in it. The Windows program is the same in the sanitizer
build, so the plain build alone drives it."""

import hashlib
import json
import os
import re
import shutil
import subprocess
import uuid
import zipfile

import pytest
from cryptography import x509
from cryptography.hazmat.primitives import serialization

from agent_home import AGENT_VERSION, agent_environment, scratch_install, wait_for
from wine import WinePrefix, wine_missing

if wine_missing():
    pytest.skip("Wine is not installed", allow_module_level=True)

pytestmark = pytest.mark.plain_build_only

SERVICE = "HoldraTestAgent"
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    """The module's prefix, started without proxy settings: the agent talks to 127.0.0.1 directly, and
    Wine's service manager hands the environment it started with to the service."""
    prefix = WinePrefix(str(tmp_path_factory.mktemp("wine") / "prefix"), env=agent_environment()).start()
    yield prefix
    prefix.shutdown()


@pytest.fixture(scope="module")
def agent_exe(build_dir):
    path = os.environ.get("HOLDRA_WINDOWS_AGENT_EXE") or os.path.join(build_dir, "windows", "agent.exe")
    assert os.path.isfile(path), "agent.exe is not built: %s" % path
    return path


class Installation:
    """An agent installation directory inside the prefix: agent.exe, the HTTP client's CA
    bundle beside it, VERSION and, when given, etc/config."""

    def __init__(self, wine, exe, server_url=None):
        self.wine = wine
        self.name = "holdra-" + uuid.uuid4().hex[:8]
        self.dir = wine.drive_c(self.name)
        self.windows_dir = "C:\\" + self.name
        os.makedirs(os.path.join(self.dir, "etc"))
        shutil.copy(exe, os.path.join(self.dir, "agent.exe"))
        shutil.copy(os.path.join(os.path.dirname(exe), "curl-ca-bundle.crt"), self.dir)
        with open(os.path.join(self.dir, "VERSION"), "w") as f:
            f.write(AGENT_VERSION + "\r\n")
        if server_url:
            proto, rest = server_url.split("://")
            host, port = rest.rsplit(":", 1)
            self.write_json("etc/config", {"server_proto": proto, "server_url": host, "server_port": port})

    @property
    def exe(self):
        return self.windows_dir + "\\agent.exe"

    def path(self, *parts):
        return os.path.join(self.dir, *parts)

    def write_json(self, rel, value):
        with open(self.path(rel), "w") as f:
            json.dump(value, f)

    def run(self, *args):
        # In the installation directory: -j writes its file into the working directory.
        result = self.wine.run("wine", self.exe, *args, cwd=self.dir)
        return result.returncode, result.stdout.decode(errors="replace"), result.stderr.decode(errors="replace")

    def log(self, thread):
        try:
            with open(self.path("var", "log_" + thread), encoding="utf-8", errors="replace") as f:
                return f.read()
        except FileNotFoundError:
            return ""


@pytest.fixture
def install(wine, agent_exe):
    return lambda server_url=None: Installation(wine, agent_exe, server_url)


def add_to_ca_store(wine, pem_path):
    """Installs a certificate in the computer's "CA" store as Windows keeps it in the
    registry: a key named by the SHA-1 thumbprint, its "Blob" a serialized certificate
    (property 32, the encoded certificate)."""
    with open(pem_path, "rb") as f:
        der = x509.load_pem_x509_certificate(f.read()).public_bytes(serialization.Encoding.DER)
    blob = (32).to_bytes(4, "little") + (1).to_bytes(4, "little") + len(der).to_bytes(4, "little") + der
    key = "HKLM\\Software\\Microsoft\\SystemCertificates\\CA\\Certificates\\" + \
        hashlib.sha1(der).hexdigest().upper()
    result = wine.run("wine", "reg", "add", key, "/v", "Blob", "/t", "REG_BINARY", "/d", blob.hex(), "/f")
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    return key


def test_version_config_and_agent_id(install, ref_server, build_dir):
    home = install(ref_server.url)
    code, out, err = home.run("-v")
    assert code == 0, err
    with open(os.path.join(build_dir, "windows", "BUNDLED")) as f:
        bundled = ["BUNDLED: " + line for line in f.read().splitlines()]
    assert out.splitlines() == ["BINARY VERSION: dev", "Version: " + AGENT_VERSION] + bundled

    code, out, err = home.run("--config")
    assert code == 0, err
    lines = out.splitlines()
    assert lines[0] == "Agent path: " + home.windows_dir
    assert lines[1] == "PID: " + home.windows_dir + "\\run\\agent.pid"
    assert lines[2] == "Default Server: " + ref_server.url
    assert lines[3] == "INVID: None"

    code, out, err = home.run("--agent-id")
    assert (code, out.strip()) == (0, "AGENT ID: None"), err
    home.write_json("etc/invid.conf", {"invid": "0f8a2b6e-windows"})
    code, out, err = home.run("--agent-id")
    assert (code, out.strip()) == (0, "AGENT ID: 0f8a2b6e-windows"), err


def test_validate_server_verifies_against_the_windows_stores(wine, install, ref_server_tls, tls_files):
    home = install()
    # The test CA is in no store yet: verification refuses the server.
    code, _, err = home.run("--validate-server", ref_server_tls.url, "--verify-certs")
    assert code == 2, err
    bundle = open(home.path("var", "cacert.pem"), encoding="utf-8").read()
    assert "# ========== Certificates besides original .pem ========== \n" in bundle
    assert not ref_server_tls.control.requests(path="/api/validate-server/")

    key = add_to_ca_store(wine, tls_files["ca.pem"])
    try:
        code, _, err = home.run("--validate-server", ref_server_tls.url, "--verify-certs")
        assert code == 0, err
        assert len(ref_server_tls.control.requests(path="/api/validate-server/")) == 1
        bundle = open(home.path("var", "cacert.pem"), encoding="utf-8").read()
        assert bundle.count("# Issuer: ") >= 1
        assert "# Encoding: x509_asn\n" in bundle
    finally:
        wine.run("wine", "reg", "delete", key, "/f")


def test_deployment_on_demand_says_it_needs_the_interpreter(install, ref_server):
    # This build has no Windows CPython (none in Debian): deployment says so and runs nothing.
    home = install(ref_server.url)
    code, out, err = home.run("--run-deployment-on-demand")
    assert code == 1
    assert "deployment needs the embedded interpreter" in err
    assert ref_server.control.requests(path="/api/software-deployment/agent-actions/") == []


def test_secret_key_is_stored(install):
    home = install()
    code, _, err = home.run("--secret-key", "a" * 64)
    assert code == 0, err
    assert os.path.getsize(home.path("etc", "secret_key")) > 0


def test_warnings_and_errors_go_to_the_event_log_under_the_agents_source(wine, install, ref_server):
    """Wine keeps no event log (its reader answers with no record), but its ReportEventW shows each entry on
    the "eventlog" debug channel: a warning as warn, an error as err, any other type as trace."""
    home = install(ref_server.url)
    with open(home.path("etc", "config")) as f:
        config = json.load(f)
    config["geolocation"] = "on"  # not a boolean: a warning
    home.write_json("etc/config", config)
    home.write_json("etc/invid.conf", [])  # not an object: an error
    result = wine.run("wine", home.exe, "--config", cwd=home.dir, env={"WINEDEBUG": "-all,+eventlog"})
    assert result.returncode == 0, result.stderr.decode(errors="replace")
    entries = [line.split(":", 1)[1] for line in result.stderr.decode(errors="replace").splitlines()
               if ":eventlog:ReportEventW " in line]
    assert 'warn:eventlog:ReportEventW L"MainThread - config - Invalid value of geolocation in config file, ' \
        'using true"' in entries
    assert 'err:eventlog:ReportEventW L"MainThread - config - Failed to process the invid file\\nholdra::' \
        'ConfigError: invid file cannot be read"' in entries
    # Warnings and errors only ("Starting agent logging" and the like stay in the files).
    assert all(entry.startswith(("warn:", "err:")) for entry in entries), entries


def test_agent_exe_is_the_message_file_of_its_events(agent_exe):
    """The installer registers agent.exe as the event source's message file: its message table holds
    message 1 (the identifier of every entry the agent writes), whose text is the entry's own."""
    dump = subprocess.run(["x86_64-w64-mingw32-windres", "-i", agent_exe, "-O", "rc"], capture_output=True,
                          text=True, check=True).stdout
    table = dump[dump.index("/* MC syntax dump"):]
    assert re.findall(r"MessageId = (\S+)\n\s*(.*)", table) == [("0x1", "%1\\000\\000")]


def identity_headers(hardware):
    """The identity headers (as the reference server reads them) of the values a hardware
    category reports; a header whose value is empty is left out."""
    identity = {"manufacturer": hardware["device_identifier"]["vendor_name"],
                "model": hardware["device_identifier"]["device_name"],
                "serial": hardware["serial"],
                "serials_dict": hardware["serials"]}
    return {name: value for name, value in identity.items() if value}


def identities(server):
    """The identity of every request made through the agent's API client (HEAD requests go bare)."""
    found = []
    for record in server.control.requests():
        if record["path"].startswith("/api/") and record["method"] != "HEAD":
            identity = dict(record["identity"])
            assert identity.pop("errors") == [], record["identity"]
            found.append((record["path"], identity))
    return found


# What Wine's WMI answers for the computer. Every serial candidate is one that names no
# computer ("0" from Win32_BIOS and Win32_ComputerSystemProduct, "None" from the base board,
# and Wine has no Win32_SystemEnclosure nor the registry's serial values), so no serial is
# chosen and the Serial header is rightly left out; Serials-Dict carries the candidates.
WINE_IDENTITY = {"manufacturer": "The Wine Project", "model": "Wine",
                 "serials_dict": {"chassis": "None", "enum": "None", "hardware": "None", "bios": "0",
                                  "motherboard": "None", "product": "0"}}


def test_every_request_of_send_carries_what_the_hardware_category_reports(wine, install, ref_server):
    home = install(ref_server.url)
    with wine.with_wmi():
        code, _, err = home.run("-s")
    assert code == 0, err
    [upload] = ref_server.control.requests(path="/api/inventory/")
    expected = identity_headers(upload["inventory"]["document"]["hardware"])
    assert expected == WINE_IDENTITY
    sent = identities(ref_server)
    assert [path for path, _ in sent].count("/api/inventory/") == 1
    for path, identity in sent:
        assert identity == expected, path


def test_service_registers_and_stops_on_sc_stop(wine, install, ref_server):
    home = install(ref_server.url)
    with wine.with_wmi():
        run_service(wine, home, ref_server)
    # Each of the service's requests (its registration first) names the computer.
    sent = identities(ref_server)
    assert sent and sent[0][0] == "/api/agent/"
    for path, identity in sent:
        assert identity == WINE_IDENTITY, path
    # Software and updates metering are on by default: both producers ran and ended with the service.
    for thread in ("software-metering-thread", "updates-metering-thread"):
        assert "Starting %s thread logging" % thread in home.log(thread)
        assert "%s is not running anymore" % thread in home.log(thread)
    with open(home.path("var", "in_process_sm.json")) as f:
        assert isinstance(json.load(f)["processes"], dict)


def test_winupdates_prints_the_stored_updates(install):
    home = install()
    os.makedirs(home.path("var"), exist_ok=True)
    updates = [{"name": "Security Update - KB5031356", "version": "KB5031356", "manufacturer": "Microsoft",
                "is_installed": True, "reboot_required": False, "install_date": "10/11/2023",
                "source": "quickfix_engineering"},
               {"name": "Office patch", "version": None, "manufacturer": None, "is_installed": True,
                "reboot_required": False, "install_date": "2023-09-01", "source": "registry"}]
    home.write_json("var/last_updates.json", {"updates": updates, "updates_sources": {"WUAPI": False},
                                              "last_metering": "20240301-100000"})
    code, out, err = home.run("--winupdates")
    assert code == 0, err
    assert [json.loads(line) for line in out.splitlines() if line.strip()] == updates


def test_geolocation_follows_the_windows_release(wine, install):
    """Wine reports the release its prefix is set to (Windows 7 unless told otherwise). On
    release 10 the geolocation script runs; Wine's powershell.exe is a stub that prints
    nothing, so no location is printed."""
    home = install()
    try:
        with wine.with_wmi():
            assert wine.run("wine", "winecfg", "/v", "win7").returncode == 0
            code, out, err = home.run("-g")
            assert code == 0, err
            assert out.splitlines() == ["This functionality is only supported on the Windows 10 operating system."]
            assert "trying to get geolocation." not in home.log("MainThread")

            assert wine.run("wine", "winecfg", "/v", "win10").returncode == 0
            code, out, err = home.run("-g")
            assert (code, out.strip()) == (0, ""), err
            assert "trying to get geolocation." in home.log("MainThread")
    finally:
        wine.run("wine", "winecfg", "/v", "win7")


def test_zip_log_adds_the_agents_events(install):
    home = install()
    code, out, err = home.run("-zl")
    assert code == 0, err
    [line] = [line for line in out.splitlines() if line.startswith("Zip file saved in ")]
    archive = line[len("Zip file saved in "):]
    assert archive.lower().startswith(home.windows_dir.lower() + "\\logs_")
    with zipfile.ZipFile(home.path(archive.split("\\")[-1])) as opened:
        assert isinstance(json.loads(opened.read("log_event_viewer.json")), list)


def start_service(wine):
    if wine.run("wine", "sc", "start", SERVICE).returncode == 0:
        return True
    return b"RUNNING" in wine.run("wine", "sc", "query", SERVICE).stdout


def run_service(wine, home, ref_server):
    result = wine.run("wine", "sc", "create", SERVICE, "binPath=", home.exe)
    assert result.returncode == 0, result.stdout.decode(errors="replace")
    try:
        # Wine's service manager may refuse a start that follows the creation too closely.
        wait_for(lambda: start_service(wine), 120, "the service to start")
        wait_for(lambda: os.path.exists(home.path("etc", "invid.conf")), 120, "the identifier")
        wait_for(lambda: "Ready" in home.log("MainThread"), 60, "the launcher")
        with open(home.path("etc", "invid.conf")) as f:
            invid = json.load(f)["invid"]
        assert invid in ref_server.control.state()["agents"]

        result = wine.run("wine", "sc", "stop", SERVICE)
        assert result.returncode == 0, result.stdout.decode(errors="replace")
        wait_for(lambda: "Shutdown done." in home.log("MainThread"), 300, "the agent to stop")
        wait_for(lambda: b"STOPPED" in wine.run("wine", "sc", "query", SERVICE).stdout, 60, "the stopped state")
        assert len(ref_server.control.requests(path="/api/agent/", method="POST")) == 1
    finally:
        wine.run("wine", "sc", "stop", SERVICE)
        wine.run("wine", "sc", "delete", SERVICE)


def test_json_prints_the_four_categories_of_wines_wmi_and_registry(wine, install, ref_server):
    home = install(ref_server.url)
    with wine.with_wmi():
        code, out, err = home.run("-j", "")
    assert code == 0, err
    # No metering files and no service to write them: the metering reads do not wait for them.
    assert "The agent's service does not run (Cannot open the service Tavrin-Ostrel-Agent" in home.log("MainThread")
    document = json.loads(out)
    assert document["platform"] == "windows"
    assert document["software"]["updates"] == [] and document["software"]["metering"] == []
    assert list(document) == ["created_at", "platform", "hardware", "status", "software", "operating_system"]
    hardware = document["hardware"]
    assert hardware["bios"]["uefi"] is False and hardware["bios"]["secure_boot"] is False
    assert hardware["processors"] and hardware["format"] in ("desktop", "notebook")
    assert hardware["device_identifier"]["kind"] == "computer"
    # Each disk with its volumes, as Wine's WMI associates them.
    paths = [volume["path"] for disk in hardware["storages"] for volume in disk["partitions"]]
    assert "C:" in paths
    assert sum(disk["available"] for disk in hardware["storages"]) > 100
    assert isinstance(document["software"]["programs"], list) and document["software"]["services"]
    assert isinstance(document["status"]["uptime"], int) and document["status"]["uptime"] > 0
    system = document["operating_system"]
    assert system["name"].startswith("Microsoft Windows") and system["version"] and system["build"]
    assert system["arch"] == "64"
    assert system["full_name"].startswith(system["name"] + " 64 ")
    assert system["hostname"] and system["domains"]
    # Wine has no local groups: empty lists, not failures.
    assert isinstance(system["groups"], list) and isinstance(system["users"], list)


def test_json_reads_anydesks_configuration_only_as_a_plain_file(wine, install, ref_server, tmp_path):
    """Any user may write under C:\\ProgramData: AnyDesk's configuration there is read only when
    it is a regular file within the size cap, never through a link."""
    home = install(ref_server.url)
    folder = wine.drive_c("ProgramData", "AnyDesk")
    os.makedirs(folder, exist_ok=True)
    conf = os.path.join(folder, "system.conf")
    elsewhere = tmp_path / "elsewhere.conf"
    elsewhere.write_text("ad.anynet.id=987654321\n")

    def remote_desktop():
        with wine.with_wmi():
            code, out, err = home.run("-j", "")
        assert code == 0, err
        return json.loads(out)["status"]["remote_desktop"]

    try:
        with open(conf, "w") as f:
            f.write("ad.anynet.id=123456789\nad.license.name=Example IT\n")
        desktop = remote_desktop()
        assert desktop["anydesk_id"] == 123456789
        assert desktop["anydesk_ids"] == [{"id": 123456789, "license": "Example IT"}]

        with open(conf, "w") as f:
            f.write("ad.anynet.id=123456789\n")
            f.truncate(5 << 20)
        assert remote_desktop()["anydesk_id"] is None
        assert "is larger than 4194304 bytes" in home.log("MainThread") + home.log("query-inventory-thread")

        os.remove(conf)
        os.symlink(elsewhere, conf)
        assert remote_desktop()["anydesk_id"] is None
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def test_remocker_recordings_replay_on_linux_to_the_same_document(wine, install, ref_server, build_dir, tmp_path):
    """--remocker under Wine writes its three record files and the document; the Linux agent
    replays the files into the same document, its time stamp aside."""
    home = install(ref_server.url)
    # What metering producers would have left, in both installations: no wait for them.
    shutil.copytree(os.path.join(ROOT, "tests", "data", "windows", "metering_files", "var"), home.path("var"))
    with wine.with_wmi():
        code, out, err = home.run("--remocker", home.windows_dir + "\\rec")
    assert code == 0, err
    assert "Recorded output to %s\\rec.out and mock files to %s\\rec*" % (home.windows_dir, home.windows_dir) in out
    for name in ("rec_pywmi.mock", "rec_winreg.mock", "rec_windows.mock", "rec.out"):
        assert os.path.getsize(home.path(name)) > 0, name
    with open(home.path("rec.out")) as f:
        recorded = json.load(f)

    linux = scratch_install(str(tmp_path / "linux_home"), build_dir, ref_server.url)
    shutil.copytree(os.path.join(ROOT, "tests", "data", "windows", "metering_files", "var"),
                    os.path.join(linux, "var"))
    env = agent_environment()
    env["HOLDRA_TEST_REPLAY_INVENTORY"] = "windows:" + home.path("rec")
    result = subprocess.run([os.path.join(linux, "agent"), "-j", ""], capture_output=True, text=True, timeout=120,
                            env=env, cwd=linux)
    assert result.returncode == 0, result.stderr[-2000:]
    replayed = json.loads(result.stdout)
    assert list(replayed) == list(recorded)
    replayed["created_at"] = recorded["created_at"]
    assert replayed == recorded


def test_doctor_names_the_operating_system_from_wines_wmi(wine, install, ref_server):
    home = install(ref_server.url)
    with wine.with_wmi():
        _, out, _ = home.run("--doctor")
    lines = out.splitlines()
    [line] = [line for line in lines if line.startswith("Operating System: ")]
    assert line.startswith("Operating System: Microsoft Windows ") and " 64 " in line and "Build: " in line
    assert "  " not in line, "no double blank from a WMI text that ends in one"
    # The doctor sees what the collectors see: WMI answers (Wine has no repository tool to verify it
    # with), and the prefix's disk has its volumes, with space on them.
    assert "\tWMI status: enabled" in lines
    assert "\tAvailable disk space: Success" in lines
    assert not [line for line in lines if "Less than" in line]

