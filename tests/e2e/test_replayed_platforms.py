"""Complete macOS and Windows documents built here from recordings and uploaded with `agent -s`.

HOLDRA_TEST_REPLAY_INVENTORY=<platform>:<recording> (read by the Linux start-up
path only) makes -s and -j build the document with that platform's inventory
over the recording, never over this computer."""

import json
import os
import shutil
import subprocess

import pytest

from agent_home import agent_environment, scratch_install, trust_test_maker_key

REPO = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RECORDING = os.path.join(REPO, "tests", "data", "darwin", "mac_apple_silicon", "calls.json")
EXPECTED = os.path.join(REPO, "tests", "data", "darwin", "mac_apple_silicon", "expected.json")
WINDOWS = os.path.join(REPO, "tests", "data", "windows")
# What belongs to this installation and this run, not to the recording.
INSTALL_DEPENDENT_STATUS = ("public_ip", "timezone", "utc_offset", "default_ip", "uptime")
METERING_KEYS = ("data_status", "metering", "resource_metering", "updates", "updates_sources")


def run_replayed(home, value, *args, cwd=None):
    env = agent_environment()
    env["HOLDRA_TEST_REPLAY_INVENTORY"] = value
    return subprocess.run([os.path.join(home, "agent"), *args], capture_output=True, text=True, timeout=120,
                          env=env, cwd=cwd)


def test_a_replayed_mac_document_is_uploaded(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    result = run_replayed(home, "darwin:" + RECORDING, "-s")
    assert result.returncode == 0, result.stderr
    [upload] = ref_server.control.requests(path="/api/inventory/")
    document = upload["inventory"]["document"]
    assert list(document) == ["created_at", "platform", "agent_info", "hardware", "status", "software",
                              "operating_system"]
    assert document["platform"] == "darwin"
    with open(EXPECTED) as f:
        expected = json.load(f)
    # Everything but what belongs to this installation and this run.
    assert document["hardware"] == expected["hardware"]
    assert document["operating_system"] == expected["operating_system"]
    assert document["software"]["programs"][:-1] == expected["software"]["programs"][:-1]
    assert document["software"]["programs"][-1]["name"] == "Tavrin Ostrel Agent"
    assert {k: v for k, v in document["status"].items() if k not in ("public_ip", "timezone", "utc_offset")} == \
        {k: v for k, v in expected["status"].items() if k not in ("public_ip", "timezone", "utc_offset")}
    state = ref_server.control.state()
    assert len(state["agents"]) == 1


def test_a_bad_value_is_refused_and_nothing_is_sent(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    for value in ["darwin", "plan9:" + RECORDING, "linux:" + RECORDING, "windows:" + RECORDING,
                  "windows:" + str(tmp_path / "no_such_recording")]:
        result = run_replayed(home, value, "-s")
        assert result.returncode != 0, value
    assert ref_server.control.requests(path="/api/inventory/") == []


def read_fixture(*parts):
    with open(os.path.join(WINDOWS, *parts)) as f:
        return json.load(f)


def leave_metering_files(home):
    """What the background producers of the recorded computer left in var/."""
    shutil.copytree(os.path.join(WINDOWS, "metering_files", "var"), os.path.join(home, "var"), dirs_exist_ok=True)


@pytest.mark.parametrize("machine", ["hw_laptop", "hw_server_vm"])
def test_a_replayed_windows_document_is_uploaded_encrypted(ref_server, tmp_path, build_dir, machine):
    ref_server.control.config(inventory_data={"encrypt_inventory": True})
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    recording = "windows:" + os.path.join(WINDOWS, machine, "calls.json")
    leave_metering_files(home)  # read before a wait for them would begin
    result = run_replayed(home, recording, "-s")  # learns the identifier, the keys and the flag
    assert result.returncode == 0, result.stderr
    leave_metering_files(home)  # the first report took what the producers had left
    result = run_replayed(home, recording, "-s")
    assert result.returncode == 0, result.stderr
    upload = ref_server.control.requests(path="/api/inventory/")[-1]
    assert upload["form"]["encrypted"] == "true"
    assert "error_code" not in upload["form"]
    assert upload["inventory"]["errors"] == {}
    document = upload["inventory"]["document"]
    assert list(document) == ["created_at", "platform", "agent_info", "hardware", "status", "software",
                              "operating_system"]
    assert document["platform"] == "windows"
    assert document["hardware"] == read_fixture(machine, "expected.json")
    expected_status = read_fixture(machine, "expected_status.json")
    assert {k: v for k, v in document["status"].items() if k not in INSTALL_DEPENDENT_STATUS} == \
        {k: v for k, v in expected_status.items() if k not in INSTALL_DEPENDENT_STATUS}
    software = document["software"]
    expected_software = read_fixture(machine, "expected_software.json")
    assert {k: v for k, v in software.items() if k not in METERING_KEYS} == \
        {k: v for k, v in expected_software.items() if k not in METERING_KEYS}
    assert {k: software[k] for k in METERING_KEYS} == read_fixture("metering_files", "expected.json")
    assert document["operating_system"] == read_fixture(machine, "expected_os.json")
    assert upload["form"]["hostname"] == document["operating_system"]["hostname"]


def test_wmi_down_uploads_error_code_2_with_a_logs_archive(ref_server, tmp_path, build_dir):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    result = run_replayed(home, "windows:" + os.path.join(WINDOWS, "wmi_down", "calls.json"), "-s")
    assert result.returncode == 0, result.stderr
    [upload] = ref_server.control.requests(path="/api/inventory/")
    assert upload["form"]["error_code"] == "2"
    assert upload["form"]["error_msg"] == "WMI is not working."
    assert "content" not in upload["files"]
    assert upload["files"]["logfile"]["size"] > 0
    assert any(name.endswith(".log") or "log" in name for name in upload["logfile"]["members"])
    assert [name for name in os.listdir(os.path.join(home, "var")) if name.startswith("inventory_")] == []
