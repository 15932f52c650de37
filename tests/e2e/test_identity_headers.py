"""The computer's identity headers (Manufacturer, Model, Serial, Serials-Dict) on the agent's
requests, as the reference server reads them.

The values come from the firmware's DMI table, which the agent reads with dmidecode: the one on
the search path, else its own copy, bin/dmidecode_32 beside the executable. Test machines are
often virtual machines without a DMI table (or without dmidecode), where every value is empty and
the headers are rightly left out. So most tests give the installation a dmidecode_32 of its own:
a script that prints what dmidecode printed on a recorded machine (tests/data/linux/hw_*), and
notes each run. When this machine has a dmidecode on the search path, which the agent would ask
first, a link to the same script is put before it on the agent's search path.
"""

import json
import os
import shlex
import shutil
import signal
import subprocess

import pytest

from agent_home import agent_environment, logged, run_agent, running_service, scratch_install, trust_test_maker_key, wait_for

DATA = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "data", "linux")

NO_SERIALS = {"product": None, "chassis": None, "motherboard": None}

MACHINES = [  # recorded machine, the identity its firmware gives (absent header: no key)
    ("hw_desktop_physical", {"manufacturer": "Dell Inc.", "model": "OptiPlex 7060", "serial": "4KX2DN2",
                             "serials_dict": {"product": "4KX2DN2", "chassis": "4KX2DN2",
                                              "motherboard": "/4KX2DN2/CNFCW0089B0123/"}}),
    ("hw_vm_vmware", {"manufacturer": "VMware, Inc.", "model": "VMware Virtual Platform",
                      "serial": "VMware-56 4d 2a 3b 9c 1e 7f 40-8a 55 0b 1d 3e 6f 22 91",
                      "serials_dict": {"product": "VMware-56 4d 2a 3b 9c 1e 7f 40-8a 55 0b 1d 3e 6f 22 91",
                                       "chassis": "None", "motherboard": "None"}}),
    # dmidecode without rights to the firmware table: no values, a serial map of nulls.
    ("hw_dmidecode_denied", {"serials_dict": NO_SERIALS}),
]


def install_recorded_dmidecode(home, machine):
    """bin/dmidecode_32 of the installation answers as dmidecode did on `machine`; returns the
    file that gets one line per run."""
    with open(os.path.join(DATA, machine, "calls.json")) as f:
        [result] = [c["result"] for c in json.load(f)["calls"]
                    if c["call"] == "linux.command.run" and c["args"] == [["dmidecode"]]]
    folder = os.path.join(home, "bin")
    os.makedirs(folder, exist_ok=True)
    tool = os.path.join(folder, "dmidecode_32")
    for stream in ("stdout", "stderr"):
        with open(tool + "." + stream, "w") as f:
            f.write(result[stream])
    runs = tool + ".runs"
    with open(tool, "w") as f:
        f.write("#!/bin/sh\necho run >> {runs}\ncat {out}\ncat {err} >&2\nexit {code}\n".format(
            runs=shlex.quote(runs), out=shlex.quote(tool + ".stdout"), err=shlex.quote(tool + ".stderr"),
            code=int(result["exit_code"])))
    os.chmod(tool, 0o755)
    return runs


def agent_env(home):
    """The agent's environment: no proxy settings, and the installation's own dmidecode first
    when the search path holds another one."""
    env = agent_environment()
    tool = os.path.join(home, "bin", "dmidecode_32")
    if os.path.exists(tool) and shutil.which("dmidecode", path=env.get("PATH")):
        first = os.path.join(home, "first-on-path")
        os.makedirs(first, exist_ok=True)
        os.symlink(tool, os.path.join(first, "dmidecode"))
        env["PATH"] = first + os.pathsep + env.get("PATH", "")
    return env


def run_count(runs_file):
    if not os.path.exists(runs_file):
        return 0
    with open(runs_file) as f:
        return len(f.read().splitlines())


def identified_requests(server):
    """The requests made through the agent's API client (HEAD requests go bare)."""
    return [r for r in server.control.requests() if r["path"].startswith("/api/") and r["method"] != "HEAD"]


def identity_of(record):
    identity = dict(record["identity"])
    assert identity.pop("errors") == [], record["identity"]
    return identity


@pytest.fixture
def home(tmp_path, build_dir, ref_server):
    home = scratch_install(str(tmp_path / "agent_home"), build_dir, ref_server.url)
    trust_test_maker_key(home, ref_server)
    return home


@pytest.mark.parametrize("machine, expected", MACHINES, ids=[m for m, _ in MACHINES])
def test_report_carries_the_firmware_identity(ref_server, home, machine, expected):
    runs = install_recorded_dmidecode(home, machine)
    result = subprocess.run([os.path.join(home, "agent"), "-s"], capture_output=True, text=True, timeout=120,
                            env=agent_env(home))
    assert result.returncode == 0, result.stderr
    requests = identified_requests(ref_server)
    assert [r["path"] for r in requests if r["path"] == "/api/inventory/"] == ["/api/inventory/"]
    for record in requests:
        assert identity_of(record) == expected, record["path"]
        assert record["response"]["status"] < 400
    # One read for the headers, one for the inventory's hardware category.
    assert run_count(runs) == 2


def test_service_reads_the_firmware_once_for_all_its_requests(ref_server, home):
    machine, expected = MACHINES[0]
    runs = install_recorded_dmidecode(home, machine)
    with running_service(home, env=agent_env(home)) as process:
        wait_for(lambda: logged(home, "query-inventory-thread", "Inventory: report done at"), 120,
                 "the first report")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0
    requests = identified_requests(ref_server)
    uploads = [r for r in requests if r["path"] == "/api/inventory/"]
    assert len(uploads) == 1
    assert len(requests) > 2, [r["path"] for r in requests]
    for record in requests:
        assert identity_of(record) == expected, record["path"]
    # Every request builds its headers; the firmware is read once for them, and once by the
    # inventory pass.
    assert run_count(runs) == 1 + len(uploads)


def firmware_string(keyword):
    """What this machine's dmidecode gives for a string keyword; None when it gives nothing."""
    try:
        result = subprocess.run(["dmidecode", "-s", keyword], capture_output=True, text=True, timeout=60)
    except FileNotFoundError:
        return None
    lines = [line.strip() for line in result.stdout.splitlines() if not line.startswith("#")]
    return lines[0] if result.returncode == 0 and lines else None


def test_this_machines_firmware(ref_server, home):
    """Without a dmidecode of its own the agent reports what this machine's firmware tells, asked
    here through dmidecode's own string keywords (on a machine without a DMI table or without
    dmidecode: nothing, and the three text headers are left out)."""
    result = run_agent(home, "-s")
    assert result.returncode == 0, result.stderr
    expected = {"manufacturer": firmware_string("system-manufacturer"),
                "model": firmware_string("system-product-name"),
                "serial": firmware_string("system-serial-number"),
                "serials_dict": {"product": firmware_string("system-serial-number"),
                                 "chassis": firmware_string("chassis-serial-number"),
                                 "motherboard": firmware_string("baseboard-serial-number")}}
    expected = {k: v for k, v in expected.items() if v}
    [upload] = [r for r in identified_requests(ref_server) if r["path"] == "/api/inventory/"]
    assert identity_of(upload) == expected
