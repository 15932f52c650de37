"""The agent doctor on this machine: --doctor's console report and -zl's troubleshooting record,
each check agreeing with a throwaway installation. The service and crontab tools the Linux checks
run are stubs put first on PATH (test fixtures), so that the test decides what they say."""

import json
import os
import re
import stat
import zipfile

import pytest

from agent_home import agent_environment, run_agent, scratch_install
from conftest import SECRET_KEY

UUID = "7a1c9e0b-2d3f-4e5a-8b6c-9d0e1f2a3b4c"
RECOVERY = "/opt/tavrin/ostrel-agent/agent-recovery"
BOTH_RECOVERY_ENTRIES = "@reboot python %s\n*/30 * * * * python %s\n" % (RECOVERY, RECOVERY)


def stub(folder, name, stdout="", exit_code=0, stderr=""):
    path = os.path.join(folder, name)
    with open(path, "w") as f:
        f.write("#!/bin/sh\nprintf '%%s' '%s'\nprintf '%%s' '%s' >&2\nexit %d\n" % (stdout, stderr, exit_code))
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR)


@pytest.fixture
def tools(tmp_path):
    """A folder of stub tools, put first on PATH: a running service and both recovery entries
    unless a test says otherwise."""
    folder = str(tmp_path / "tools")
    os.makedirs(folder)
    stub(folder, "service", "tavrin-ostrel-agent is running")
    stub(folder, "crontab", BOTH_RECOVERY_ENTRIES)
    return folder


def doctor(home, tools, *args, **kwargs):
    env = agent_environment()
    env["PATH"] = tools + os.pathsep + env.get("PATH", "")
    import subprocess
    return subprocess.run([os.path.join(home, "agent"), *args], capture_output=True, text=True, timeout=120,
                          env=env, cwd=home, **kwargs)


def installed(tmp_path, build_dir, server, keys=True, **config):
    home = scratch_install(str(tmp_path / "home"), build_dir, server_url=server.url, invid=UUID,
                           inventory_conf={}, config=config)
    if keys:
        assert run_agent(home, "--secret-key", SECRET_KEY).returncode == 0
        pem = server.control.keys()["server_public_key"]
        assert run_agent(home, "--server-public-key", pem.replace("\n", "\\n")).returncode == 0
    return home


def verdicts(stdout):
    """{check title: (its finding lines, "Passed" or "Failed")} of the console report."""
    found = {}
    for block in stdout.split("\nRunning Validation: ")[1:]:
        lines = block.split("\n")
        end = next(i for i, line in enumerate(lines) if line in ("Passed", "Failed"))
        found[lines[0]] = (lines[1:end], lines[end])
    return found


def test_a_working_installation_passes_and_prints_only_the_doctors_lines(tmp_path, build_dir, ref_server, tools):
    ref_server.control.add_agent(uuid=UUID)
    home = installed(tmp_path, build_dir, ref_server)
    result = doctor(home, tools, "--doctor")
    assert result.returncode == 0, result.stderr
    checks = verdicts(result.stdout)
    assert list(checks) == ["Service", "Config Files", "Available Disk Space", "Instance Connection", "Dmi",
                            "Agent Recovery", "Agent"]
    assert checks["Service"] == ([], "Passed")
    assert checks["Config Files"] == (["\tConfig file: Success", "\tSecret key file: Success",
                                       "\tPublic key file: Success"], "Passed")
    assert checks["Instance Connection"] == (["\tInfo: %s success" % ref_server.url], "Passed")
    assert checks["Agent Recovery"] == (["\tAgent recovery (startup): Configured",
                                         "\tAgent recovery (periodic task): Configured"], "Passed")
    assert checks["Agent"] == (["\tAgent: Found"], "Passed")
    dmi_lines, dmi_verdict = checks["Dmi"]
    assert dmi_lines in (["\tDMI status: enabled"], ["\tDMI status: disabled"])
    assert (dmi_verdict == "Passed") == (dmi_lines == ["\tDMI status: enabled"])
    space_lines, space_verdict = checks["Available Disk Space"]
    assert (space_lines, space_verdict) in ((["\tAvailable disk space: Success"], "Passed"),
                                           (["\tWarning: Less than 100mb free"], "Failed"))
    summary = result.stdout.rsplit("\n\n", 1)[1].splitlines()
    assert summary[0] == "Last report: Not yet reported"
    assert summary[1] == "Next report: Not specified"
    assert summary[2].startswith("Operating System: ") and len(summary[2]) > len("Operating System: ")
    assert summary[3] == "Agent ID: " + UUID
    # Nothing but the doctor's own lines: no log record reaches standard output.
    assert not re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d", result.stdout, re.M)


@pytest.mark.parametrize("fault, title, lines", [
    ("missing key file", "Config Files",
     ["\tConfig file: Success", "\tWarning: Missing secret_key file", "\tPublic key file: Success"]),
    ("stopped service", "Service", ["\tWarning: Service not configured"]),
    ("no periodic entry", "Agent Recovery",
     ["\tAgent recovery (startup): Configured", "\tAgent recovery (periodic task): Not configured"]),
    ("server forgot the agent", "Agent", ["\tAgent: Not Found"]),
])
def test_each_fault_is_found(tmp_path, build_dir, ref_server, tools, fault, title, lines):
    ref_server.control.add_agent(uuid=UUID)
    home = installed(tmp_path, build_dir, ref_server)
    if fault == "missing key file":
        os.remove(os.path.join(home, "etc", "secret_key"))
    elif fault == "stopped service":
        stub(tools, "service", "tavrin-ostrel-agent is not running", exit_code=3)
    elif fault == "no periodic entry":
        stub(tools, "crontab", "@reboot python %s\n" % RECOVERY)
    elif fault == "server forgot the agent":
        ref_server.control.config(agent_status="not found")
    checks = verdicts(doctor(home, tools, "--doctor").stdout)
    assert checks[title] == (lines, "Failed")
    assert all(verdict == "Passed" for name, (_, verdict) in checks.items()
               if name not in (title, "Dmi", "Available Disk Space"))


def test_a_bad_configuration_leaves_no_server_to_check(tmp_path, build_dir, ref_server, tools):
    home = installed(tmp_path, build_dir, ref_server)
    with open(os.path.join(home, "etc", "config"), "w") as f:
        f.write('{"server_proto": "http", "server_url": ')
    result = doctor(home, tools, "--doctor")
    assert result.returncode == 0, result.stderr
    checks = verdicts(result.stdout)
    assert checks["Instance Connection"] == ([], "Failed")
    assert "Agent" not in checks
    assert not ref_server.control.requests(path="/api/validate-server/")
    assert result.stdout.rstrip().endswith("Agent ID: None")


def test_an_alternative_url_that_answers_when_the_main_one_does_not(tmp_path, build_dir, ref_server, tools):
    home = installed(tmp_path, build_dir, ref_server)
    with open(os.path.join(home, "etc", "config")) as f:
        config = json.load(f)
    config["server_port"] = "9"
    with open(os.path.join(home, "etc", "config"), "w") as f:
        json.dump(config, f)
    with open(os.path.join(home, "etc", "inventory.conf")) as f:
        settings = json.load(f)
    settings["alternative_urls"] = [ref_server.url]
    with open(os.path.join(home, "etc", "inventory.conf"), "w") as f:
        json.dump(settings, f)
    checks = verdicts(doctor(home, tools, "--doctor").stdout)
    assert checks["Instance Connection"] == (["\tWarning: http://127.0.0.1:9 fail",
                                              "\tInfo: %s success" % ref_server.url], "Passed")
    result = doctor(home, tools, "-zl")
    assert result.returncode == 0, result.stderr
    with open(os.path.join(home, "var", "troubleshooting.json")) as f:
        record = json.load(f)
    assert record["url"] == ref_server.url
    assert record["is_main_url"] is None


def test_zip_log_writes_the_record_and_puts_it_in_the_archive(tmp_path, build_dir, ref_server, tools):
    ref_server.control.add_agent(uuid=UUID)
    home = installed(tmp_path, build_dir, ref_server)
    stub(tools, "service", exit_code=3)
    # The usual umask, which leaves new files readable by everyone.
    result = doctor(home, tools, "-zl", umask=0o022)
    assert result.returncode == 0, result.stderr
    archive = re.fullmatch(r"Zip file saved in (.+logs_[\d_-]+\.zip)\n", result.stdout).group(1)
    # The configuration, the inventory and the logs, in the installation folder: owner-only.
    assert os.path.dirname(archive) == home
    assert stat.S_IMODE(os.lstat(archive).st_mode) == 0o600
    with open(os.path.join(home, "var", "troubleshooting.json")) as f:
        text = f.read()
    record = json.loads(text)
    assert list(record) == ["service", "config_files", "free_space", "url", "is_main_url", "recovery_tasks",
                            "agent_id", "last_report", "next_report", "operating_system", "dmi_enabled"]
    assert record["service"] is False
    assert record["config_files"] == {"config": True, "secret_key": True, "public_key": True}
    assert record["url"] == ref_server.url and record["is_main_url"] is True
    assert record["recovery_tasks"] == {"startup": True, "periodic": True}
    assert record["agent_id"] == UUID
    assert record["last_report"] is None and record["next_report"] is None
    assert isinstance(record["operating_system"], str) and record["operating_system"]
    assert isinstance(record["free_space"], bool) and isinstance(record["dmi_enabled"], bool)
    with zipfile.ZipFile(archive) as z:
        assert json.loads(z.read("var/troubleshooting.json")) == record
        assert not any("secret_key" in name or "public_key" in name for name in z.namelist())
    # The record is written silently: the agent check is not part of it.
    assert not ref_server.control.requests(path="/api/agent/%s/status/" % UUID)
