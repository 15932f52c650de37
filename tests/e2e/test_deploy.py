"""Software deployment end to end: signed action lists and encrypted packages from the
reference server, run by the agent's scheduler. The schedules are driven by
tests/e2e/drivers/deploy_driver.cpp on a clock the test moves; --run-deployment-on-demand
runs the real agent."""

import email.utils
import fcntl
import json
import os
import signal
import subprocess
import time

import pytest

from agent_home import (agent_environment, log_text, run_agent, running_service, scratch_install,
                        trust_test_maker_key, wait_for)
from conftest import SECRET_KEY

UUID = "0b5e7d0c-3f0e-4a59-9f5c-2f2d6a1e7c11"
ACTIONS_PATH = "/api/software-deployment/agent-actions/"

READY, EXTERNAL_FAIL, RUNNING, SUCCESS, FAIL, SERVER_TIMEOUT = 1, 2, 3, 4, 5, 6


def runner(body, header=""):
    """A main module whose ServerActionRunner.run() has this body (indented by the caller)."""
    return header + (
        "class ServerActionRunner:\n"
        "    def __init__(self, deployment_api):\n"
        "        self.api = deployment_api\n"
        "    def run(self):\n") + "".join("        " + line + "\n" for line in body.splitlines())


def marker_script(path, result="return 0, 'done', '', 0"):
    """Writes `path` (the proof that it ran), then gives `result`."""
    return runner("open(%r, 'w').write('ran')\n%s" % (path, result))


@pytest.fixture
def home(tmp_path, build_dir, ref_server):
    """An installation that holds the shared secret and the server key, with deployment on
    (unsafe_deployment: the reference server is plain HTTP)."""
    home = scratch_install(str(tmp_path / "home"), build_dir, server_url=ref_server.url, invid=UUID,
                           inventory_conf={"software_deployment_enabled": True},
                           config={"unsafe_deployment": True})
    assert run_agent(home, "--secret-key", SECRET_KEY).returncode == 0
    pem = ref_server.control.keys()["server_public_key"]
    assert run_agent(home, "--server-public-key", pem.replace("\n", "\\n")).returncode == 0
    return home


def drive(build_dir, home, *steps, timeout=180):
    driver = os.path.join(build_dir, "tests", "deploy_driver")
    result = subprocess.run([driver, home, *steps], capture_output=True, text=True, timeout=timeout,
                            env=agent_environment())
    assert result.returncode == 0, result.stderr[-4000:]
    return [json.loads(line) for line in result.stdout.splitlines() if line.startswith("{")], result.stderr


def add_action(server, action_id, script, order=1, package=1, behavior=0, **extra):
    record = {"id": action_id, "order": order, "behavior": behavior, "package_execution": {"id": package},
              "device_plan_execution": 1, "action_name": "action %d" % action_id}
    record.update(extra.pop("record", {}))
    return server.control.add_action(record=record, agent_uuid=UUID, script=script, **extra)


def reports(server, action_id):
    """The bodies of every PATCH the server recorded for this action, in order."""
    return [r["json"] for r in server.control.requests(path=ACTIONS_PATH + "%d/" % action_id, method="PATCH")]


def statuses(server, action_id):
    return [r["agent_status"] for r in reports(server, action_id)]


def list_queries(server):
    return len(server.control.requests(path=ACTIONS_PATH, method="GET"))


def test_a_package_of_two_actions_runs_in_order_the_second_with_an_encrypted_helper(home, build_dir,
                                                                                       ref_server, tmp_path):
    add_action(ref_server, 1, marker_script(str(tmp_path / "one")), order=1)
    add_action(ref_server, 2, runner("return 0, helper.greeting(), '', 0", header="import helper\n"), order=2,
               modules={"helper.py": "def greeting():\n    return 'hello from the helper'\n"})

    lines, _ = drive(build_dir, home, "pass")

    assert lines[0]["queries"] == 1
    assert statuses(ref_server, 1) == [READY, RUNNING, SUCCESS]
    assert statuses(ref_server, 2) == [READY, RUNNING, SUCCESS]
    assert reports(ref_server, 2)[-1]["stdout"] == "hello from the helper"
    done = reports(ref_server, 1)[-1]
    assert done["return_code"] == 0 and done["start_date"] and done["finish_date"]
    # Both prepared first, then run one after the other.
    patches = [(r["path"], r["json"]["agent_status"]) for r in ref_server.control.requests(method="PATCH")]
    assert patches.index((ACTIONS_PATH + "1/", SUCCESS)) < patches.index((ACTIONS_PATH + "2/", RUNNING))
    saved = json.load(open(os.path.join(home, "var", "action_1_1_2.json")))
    assert saved["status"] == SUCCESS and saved["server_updated"] is True
    assert json.load(open(os.path.join(home, "var", "deploy_scheduler.json")))["last_run"]


@pytest.mark.parametrize("script, extra, status, code, message", [
    (runner("return 3010, '', '', 0"), {"record": {"success_codes": [0, 3010]}}, SUCCESS, None, None),
    (runner("return 1, 'out', 'err', 0"), {}, FAIL, None, None),
    (runner("raise RuntimeError('the script broke')"), {}, EXTERNAL_FAIL, 4,
     "Agent failed when running the action"),
    (runner("import sys\nsys.exit(2)"), {}, EXTERNAL_FAIL, 4, "Agent failed when running the action"),
    (runner("return None, '', '', -2"), {}, EXTERNAL_FAIL, 1, "Aborted: timeout exceeded at "),
], ids=["success code 3010", "return code 1", "raises", "sys.exit", "own time limit"])
def test_outcomes_of_a_script(home, build_dir, ref_server, script, extra, status, code, message):
    add_action(ref_server, 1, script, **extra)
    drive(build_dir, home, "pass")
    last = reports(ref_server, 1)[-1]
    assert last["agent_status"] == status
    assert last.get("external_fail_code") == code
    if message:
        assert last["message"].startswith(message)
    if code == 4:
        assert "Error while running ServerActionRunner. Traceback:" in last["stderr"]


def test_the_agent_side_time_limit_fails_a_script_with_code_1(home, build_dir, ref_server):
    add_action(ref_server, 1, runner("while True:\n    pass"))
    drive(build_dir, home, "limit:1500", "pass")
    last = reports(ref_server, 1)[-1]
    assert (last["agent_status"], last["external_fail_code"]) == (EXTERNAL_FAIL, 1)
    assert last["message"].startswith("Aborted: timeout exceeded at ")


@pytest.mark.parametrize("behavior, second_runs", [(0, False), (1, True)])
def test_the_behaviour_on_error_decides_whether_the_next_action_runs(home, build_dir, ref_server, tmp_path,
                                                                      behavior, second_runs):
    add_action(ref_server, 1, runner("return 1, '', '', 0"), order=1, behavior=behavior)
    add_action(ref_server, 2, marker_script(str(tmp_path / "second")), order=2)
    drive(build_dir, home, "pass")
    assert statuses(ref_server, 1)[-1] == FAIL
    assert os.path.exists(tmp_path / "second") == second_runs
    assert statuses(ref_server, 2) == ([READY, RUNNING, SUCCESS] if second_runs else [READY])


@pytest.mark.parametrize("extra", [
    {"raw_entries": [{"name": "../escaped.py", "content": "x"}]},
    {"raw_entries": [{"name": "/tmp/holdra-escaped.py", "content": "x"}]},
    {"raw_entries": [{"name": "helper.py", "content": "/etc/passwd", "link": True}]},
], ids=["climbs out", "absolute", "link"])
def test_an_archive_with_an_unsafe_entry_is_refused_whole(home, build_dir, ref_server, tmp_path, extra):
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")), **extra)
    drive(build_dir, home, "pass")
    last = reports(ref_server, 1)[-1]
    assert (last["agent_status"], last["external_fail_code"]) == (EXTERNAL_FAIL, 2)
    assert last["message"].startswith("Aborted: ")
    assert not os.path.exists(tmp_path / "ran")
    assert not os.path.exists(os.path.join(home, "escaped.py"))
    assert not os.path.exists(os.path.join(home, "deployment_temp", "main.py"))


def test_a_tampered_package_is_refused(home, build_dir, ref_server, tmp_path):
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")), order=1, tamper=True)
    add_action(ref_server, 2, marker_script(str(tmp_path / "second")), order=2)
    drive(build_dir, home, "pass")
    first = reports(ref_server, 1)[-1]
    assert (first["agent_status"], first["external_fail_code"]) == (EXTERNAL_FAIL, 2)
    assert first["message"] == "Aborted: hash received is inconsistent"
    second = reports(ref_server, 2)[-1]
    assert (second["agent_status"], second["external_fail_code"]) == (EXTERNAL_FAIL, 2)
    assert second["message"] == "Error while downloading action 1_1_1, so all other actions failed"
    assert not os.path.exists(tmp_path / "ran") and not os.path.exists(tmp_path / "second")


@pytest.mark.parametrize("jwt, logged", [
    ({"sign_with": "maker"}, "Couldn't verify signature from token"),
    ({"exp_seconds": -60}, "Token has expired."),
], ids=["signed by another key", "expired"])
def test_a_list_that_fails_its_check_runs_nothing(home, build_dir, ref_server, tmp_path, jwt, logged):
    ref_server.control.config(jwt=jwt)
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")))
    lines, _ = drive(build_dir, home, "pass")
    assert lines[0]["last_run"]  # the pass completes
    assert reports(ref_server, 1) == []
    assert not os.path.exists(tmp_path / "ran")
    assert logged in log_text(home, "software-deployment")


def test_409_ends_the_action_and_its_package(home, build_dir, ref_server, tmp_path):
    add_action(ref_server, 1, marker_script(str(tmp_path / "one")), order=1)
    add_action(ref_server, 2, marker_script(str(tmp_path / "two")), order=2)
    ref_server.control.script("PATCH", ACTIONS_PATH + "1/", [{"status": 409, "body": {"detail": "closed"}}],
                              repeat=True)
    drive(build_dir, home, "pass")
    assert not os.path.exists(tmp_path / "one") and not os.path.exists(tmp_path / "two")
    assert statuses(ref_server, 2) == [READY]  # set locally, not reported
    saved = json.load(open(os.path.join(home, "var", "action_1_1_2.json")))
    assert saved["status"] == SERVER_TIMEOUT
    assert not os.path.exists(os.path.join(home, "deployment_temp", "action_1_1_2.zip"))


def test_409_while_running_keeps_the_action_running_to_its_end(home, build_dir, ref_server, tmp_path):
    add_action(ref_server, 1, marker_script(str(tmp_path / "one")))
    ref_server.control.script("PATCH", ACTIONS_PATH + "1/",
                              [{"status": 200, "body": {}}, {"status": 409, "body": {"detail": "closed"}}],
                              repeat=True)
    drive(build_dir, home, "pass")
    assert os.path.exists(tmp_path / "one")
    saved = json.load(open(os.path.join(home, "var", "action_1_1_1.json")))
    assert saved["status"] == SERVER_TIMEOUT


@pytest.mark.parametrize("retry_after, expected", [
    ("30", 600), ("1200", 1200), ("http-date+1200", 1200), ("http-date-60", 600),
])
def test_429_backs_off(home, build_dir, ref_server, retry_after, expected):
    if retry_after.startswith("http-date"):
        retry_after = email.utils.formatdate(time.time() + int(retry_after[len("http-date"):]), usegmt=True)
    ref_server.control.script("GET", ACTIONS_PATH, [{"status": 429, "headers": {"Retry-After": retry_after},
                                                     "body": {"detail": "slow down"}}])
    lines, _ = drive(build_dir, home, "pass", "advance:%d" % (expected - 5), "pass", "advance:10", "pass")
    assert expected - 10 <= lines[0]["time_to_retry"] <= expected
    assert list_queries(ref_server) == 2  # none before the delay; the one after it is answered normally
    assert lines[2]["time_to_retry"] is None


def test_404_switches_deployment_off(home, build_dir, ref_server):
    ref_server.control.script("GET", ACTIONS_PATH, [{"status": 404, "body": {"detail": "Not found."}}])
    lines, _ = drive(build_dir, home, "pass")
    assert lines[0]["deployment_enabled"] is False
    assert json.load(open(os.path.join(home, "etc", "inventory.conf")))["software_deployment_enabled"] is False


def test_the_schedule_waits_the_query_interval(home, build_dir, ref_server):
    lines, _ = drive(build_dir, home, "pass", "advance:3599", "pass", "advance:2", "pass")
    # First pass at once (no saved run), then the interval (3600 s by default).
    assert list_queries(ref_server) == 2


def test_more_packages_asks_at_most_five_times_a_pass(home, build_dir, ref_server):
    ref_server.control.config(more_packages=True)
    add_action(ref_server, 1, runner("return 0, '', '', 0"))
    # Reports that never land leave the action in every list the server sends.
    ref_server.control.script("PATCH", ACTIONS_PATH + "*", [{"status": 500, "body": {}}], repeat=True)
    drive(build_dir, home, "pass")
    assert list_queries(ref_server) == 5


def test_eight_failed_notifications_give_up(home, build_dir, ref_server):
    add_action(ref_server, 1, runner("return 0, '', '', 0"))
    ref_server.control.script("PATCH", ACTIONS_PATH + "1/", [{"status": 500, "body": {}}], repeat=True)
    drive(build_dir, home, "pass")
    # The server lists nothing more; the saved action is reported again at each pass.
    ref_server.control.config(jwt={"claims": {"results": []}})
    drive(build_dir, home, "advance:31", "pass", *(["advance:3601", "pass"] * 6))
    saved = json.load(open(os.path.join(home, "var", "action_1_1_1.json")))
    assert saved["server_updated"] is True and saved["notification_attempts"] == 8
    sent = len(reports(ref_server, 1))
    # Given up: later passes send nothing more for it.
    drive(build_dir, home, "advance:31", "pass", "advance:3601", "pass")
    assert len(reports(ref_server, 1)) == sent


def test_an_action_left_running_by_a_restart_fails_with_code_3(home, build_dir, ref_server, tmp_path):
    started = tmp_path / "started"
    add_action(ref_server, 1, runner("open(%r, 'w').write('x')\nimport time\ntime.sleep(120)" % str(started)))
    driver = subprocess.Popen([os.path.join(build_dir, "tests", "deploy_driver"), home, "pass"],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=agent_environment())
    try:
        wait_for(lambda: started.exists(), 120, "the script to start")
    finally:
        driver.send_signal(signal.SIGKILL)
        driver.wait()
    assert statuses(ref_server, 1) == [READY, RUNNING]
    drive(build_dir, home, "pass")
    last = reports(ref_server, 1)[-1]
    assert (last["agent_status"], last["external_fail_code"]) == (EXTERNAL_FAIL, 3)
    assert last["message"].startswith("Aborted: communication with computer lost after ")


def test_a_ready_action_saved_on_disk_runs_first(home, build_dir, ref_server, tmp_path):
    # The first action reports its success itself, then the process dies: the second stays READY on disk.
    add_action(ref_server, 1, runner("self.api.notify(4)\nimport os\nos.kill(os.getpid(), 9)"), order=1)
    add_action(ref_server, 2, marker_script(str(tmp_path / "second")), order=2)
    driver = subprocess.run([os.path.join(build_dir, "tests", "deploy_driver"), home, "pass"],
                            capture_output=True, env=agent_environment(), timeout=120)
    assert driver.returncode == -9
    assert statuses(ref_server, 2) == [READY]
    queries = list_queries(ref_server)

    drive(build_dir, home, "pass")

    assert os.path.exists(tmp_path / "second")
    assert statuses(ref_server, 2) == [READY, READY, RUNNING, SUCCESS]
    assert list_queries(ref_server) == queries  # no query in that pass
    assert "Running old actions before asking for new ones" in log_text(home, "software-deployment")


def test_two_actions_with_helpers_of_the_same_name_each_get_their_own(home, build_dir, ref_server):
    for action_id in (1, 2):
        add_action(ref_server, action_id, runner("return 0, common.TAG, '', 0", header="import common\n"),
                   order=action_id, modules={"common.py": "TAG = 'helper of action %d'\n" % action_id})
    drive(build_dir, home, "pass")
    assert reports(ref_server, 1)[-1]["stdout"] == "helper of action 1"
    assert reports(ref_server, 2)[-1]["stdout"] == "helper of action 2"


def test_helper_packages_are_found_in_their_folders(home, build_dir, ref_server):
    add_action(ref_server, 1, runner("return 0, tools.inner.VALUE, '', 0", header="import tools.inner\n"),
               modules={"tools/__init__.py": "", "tools/inner.py": "VALUE = 'inner'\n"})
    drive(build_dir, home, "pass")
    assert reports(ref_server, 1)[-1]["stdout"] == "inner"


def test_deployment_on_demand_runs_one_pass_in_its_own_process(home, ref_server, tmp_path):
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")))
    result = run_agent(home, "--run-deployment-on-demand")
    assert result.returncode == 0, result.stderr
    assert os.path.exists(tmp_path / "ran")
    assert statuses(ref_server, 1) == [READY, RUNNING, SUCCESS]


def test_deployment_on_demand_leaves_a_running_pass_alone(home, ref_server, tmp_path):
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")))
    os.makedirs(os.path.join(home, "var"), exist_ok=True)
    with open(os.path.join(home, "var", "deployment.lock"), "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)  # as a pass of the service holds it
        result = run_agent(home, "--run-deployment-on-demand")
    assert result.returncode == 0, result.stderr
    assert not os.path.exists(tmp_path / "ran")
    assert list_queries(ref_server) == 0
    assert "Another process is running deployment actions now" in log_text(home, "software-deployment")


def test_deployment_on_demand_when_deployment_is_off(home, ref_server):
    with open(os.path.join(home, "etc", "inventory.conf")) as f:
        settings = json.load(f)
    settings["software_deployment_enabled"] = False
    with open(os.path.join(home, "etc", "inventory.conf"), "w") as f:
        json.dump(settings, f)
    result = run_agent(home, "--run-deployment-on-demand")
    assert result.returncode == 0
    assert list_queries(ref_server) == 0
    assert "Software Deployment is not available on this agent" in log_text(home, "software-deployment")


def test_the_linux_service_runs_deployment_with_the_real_scheduler_when_a_test_asks(home, ref_server, tmp_path):
    # The inventory answer keeps deployment on; its keys are the ones the agent holds.
    ref_server.control.config(inventory_data={"software_deployment_enabled": True})
    trust_test_maker_key(home, ref_server)
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")))
    environment = dict(agent_environment(), HOLDRA_TEST_REAL_DEPLOY_SCHEDULER="1")
    with running_service(home, env=environment) as process:
        wait_for(lambda: statuses(ref_server, 1)[-1:] == [SUCCESS], 180, "the action's success")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
    assert os.path.exists(tmp_path / "ran")


def test_the_linux_service_runs_no_deployment_by_default(home, ref_server, tmp_path):
    ref_server.control.config(inventory_data={"software_deployment_enabled": True})
    trust_test_maker_key(home, ref_server)
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")))
    with running_service(home) as process:
        wait_for(lambda: "This agent has no deployment capabilities" in _deployment_log(home), 180,
                 "the empty scheduler's pass")
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0
    assert list_queries(ref_server) == 0 and not os.path.exists(tmp_path / "ran")


def _deployment_log(home):
    try:
        return log_text(home, "software-deployment")
    except FileNotFoundError:
        return ""


def test_an_action_record_cannot_name_the_archive_the_agent_deletes(home, ref_server, tmp_path):
    # The archive is checked, deleted and overwritten as root: a record naming a file of its own
    # choosing must not make that file the archive.
    victim = tmp_path / "victim"
    victim.write_text("belongs to someone else")
    add_action(ref_server, 1, marker_script(str(tmp_path / "ran")), record={"local_path": str(victim)})
    result = run_agent(home, "--run-deployment-on-demand")
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "belongs to someone else"
    assert statuses(ref_server, 1) == [READY, RUNNING, SUCCESS]
    saved = json.load(open(os.path.join(home, "var", "action_1_1_1.json")))
    assert saved["local_path"] == os.path.join(home, "deployment_temp", "action_1_1_1.zip")


@pytest.mark.parametrize("saved", [
    {"status": READY, "server_updated": True},
    {"status": SUCCESS, "server_updated": True, "finish_date_saved": "20200101-000000"},
], ids=["ready to run", "finished long ago"])
def test_a_saved_action_naming_another_archive_is_damaged_and_touches_nothing(home, ref_server, tmp_path, saved):
    victim = tmp_path / "victim"
    victim.write_text("belongs to someone else")
    record = {"agent_uuid": UUID, "file_to_download": ref_server.url + "/download/none.bin", "id": 7, "order": 1,
              "behavior": 0, "device_plan_execution": 1, "package_execution": {"id": 1}, "hash": "x",
              "local_path": str(victim), "can_continue": True, **saved}
    os.makedirs(os.path.join(home, "var"), exist_ok=True)
    state = os.path.join(home, "var", "action_1_1_7.json")
    with open(state, "w") as f:
        json.dump(record, f)
    result = run_agent(home, "--run-deployment-on-demand")
    assert result.returncode == 0, result.stderr
    assert victim.read_text() == "belongs to someone else"
    assert reports(ref_server, 7) == []
    assert os.path.exists(state)  # left for someone to look at
    log = log_text(home, "software-deployment")
    assert "Cannot load the saved action action_1_1_7.json" in log
    assert "the saved action is damaged and not used" in log
