"""The WMI and registry layers over the real Windows interfaces, under Wine: the
Windows build's windows_access_driver.exe (tests/e2e/drivers/windows_access_driver.cpp)
runs every query of both layers in a throwaway prefix whose WMI service is started and
whose registry holds a few keys added with `reg add`, recording what it asked; the same
program built for this host answers the same queries from that recording, and both give
the same answers. Classes and namespaces Wine lacks give the guards' defaults. The driver
also runs the software and status categories: the service manager's list, the programs
added with `reg add` and the uptime counter come from the real layers, and what Wine cannot
answer ("query user", "net statistics", the Security Center) gives the defaults."""

import json
import os
import shutil
import subprocess

import pytest

from wine import WinePrefix, start_winmgmt, wine_missing

if wine_missing():
    pytest.skip("Wine is not installed", allow_module_level=True)

pytestmark = pytest.mark.plain_build_only

UNINSTALL = r"Software\Microsoft\Windows\CurrentVersion\Uninstall"
STARTUP_APPROVED = r"Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run"
# A DigitalProductId of the newer form (flag in byte 66) whose key is known.
PRODUCT_KEY = "Q7RN4-HMX2W-T9K3C-J8P6Y-GDV4F"
PRODUCT_KEY_BYTES = bytes([11, 203, 220, 45, 143, 189, 204, 193, 140, 203, 12, 170, 32, 227, 8])
DIGITAL_PRODUCT_ID = bytes([0xA4, 0, 0, 0, 3, 0, 0, 0]) + b"0" * 44 + PRODUCT_KEY_BYTES + bytes(164 - 67)

KEYS = [
    (r"HKLM\Software\TeamViewer", "ClientID", "REG_DWORD", "123456789"),
    (r"HKLM\Software\Wow6432Node\TeamViewer", "ClientID", "REG_DWORD", "42"),
    (r"HKLM\Software\Microsoft\Windows NT\CurrentVersion", "DigitalProductId", "REG_BINARY", DIGITAL_PRODUCT_ID.hex()),
    ("HKLM\\" + UNINSTALL + r"\HoldraTestApp", "DisplayName", "REG_SZ", "Holdra Test App"),
    ("HKLM\\" + UNINSTALL + r"\HoldraTestApp", "DisplayVersion", "REG_DWORD", "5"),
    ("HKLM\\" + UNINSTALL + r"\HoldraTestApp", "InstallLocation", "REG_EXPAND_SZ", r"%ProgramFiles%\Holdra Test"),
    ("HKCU\\" + UNINSTALL + r"\HoldraUserApp", "DisplayName", "REG_SZ", "Holdra User App"),
    ("HKCU\\" + STARTUP_APPROVED, "Enabled App", "REG_BINARY", "020000000000000000000000"),
    ("HKCU\\" + STARTUP_APPROVED, "Disabled App", "REG_BINARY", "030000000000000000000000"),
    ("HKCU\\" + STARTUP_APPROVED, "Odd App", "REG_BINARY", "050000000000000000000000"),
]


@pytest.fixture(scope="module")
def wine(tmp_path_factory):
    prefix = WinePrefix(str(tmp_path_factory.mktemp("wine") / "prefix")).start()
    yield prefix
    prefix.shutdown()


@pytest.fixture(scope="module")
def drivers(build_dir):
    windows = os.path.join(build_dir, "windows", "windows_access_driver.exe")
    here = os.path.join(build_dir, "tests", "windows_access_driver")
    assert os.path.isfile(windows), "windows_access_driver.exe is not built: %s" % windows
    assert os.path.isfile(here), "windows_access_driver is not built: %s" % here
    return windows, here


@pytest.fixture(scope="module")
def recorded(wine, drivers, tmp_path_factory):
    """Runs the Windows driver once in the prepared prefix: (answers, recording path)."""
    windows_driver, _ = drivers
    folder = wine.drive_c("holdra-access")
    os.makedirs(folder)
    shutil.copy(windows_driver, folder)
    for key, name, kind, data in KEYS:
        result = wine.run("wine", "reg", "add", key, "/v", name, "/t", kind, "/d", data, "/f")
        assert result.returncode == 0, (key, name, result.stderr.decode(errors="replace"))
    # The first session of a new prefix goes on setting it up in the background and
    # restarts services meanwhile; the recording is made in a second session.
    wine.shutdown()
    with wine.kept_alive():
        start_winmgmt(wine)
        run_driver(wine, "record", r"C:\holdra-access\winaccess.mock", r"C:\holdra-access\answers.json")
    out = tmp_path_factory.mktemp("access")
    recording = str(out / "winaccess.mock")
    shutil.copy(os.path.join(folder, "winaccess.mock"), recording)
    with open(os.path.join(folder, "answers.json")) as f:
        return json.load(f), recording


def run_driver(wine, *args):
    run = wine.run("wine", r"C:\holdra-access\windows_access_driver.exe", *args)
    assert run.returncode == 0, run.stderr.decode(errors="replace")


def test_replaying_the_recording_here_gives_the_same_answers(recorded, drivers, tmp_path):
    answers, recording = recorded
    _, driver = drivers
    out = tmp_path / "replayed.json"
    with open(tmp_path / "replay.err", "wb") as err:
        result = subprocess.run([driver, "replay", recording, str(out)], stdout=subprocess.DEVNULL, stderr=err,
                                timeout=120)
    assert result.returncode == 0, (tmp_path / "replay.err").read_text(errors="replace")
    assert json.loads(out.read_text()) == answers


def test_the_recording_names_every_operation_it_used(recorded):
    _, recording = recorded
    with open(recording) as f:
        document = json.load(f)
    assert document["platform"] == "windows"
    names = {call["call"] for call in document["calls"]}
    for name in ("windows.service.status", "windows.wmi.query", "windows.wmi.wql", "windows.registry.open",
                 "windows.registry.subkeys", "windows.registry.values"):
        assert name in names
    # Each registry value keeps its type; binary data is kept as bytes.
    [product] = [c["result"]["DigitalProductID"] for c in document["calls"]
                 if c["call"] == "windows.registry.values" and "DigitalProductID" in c["args"][2]]
    assert product["type"] == "REG_BINARY" and set(product["value"]) == {"$bytes"}
    # A failure keeps its HRESULT (a namespace Wine lacks: WBEM_E_INVALID_NAMESPACE).
    failures = [c["error"] for c in document["calls"]
                if c["call"] == "windows.wmi.query" and c["args"][1] == "Win32_EncryptableVolume"]
    assert failures and all(f["kind"] == "WmiError" and f["hresult"] == -2147217394 for f in failures)


def test_wmi_answers_in_the_scripting_forms(recorded):
    answers, _ = recorded
    assert answers["is_working"] is True
    assert answers["raise_when_wmi_is_not_working"] is True
    [system] = answers["OperatingSystem"]
    assert isinstance(system["Caption"], str) and system["Caption"]
    # 64-bit WMI integers are decimal text.
    assert isinstance(system["FreePhysicalMemory"], str) and system["FreePhysicalMemory"].isdigit()
    [computer] = answers["ComputerSystem"]
    assert isinstance(computer["TotalPhysicalMemory"], str) and computer["TotalPhysicalMemory"].isdigit()
    # A requested property the class lacks is absent; every record of a selection holds only requested names.
    for service in answers["Services"]:
        assert set(service) <= {"Name", "State", "StartMode"}
    assert any(s.get("Name", "").lower() == "winmgmt" and s.get("State") == "Running" for s in answers["Services"])
    # The disk walk: each disk with the logical disks of its partitions, through the association classes.
    disks = answers["Storage"]["disk_drives"]
    assert disks and all(isinstance(d["Size"], str) and d["Size"].isdigit() for d in disks)
    assert all(isinstance(d["partitions"], list) for d in disks)
    assert "C:" in [volume.get("DeviceID", volume.get("DeviceId")) for d in disks for volume in d["partitions"]]
    assert answers["Storage"]["tape"] == [] and answers["Storage"]["optical"] == []
    assert isinstance(answers["get_process_list"], list)


def test_classes_wine_lacks_give_the_defaults(recorded):
    answers, _ = recorded
    # Every probe answered: nothing let WMI-down out, and no query crashed the program.
    assert not any(isinstance(v, dict) and "WMIexception" in v for v in answers.values())
    for name in ("EncryptableVolume", "WindowsDefender", "SoftwareLicensingProduct"):
        assert answers[name] in (None, []), (name, answers[name])
    assert answers["get_disk_type"] in (None, "unspecified")


def test_registry_answers_in_their_types_forms(recorded):
    answers, _ = recorded
    assert answers["get_teamviewer"] == {"ClientID": 123456789}
    assert answers["get_teamviewer_wow64"] == {"ClientID": 42}
    assert answers["get_product_key"] == PRODUCT_KEY
    assert answers["get_splashtop"] == [{}]
    assert answers["get_installed_suites"] == []
    machine = [e for e in answers["get_installed_softwares"] if e["path"].endswith(r"\HoldraTestApp")]
    assert machine == [{"path": r"SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\HoldraTestApp",
                        "user_sid": "SYSTEM",
                        "values": {"DisplayName": "Holdra Test App", "DisplayVersion": 5, "Publisher": None,
                                   "InstallDate": None, "InstallLocation": r"%ProgramFiles%\Holdra Test",
                                   "UninstallString": None, "QuietUninstallString": None,
                                   "Inno Setup: App Path": None, "DisplayIcon": None},
                        "source": "HKEY_LOCAL_MACHINE"}]
    users = [e for e in answers["get_installed_softwares"] if e["path"].endswith(r"\HoldraUserApp")]
    assert len(users) == 1 and users[0]["source"] == "HKEY_USERS"
    assert users[0]["user_sid"].startswith("S-1-5-21-")
    assert users[0]["values"]["DisplayName"] == "Holdra User App"
    assert answers["startup Enabled App"] == [True, "\u0002" + "\u0000" * 11]
    assert answers["startup Disabled App"] == [False, "\u0003" + "\u0000" * 11]
    assert answers["startup Odd App"] == [None, "\u0005" + "\u0000" * 11]


def test_stopped_winmgmt_is_not_working(wine, recorded):
    with wine.kept_alive():
        wine.run("wine", "net", "stop", "winmgmt")
        assert "STOPPED" in wine.run("wine", "sc", "query", "winmgmt").stdout.decode(errors="replace")
        run_driver(wine, "record", r"C:\holdra-access\stopped.mock", r"C:\holdra-access\stopped.json")
    with open(wine.drive_c("holdra-access", "stopped.json")) as f:
        answers = json.load(f)
    assert answers["is_working"] is False
    assert answers["raise_when_wmi_is_not_working"] == {"WMIexception": "WMI is not running!"}


def test_system_queries_answer_under_wine(recorded):
    answers, recording = recorded
    # Wine's firmware reads fail as on a legacy-BIOS computer.
    assert answers["firmware"] == [False, False]
    assert isinstance(answers["best_interface loopback"], int)
    assert answers["get_memory_info size"] > 0
    assert 0 < answers["get_memory_info available"] <= answers["get_memory_info size"]
    assert isinstance(answers["get_os_groups"], list)
    assert isinstance(answers["get_users"], dict)
    assert answers["get_computer_info"].keys() >= {"c_data", "mb_data", "se_data", "csp_data"}
    # The default routes of Wine's routing table, each named as the interface list names it, and the
    # address of the lowest metric's interface.
    routes = answers["default_routes"]
    assert isinstance(routes, list)
    names_listed = {row["name"] for row in answers["interface_addresses"]}
    for route in routes:
        assert set(route) == {"interface", "interface_index", "gateway", "metric"}
        assert route["interface"] in names_listed, (route, names_listed)
        assert isinstance(route["metric"], int)
    if routes:
        best = min(routes, key=lambda r: r["metric"])["interface"]
        assert answers["get_default_ip_by_gateway"] in [row["address"] for row in answers["interface_addresses"]
                                                        if row["name"] == best and row["family"] == "ipv4"]
    with open(recording) as f:
        calls = json.load(f)["calls"]
    names = {call["call"] for call in calls}
    for name in ("windows.win32.memory_status", "windows.net.best_interface", "windows.firmware.enable_privileges",
                 "windows.firmware.variable", "windows.net.local_groups", "windows.command.shell",
                 "windows.net.default_routes", "windows.process.names"):
        assert name in names
    assert not [c for c in calls if c["call"] == "windows.file.read" and "/proc/net/route" in c["args"]]


def test_the_hardware_category_under_wine(recorded):
    answers, _ = recorded
    hardware = answers["hardware"]
    assert not (isinstance(hardware, dict) and "WMIexception" in hardware)
    assert hardware["bios"]["uefi"] is False and hardware["bios"]["secure_boot"] is False
    assert hardware["format"] in ("desktop", "notebook")
    assert set(hardware["tpm"]) == {"activated", "enabled", "owned", "version"}
    for key in ("sound_devices", "monitors", "network_adapters", "pnp_entities", "printers", "processors",
                "ram_banks", "storages", "video_adapters"):
        assert isinstance(hardware[key], list), key
    assert hardware["processors"], "Wine's WMI lists the processors"
    for disk in hardware["storages"]:
        assert disk["device_identifier"]["kind"] == "storage"



SERVICE_STATES = {"running", "stopped", "start_pending", "stop_pending", "continue_pending", "pause_pending", "paused"}
START_TYPES = {"automatic", "manual", "disabled", "boot", "system"}


def test_the_service_managers_list_under_wine(recorded):
    answers, _ = recorded
    services = answers["service_list"]
    assert {"winmgmt", "rpcss", "eventlog"} <= {s["name"].lower() for s in services}
    for service in services:
        assert set(service) == {"name", "display_name", "path", "username", "start_type", "pid", "status",
                                "description"}
        assert service["status"] in SERVICE_STATES and service["start_type"] in START_TYPES, service
    [winmgmt] = [s for s in services if s["name"].lower() == "winmgmt"]
    assert winmgmt["status"] == "running" and winmgmt["pid"] > 0
    # The software category merges it with WMI's list: WMI's entries first.
    software_services = answers["software"]["services"]
    assert len(software_services) >= len(answers["Services"])


def test_the_software_category_under_wine(recorded):
    answers, _ = recorded
    software = answers["software"]
    [machine] = [p for p in software["programs"] if p["name"] == "Holdra Test App"]
    assert machine["source"] == "HKEY_LOCAL_MACHINE" and machine["user_sid"] == "SYSTEM"
    assert machine["version"] == ""  # stored as a number
    assert machine["install_path"] == r"%ProgramFiles%\Holdra Test"
    [user] = [p for p in software["programs"] if p["name"] == "Holdra User App"]
    assert user["source"] == "HKEY_USERS" and user["user_sid"].startswith("S-1-5-21-")
    assert software["suites"] == [] and software["updates"] == [] and software["updates_sources"] == {}
    assert isinstance(software["startup_programs"], list)


def test_the_status_category_under_wine(recorded):
    answers, _ = recorded
    status = answers["status"]
    # The uptime comes from the counter added by its English name, as the tick count tells it.
    assert isinstance(answers["pdh uptime"], int) and answers["pdh uptime"] > 0
    # The status category reads the counter first: a second may pass before the second read.
    assert 0 <= answers["pdh uptime"] - status["uptime"] <= 2
    assert abs(answers["tick_count"] // 1000 - answers["pdh uptime"]) < 60
    assert set(answers["code_pages"]) == {"oem", "ansi"}
    # What Wine cannot answer gives the defaults: it has no "query user", no "net statistics"
    # and no Security Center.
    assert answers["get_query_user"] == []
    assert status["logged_users_full_info"]["query user"] == []
    assert answers["net statistics"] is None
    assert status["antivirus"] == []
    assert status["firewall"] in ("enabled", "disabled")
    assert answers["agent events"] == []
    assert status["memory"]["size"] > 0
    # The 32-bit TeamViewer key added with reg add.
    assert status["remote_desktop"]["teamviewer_id"] == 42
    assert status["remote_desktop"]["rdp_status"] in ("enabled", "disabled")
    for connection in status["network_connections"]:
        assert set(connection) == {"protocol", "local_address", "foreign_address", "state", "port", "process_id",
                                   "executable"}
    # One process snapshot names this program among the running processes.
    assert answers["process_names"] == ["windows_access_driver.exe"]
