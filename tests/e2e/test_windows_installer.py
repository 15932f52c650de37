"""The Windows Installer package of scripts/package-windows, made from the build under test
and installed, upgraded and removed with Wine's msiexec in a throwaway prefix, the service
talking to the reference server on 127.0.0.1."""

import datetime
import json
import os
import re
import subprocess
from types import SimpleNamespace

import pytest

from agent_home import wait_for
from code_signing import SIGNER, make_certificate, sign
from wine import start_winmgmt, wine_missing

if wine_missing():
    pytest.skip("Wine is not installed", allow_module_level=True)

pytestmark = pytest.mark.plain_build_only

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PACKAGE = os.path.join(ROOT, "scripts", "package-windows")
SERVICE = "Tavrin-Ostrel-Agent"
APP = ("Program Files", "Tavrin", "Ostrel Agent")


def package(build_dir, out, *args):
    return subprocess.run([PACKAGE, build_dir, str(out), *args], capture_output=True, text=True)


def msi_tables(msi):
    return subprocess.run(["msiinfo", "tables", msi], capture_output=True, text=True, check=True).stdout.split()


def msi_table(msi, table):
    """The rows of one table of the package (msiinfo export), each a list of its columns."""
    text = subprocess.run(["msiinfo", "export", msi, table], capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in text.splitlines()[3:] if line]


@pytest.fixture(scope="module")
def packages(build_dir, tmp_path_factory):
    """1.0.0 with a site configuration (written per test into site/etc/config: the server's
    port is known only then, so that package is made by `site_package`), and 1.0.1 without one,
    as a server hands out for self-updates, signed for the maker by the packaging script; beside
    it in unsigned/ the same package unsigned, and in other/ signed for another organisation."""
    out = tmp_path_factory.mktemp("msi")
    certificates = out / "certificates"
    certificates.mkdir()
    cert, key = make_certificate(str(certificates), SIGNER)
    result = package(build_dir, out, "1.0.1", "--sign-cert", cert, "--sign-key", key)
    assert result.returncode == 0, result.stderr
    (out / "unsigned").mkdir()
    result = package(build_dir, out / "unsigned", "1.0.1")
    assert result.returncode == 0, result.stderr
    (out / "other").mkdir()
    sign(str(out / "unsigned" / "agent_1.0.1.msi"), make_certificate(str(certificates), "Other Maker SRL"),
         str(out / "other" / "agent_1.0.1.msi"))
    return out


def test_package_signature(packages):
    """The packaging script's signature checks with its certificate; the unsigned package has none."""
    cert = str(packages / "certificates" / (SIGNER.replace(" ", "_") + ".pem"))

    def verify(msi):
        return subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", msi], capture_output=True,
                              text=True)

    result = verify(str(packages / "agent_1.0.1.msi"))
    assert result.returncode == 0, result.stdout + result.stderr
    assert "O=" + SIGNER in result.stdout
    assert verify(str(packages / "unsigned" / "agent_1.0.1.msi")).returncode != 0


@pytest.mark.parametrize("args, message", [
    (["--sign-cert", "/dev/null"], "signing needs both --sign-cert and --sign-key"),
    (["--sign-cert", "/nonexistent.pem", "--sign-key", "/nonexistent.key"], "cannot read /nonexistent.pem"),
])
def test_package_refuses_half_a_signing_setting(build_dir, tmp_path, args, message):
    result = package(build_dir, tmp_path, "1.0.1", *args)
    assert result.returncode == 1 and message in result.stderr
    assert not list(tmp_path.glob("*.msi"))


def site_package(build_dir, out, server_url):
    proto, rest = server_url.split("://")
    host, port = rest.rsplit(":", 1)
    config = out / "site-config"
    config.write_text(json.dumps({"server_proto": proto, "server_url": host, "server_port": port}))
    result = package(build_dir, out, "1.0.0", "--config", str(config))
    assert result.returncode == 0, result.stderr
    return str(out / "agent_1.0.0.msi"), config.read_bytes()


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def reports(server):
    """The uploads that carry a document."""
    return [r for r in server.control.requests(path="/api/inventory/") if "content" in r.get("files", {})]


def event_source(wine):
    result = wine.run("wine", "reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\EventLog\\Application\\"
                      + SERVICE)
    return SimpleNamespace(returncode=result.returncode, stdout=result.stdout.decode(errors="replace"),
                           stderr=result.stderr.decode(errors="replace"))


def msiexec(wine, action, msi, *args):
    return wine.run("wine", "msiexec", action, msi, "/qn", *args)


def private_folder_sddl():
    """The permissions that the agent gives the private folders it creates."""
    with open(os.path.join(ROOT, "agent", "core", "host", "win32", "files.cpp")) as f:
        return re.search(r'PRIVATE_FOLDER_SDDL\[\] = L"([^"]+)"', f.read()).group(1)


def test_package_tables(packages):
    update = str(packages / "agent_1.0.1.msi")
    services = msi_table(update, "ServiceInstall")
    # Own process (16), automatic start (2), local system.
    assert [(s[1], s[3], s[4], s[8]) for s in services] == [(SERVICE, "16", "2", "LocalSystem")]
    # The recovery, from the system folder, deferred without impersonation, its failure ignored (3170): restart
    # after each failure, and after each stop the service reports with an error of its own (its daily restart,
    # a hang, a self-update), which the service manager counts as a failure only with the failure-actions flag.
    actions = {a[0]: a[1:4] for a in msi_table(update, "CustomAction")}
    assert actions["SetRestartOnFailure"][0:2] == ["3170", "System64Folder"]
    assert actions["SetRestartOnFailure"][2].startswith("sc.exe failure %s reset= 86400 actions= restart/" % SERVICE)
    assert actions["SetRestartOnOwnStop"] == ["3170", "System64Folder", "sc.exe failureflag %s 1" % SERVICE]
    sequence = {s[0]: (int(s[2]), s[1]) for s in msi_table(update, "InstallExecuteSequence")}
    for action in ("SetRestartOnFailure", "SetRestartOnOwnStop"):
        assert sequence["InstallServices"][0] < sequence[action][0] < sequence["StartServices"][0]
        assert sequence[action][1] == "NOT REMOVE"
    assert sequence["InstallInitialize"][0] < sequence["ReportUninstall"][0] < sequence["StopServices"][0]
    # The event source of the Application log (HKLM, 2), agent.exe its message file (an expandable string,
    # "#%"), its key removed with the agent ("-").
    key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + SERVICE
    assert sorted((r[1], r[2], r[3], r[4], r[5]) for r in msi_table(update, "Registry")) == [
        ("2", key, "-", "", "AgentExe"),
        ("2", key, "EventMessageFile", "#%[#AgentExeFile]", "AgentExe"),
        ("2", key, "TypesSupported", "#7", "AgentExe"),
    ]
    # The folders' permissions: the installation folder for SYSTEM and the Administrators, readable and runnable
    # by Users, nothing inherited from above; etc\ and var\ as private as the agent makes its own folders.
    folders = {f[0]: f[1] for f in msi_table(update, "CreateFolder")}
    directories = {d[0]: (d[1], d[2]) for d in msi_table(update, "Directory")}
    assert directories["EtcFolder"] == ("INSTALLDIR", "etc") and directories["VarFolder"] == ("INSTALLDIR", "var")
    in_feature = {c[1] for c in msi_table(update, "FeatureComponents")}
    locks = {(row[1], row[2]): row[3] for row in msi_table(update, "MsiLockPermissionsEx")}
    assert locks == {
        ("INSTALLDIR", "CreateFolder"): "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FRFX;;;BU)",
        ("EtcFolder", "CreateFolder"): private_folder_sddl(),
        ("VarFolder", "CreateFolder"): private_folder_sddl(),
    }
    assert all(folders[folder] in in_feature for folder, _ in locks)
    # Permissions tables of Windows Installer 5 only: its older table must not be there too.
    assert "LockPermissions" not in msi_tables(update)
    # An upgrade removes the older package by its feature, not with REMOVE=ALL.
    assert [u[5] for u in msi_table(update, "Upgrade") if u[6] == "WIX_UPGRADE_DETECTED"] == ["Agent"]
    # A self-update package carries no configuration; this one no interpreter.
    assert not [c for c in msi_table(update, "Component") if c[0] == "SiteConfig" or c[0].startswith("Python")]


@pytest.mark.parametrize("args, message", [
    (["1.0"], "is not a Windows Installer version"),
    (["1.0.0-rc1"], "is not a Windows Installer version"),
    (["256.0.0"], "is not a Windows Installer version"),
    (["1.0.0", "--config", "/dev/null"], "is not a JSON object"),
])
def test_package_refuses(build_dir, tmp_path, args, message):
    result = package(build_dir, tmp_path, *args)
    assert result.returncode == 1 and message in result.stderr
    assert not list(tmp_path.glob("*.msi"))


def stand_in_python(folder, names):
    """A folder laid out as the embeddable distribution of CPython for Windows, of dummy files (each holds its
    own name)."""
    for name in names:
        path = folder / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("stand-in " + name)
    return folder


def test_package_carries_the_interpreter_beside_agent_exe(build_dir, tmp_path):
    shipped = {name: name for name in ("python311.dll", "python311.zip", "python311._pth", "python3.dll",
                                        "_ssl.pyd", "libssl-3.dll", "vcruntime140.dll")}
    shipped["LICENSE.txt"] = "python-LICENSE.txt"
    left_out = ["python.exe", "pythonw.exe", "python.cat", "include/Python.h"]
    python = stand_in_python(tmp_path / "python", list(shipped) + left_out)
    result = package(build_dir, tmp_path / "out", "1.0.2", "--python", str(python))
    assert result.returncode == 0, result.stderr
    # The build under test has no interpreter (Debian has no Windows CPython): said, not refused.
    assert "agent.exe was built without the interpreter" in result.stderr
    msi = str(tmp_path / "out" / "agent_1.0.2.msi")

    file_components = {f[2]: f[1] for f in msi_table(msi, "File")}
    directories = {c[0]: c[2] for c in msi_table(msi, "Component")}
    in_feature = {c[1] for c in msi_table(msi, "FeatureComponents")}
    for installed in shipped.values():
        assert directories[file_components[installed]] == "INSTALLDIR", installed
        assert file_components[installed] in in_feature, installed
    assert not set(file_components) & {os.path.basename(name) for name in left_out}
    # What the cabinet holds, where Windows Installer puts it (under the 64-bit Program Files).
    extracted = tmp_path / "extracted"
    subprocess.run(["msiextract", "-C", str(extracted), msi], check=True, capture_output=True)
    folder = extracted.joinpath(*APP[1:])
    for source, installed in shipped.items():
        assert (folder / installed).read_text() == "stand-in " + source
    assert (folder / "agent.exe").is_file()


def test_package_carries_the_manifest_of_agent_exe(build_dir, tmp_path):
    result = package(build_dir, tmp_path / "out", "1.0.2")
    assert result.returncode == 0, result.stderr
    extracted = tmp_path / "extracted"
    subprocess.run(["msiextract", "-C", str(extracted), str(tmp_path / "out" / "agent_1.0.2.msi")], check=True,
                   capture_output=True)
    with open(os.path.join(build_dir, "windows", "BUNDLED"), "rb") as f:
        manifest = f.read()
    assert extracted.joinpath(*APP[1:], "BUNDLED").read_bytes() == manifest.replace(b"\n", b"\r\n")


@pytest.mark.parametrize("missing", ["python311.dll", "python311.zip"])
def test_package_refuses_an_interpreter_without_its_library_or_its_standard_library(build_dir, tmp_path, missing):
    names = {"python311.dll", "python311.zip", "python311._pth"} - {missing}
    python = stand_in_python(tmp_path / "python", names)
    result = package(build_dir, tmp_path / "out", "1.0.2", "--python", str(python))
    assert result.returncode == 1 and "no %s in %s" % (missing, python) in result.stderr
    assert not list((tmp_path / "out").glob("*.msi"))


def test_install_upgrade_and_remove(wine, packages, build_dir, ref_server):
    site_msi, site_config = site_package(build_dir, packages, ref_server.url)
    site_config_row = [c for c in msi_table(site_msi, "Component") if c[0] == "SiteConfig"]
    # 64-bit (256), Permanent (16), NeverOverwrite (128).
    assert site_config_row and site_config_row[0][3] == "400"
    app = wine.drive_c(*APP)

    def read(*parts):
        with open(os.path.join(app, *parts), "rb") as f:
            return f.read()

    def service_state():
        return wine.run("wine", "sc", "query", SERVICE).stdout.decode(errors="replace")

    def agent_logs():
        text = ""
        var = os.path.join(app, "var")
        for name in sorted(os.listdir(var)) if os.path.isdir(var) else []:
            if name.startswith("log_"):
                with open(os.path.join(var, name), encoding="utf-8", errors="replace") as f:
                    text += f.read()
        return text

    def downloads():
        return ref_server.control.requests(path="/download/updates/agent_1.0.1.msi")

    def offer(msi):
        with open(msi, "rb") as f:
            ref_server.control.add_update(platform="windows", version="1.0.1", content=f.read(),
                                          filename="agent_1.0.1.msi", replace=True)

    def assert_refused(times):
        assert agent_logs().count("CRITICAL - The installer's signature was refused, it is not run") == times
        left = [f for f in os.listdir(os.path.join(app, "var")) if f.endswith((".update", ".msi"))]
        assert left == [] and not os.path.exists(os.path.join(app, "var", "update-agent.log"))
        assert read("VERSION").decode().strip() == "1.0.0"

    def restart_with_report_due(count):
        """Stops the service, sets its next report in the past, starts it, and waits for `count`
        reports in all (none: no wait)."""
        wine.run("wine", "sc", "stop", SERVICE)
        wait_for(lambda: "STOPPED" in service_state(), 300, "the service to stop")
        timings = os.path.join(app, "etc", "timings.conf")
        with open(timings) as f:
            due = json.load(f)
        # A little in the past: far in the past, it would count as an interruption and be drawn again.
        past = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=30)
        due["next_report"] = past.strftime("%Y%m%d-%H%M%S")
        for path in (timings, timings + ".bkp"):
            with open(path, "w") as f:
                json.dump(due, f)
        assert wine.run("wine", "sc", "start", SERVICE).returncode == 0
        if count is not None:
            wait_for(lambda: len(reports(ref_server)) >= count, 300, "report %d" % count)

    # A new prefix goes on setting itself up in its first session and restarts services meanwhile.
    wine.shutdown()
    with wine.kept_alive():
        start_winmgmt(wine)
        try:
            # First installation: the files, an automatic service that starts and registers.
            offer(packages / "other" / "agent_1.0.1.msi")
            result = msiexec(wine, "/i", windows_path(site_msi), "/L*v", windows_path(str(packages / "install.log")))
            assert result.returncode == 0, result.stderr.decode(errors="replace")
            for name in ("agent.exe", "lifeline.exe", "curl-ca-bundle.crt", "VERSION", "BUNDLED",
                         os.path.join("scripts", "geolocation.ps1"), os.path.join("scripts", "check_powershell.ps1")):
                assert os.path.isfile(os.path.join(app, name)), name
            assert read("VERSION").decode().strip() == "1.0.0"
            assert read("etc", "config") == site_config
            start = wine.run("wine", "reg", "query", "HKLM\\System\\CurrentControlSet\\Services\\" + SERVICE,
                             "/v", "Start").stdout.decode(errors="replace")
            assert "0x2" in start
            # The event source, agent.exe its message file.
            source = event_source(wine)
            assert source.returncode == 0, source.stderr
            values = [line.split(None, 2) for line in source.stdout.splitlines() if line.startswith(" ")]
            assert sorted(values) == [
                ["EventMessageFile", "REG_EXPAND_SZ", "C:\\Program Files\\Tavrin\\Ostrel Agent\\agent.exe"],
                ["TypesSupported", "REG_DWORD", "0x7"],
            ]
            wait_for(lambda: os.path.exists(os.path.join(app, "etc", "invid.conf")), 120, "the identifier")
            invid = json.loads(read("etc", "invid.conf"))["invid"]
            assert invid in ref_server.control.state()["agents"]
            assert "RUNNING" in service_state()

            # Its first report: a complete document from Wine's own WMI and registry.
            wait_for(lambda: reports(ref_server), 300, "the first report")
            upload = reports(ref_server)[0]
            assert "error_code" not in upload["form"], upload["form"]
            assert upload["inventory"]["errors"] == {}
            document = upload["inventory"]["document"]
            assert list(document) == ["created_at", "platform", "agent_info", "hardware", "status", "software",
                                      "operating_system"]
            assert document["platform"] == "windows"
            system = document["operating_system"]
            assert system["name"].startswith("Microsoft Windows") and system["arch"] == "64"
            assert upload["form"]["hostname"] == system["hostname"]
            assert document["hardware"]["processors"] and document["software"]["services"]
            assert isinstance(document["status"]["uptime"], int)

            # Self-update through the agent's own path, the offer checked before each report. A
            # package signed for another organisation was offered from the start: downloaded once,
            # refused, nothing run and nothing left in var\ (no installer, no marker, no log of
            # the installer).
            assert len(downloads()) == 1
            assert_refused(1)
            # The same offer is not downloaded again at the next check (the next start's report).
            restart_with_report_due(2)
            assert len(downloads()) == 1
            # Another offer is: an unsigned package, refused in the same way.
            offer(packages / "unsigned" / "agent_1.0.1.msi")
            restart_with_report_due(3)
            assert len(downloads()) == 2
            assert_refused(2)

            # The package signed for the maker (no configuration, as servers hand out) is
            # installed by the agent: it replaces the programs and keeps the installation's
            # files; the server is told of no removal, and the new version reports.
            offer(packages / "agent_1.0.1.msi")
            restart_with_report_due(None)
            # (VERSION is missing for a moment while the installer replaces the files.)
            wait_for(lambda: os.path.exists(os.path.join(app, "VERSION")) and
                     read("VERSION").decode().strip() == "1.0.1", 600, "the update to be installed")
            assert len(downloads()) == 3
            assert read("etc", "config") == site_config
            assert json.loads(read("etc", "invid.conf"))["invid"] == invid
            assert not ref_server.control.requests(path="/api/agent-uninstall/")
            # Wine's installer does not wait for the service to stop before it starts it again:
            # when the old process is still ending at that moment, the service stays stopped
            # (Windows waits for the stop). Started by hand then, as a reboot would.
            try:
                wait_for(lambda: "RUNNING" in service_state(), 60, "the service to run again")
            except AssertionError:
                started = wine.run("wine", "sc", "start", SERVICE)
                # Not even there (an installer that failed and rolled back): say what it did.
                assert started.returncode == 0, (service_state(), read("var", "update-agent.log")[-3000:])
                wait_for(lambda: "RUNNING" in service_state(), 120, "the service to run again")
            wait_for(lambda: any(r["headers"].get("version") == "1.0.1" for r in reports(ref_server)), 300,
                     "the new version's report")
            # The agent stopped waiting for the installer that stopped its service; the new
            # version's start found the marker of the update it expected, and removed it (the
            # package stays, as the newest installer in var\ does).
            logs = agent_logs()
            assert "The agent is asked to stop while the installer runs: the installer goes on without it" in logs
            assert "Update from 1.0.0 to 1.0.1 ok!" in logs
            assert "\\system32\\msiexec.exe /i " in logs.lower()
            assert [f for f in os.listdir(os.path.join(app, "var")) if f.endswith((".update", ".msi"))] == [
                "agent_1.0.1.msi"]

            # Removal: the server is told, the programs and the service go, etc\ and var\ stay.
            result = msiexec(wine, "/x", windows_path(str(packages / "agent_1.0.1.msi")))
            assert result.returncode == 0, result.stderr.decode(errors="replace")
            assert len(ref_server.control.requests(path="/api/agent-uninstall/")) == 1
            assert not os.path.exists(os.path.join(app, "agent.exe"))
            assert not os.path.exists(os.path.join(app, "lifeline.exe"))
            assert read("etc", "config") == site_config
            assert os.path.isdir(os.path.join(app, "var"))
            assert "RUNNING" not in service_state()
            assert event_source(wine).returncode != 0
        finally:
            msiexec(wine, "/x", windows_path(str(packages / "agent_1.0.1.msi")))
            wine.run("wine", "sc", "stop", SERVICE)
            wine.run("wine", "sc", "delete", SERVICE)
