# Shared by the modules: running qtc3300-fwupdate-cli and reading what it prints.
# Nothing here talks to Ansible, so that the unit tests can drive it directly.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

import json
import os

EXIT_MESSAGES = {
    1: "the update failed after its retries; the result file holds the error log",
    2: "the controller's firmware is not older than the built-in one",
    3: "another copy of qtc3300-fwupdate-cli is running on this host; "
    "try again when it has ended",
    4: "the host is not on mains power; connect it and run again",
    5: "the program refused its arguments or cannot write its records",
    6: "no supported controller is attached (run qtc3300-hidlist on the host)",
    7: "the update failed and its result file could not be written",
    8: "more than one controller is attached: give device or all",
    130: "the update was closed (SIGINT)",
    143: "the update was closed (SIGTERM)",
}

LIST_KEYS = ("place", "path", "mode", "firmware_version", "built_in_version", "built_in_newer")


class CliError(Exception):
    """A run whose output or status the modules cannot take."""


def exit_message(status):
    if status in EXIT_MESSAGES:
        return EXIT_MESSAGES[status]
    return "the program ended with the unknown exit status %d" % status


def base_command(program, emulate=None, time_scale=None, record_folder=None):
    cmd = [program]
    if emulate is not None:
        cmd += ["--emulate", emulate]
        if time_scale:
            cmd += ["--time-scale", str(time_scale)]
    if record_folder:
        cmd += ["--record-folder", record_folder]
    return cmd


def json_lines(text, what):
    """Each non-empty line of text as a JSON object; anything else is garbage."""
    objects = []
    for number, line in enumerate(text.splitlines(), 1):
        if not line.strip():
            continue
        try:
            value = json.loads(line)
        except ValueError:
            raise CliError("%s: line %d is not JSON: %r" % (what, number, line[:200]))
        if not isinstance(value, dict):
            raise CliError("%s: line %d is not a JSON object" % (what, number))
        objects.append(value)
    return objects


def parse_listing(text, what="--list --json"):
    controllers = json_lines(text, what)
    for c in controllers:
        missing = [k for k in LIST_KEYS if k not in c]
        if missing:
            raise CliError("%s: an object lacks %s" % (what, ", ".join(missing)))
        # Members that older programs do not print: present all the same, as null.
        for key in ("serial", "host", "image_sha256", "program_version"):
            c.setdefault(key, None)
        if not isinstance(c.get("update_due"), bool):
            c["update_due"] = update_due(c)
    return controllers


def update_due(controller):
    # A boot loader holds no application: whatever its version text, it needs the image.
    return bool(controller["built_in_newer"]) or controller["mode"] == "loader"


def choose(controllers, device=None, all_=False):
    """The controllers a task means; CliError when device names none or the choice is
    ambiguous, so that nothing is touched."""
    if device is not None:
        chosen = [c for c in controllers if device in (c["place"], c["path"], c.get("serial"))]
        if not chosen:
            places = ", ".join(c["place"] or c["path"] for c in controllers) or "none"
            raise CliError("no controller at '%s' (attached: %s)" % (device, places))
        if len(chosen) > 1:
            raise CliError("'%s' names several controllers: give its place" % device)
        return chosen
    if all_ or len(controllers) <= 1:
        return controllers
    raise CliError(
        "%d controllers are attached (%s): give device or all"
        % (len(controllers), ", ".join(c["place"] for c in controllers))
    )


def parse_run(text):
    """The --json run's final outcome and, for --all, its summary rows."""
    outcome = None
    rows = None
    for obj in json_lines(text, "the update's --json output"):
        event = obj.get("event")
        if event == "outcome":
            outcome = obj
        elif event == "summary":
            rows = obj.get("rows")
            if not isinstance(rows, list):
                raise CliError("the summary has no rows")
    return outcome, rows


def read_text(path, limit=1 << 20):
    try:
        with open(path, "rb") as f:
            return f.read(limit).decode("utf-8", "replace")
    except OSError as e:
        return "(cannot be read: %s)" % e.strerror


def result_files(outcome, rows):
    paths = []
    if rows:
        paths += [r["result_file"] for r in rows if r.get("result_file")]
    if outcome and outcome.get("result_file"):
        paths.append(outcome["result_file"])
    return {p: read_text(p) for p in dict.fromkeys(paths)}


def scenarios(emulate):
    return emulate.split(";") if emulate else [""]


def scenario_place(scenario, index):
    for item in scenario.split(","):
        if item.startswith("place="):
            return item[len("place="):]
    return "sim-%d" % (index + 1)


def with_versions(emulate, versions):
    """The scenario text with each controller whose place has a kept version set to it.

    An in-process emulator forgets what it was written when the program ends; the kept
    versions stand in for the flash of a real controller between runs."""
    out = []
    for index, scenario in enumerate(scenarios(emulate)):
        place = scenario_place(scenario, index)
        if place in versions:
            items = [
                i for i in scenario.split(",")
                if i and not i.startswith("version=") and not i.startswith("mode=")
            ]
            items.insert(0, "version=" + versions[place])
            scenario = ",".join(items)
        out.append(scenario)
    return ";".join(out)


def load_versions(path):
    if not path or not os.path.exists(path):
        return {}
    with open(path) as f:
        value = json.load(f)
    if not isinstance(value, dict):
        raise CliError("emulate_state %s holds no object" % path)
    return value


def save_versions(path, versions):
    tmp = path + ".new"
    with open(tmp, "w") as f:
        json.dump(versions, f, sort_keys=True)
    os.replace(tmp, path)


def list_controllers(run, base, check=False):
    """run(cmd) -> (rc, stdout, stderr). The controllers, or CliError with the reason.
    With check, the program's own --check decides which are due (2: none is)."""
    options = ["--check", "--json", "--all"] if check else ["--list", "--json"]
    cmd = base + options
    rc, out, err = run(cmd)
    if rc == 6:
        return []
    if rc != 0 and not (check and rc == 2):
        detail = (err or out).strip()
        raise CliError("%s: %s%s" % (options[0], exit_message(rc), (": " + detail) if detail else ""))
    return parse_listing(out, " ".join(options))


def history(run, program, record_folder=None):
    cmd = [program, "--history", "--json"]
    if record_folder:
        cmd += ["--record-folder", record_folder]
    rc, out, err = run(cmd)
    if rc != 0:
        raise CliError("--history: %s" % (err or out).strip())
    return json_lines(out, "--history --json")


class Failure(Exception):
    """A task that must fail, with what the play should keep of it."""

    def __init__(self, msg, **result):
        Exception.__init__(self, msg)
        self.msg = msg
        self.result = result


def ensure(run, p, check_mode):
    """The firmware module's work. run(cmd) -> (rc, stdout, stderr); p its parameters.
    Returns the module's result, or raises Failure."""
    if p.get("device") is not None and p.get("all"):
        raise Failure("device and all are mutually exclusive")
    versions = load_versions(p.get("emulate_state")) if p.get("emulate") is not None else {}
    emulate = with_versions(p["emulate"], versions) if p.get("emulate") is not None else None
    base = base_command(p["program"], emulate, p.get("time_scale"), p.get("record_folder"))
    try:
        controllers = list_controllers(run, base, check=True)
        if not controllers:
            raise CliError(exit_message(6))
        chosen = choose(controllers, p.get("device"), p.get("all"))
    except CliError as e:
        raise Failure(str(e))
    due = [c for c in chosen if c["update_due"]]
    before = {c["place"]: c["firmware_version"] for c in chosen}
    result = {
        "changed": bool(due),
        "controllers": chosen,
        "updated": [c["place"] for c in due],
        "current": [c["place"] for c in chosen if not c["update_due"]],
        "failed_controllers": [],
        "result_files": {},
        "history": [],
        "diff": {"before": "", "after": ""},
    }
    if not due:
        return result
    result["diff"] = {
        "before": "".join("%s: %s\n" % (pl, v) for pl, v in sorted(before.items())),
        "after": "".join(
            "%s: %s\n" % (c["place"], c["built_in_version"] if c["update_due"] else before[c["place"]])
            for c in sorted(chosen, key=lambda c: c["place"])
        ),
    }
    if check_mode:
        return result
    try:
        seen = len(history(run, p["program"], p.get("record_folder")))
    except CliError as e:
        raise Failure(str(e))
    cmd = base + ["--json", "--yes"]
    if p.get("all"):
        cmd.append("--all")
    else:
        cmd += ["--device", due[0]["place"] or due[0]["path"]]
    rc, out, err = run(cmd)
    try:
        outcome, rows = parse_run(out)
    except CliError as e:
        raise Failure("%s (exit status %d)" % (e, rc), **result)
    if outcome is None:
        raise Failure(
            "the update printed no outcome: %s (exit status %d)%s"
            % (exit_message(rc), rc, (": " + err.strip()) if err.strip() else ""),
            **result
        )
    try:
        result["history"] = history(run, p["program"], p.get("record_folder"))[seen:]
    except CliError as e:
        result["history_error"] = str(e)
    result["result_files"] = result_files(outcome, rows)
    result["exit_status"] = rc
    if rows is not None:
        done = {r["place"]: r for r in rows}
    else:
        ok = rc == 0
        done = {
            due[0]["place"]: {
                "place": due[0]["place"],
                "version_before": due[0]["firmware_version"],
                "version_after": due[0]["built_in_version"] if ok else due[0]["firmware_version"],
                "outcome": "updated" if ok else ("current" if rc == 2 else "failed"),
            }
        }
    result["updated"] = [pl for pl, r in done.items() if r.get("outcome") == "updated"]
    result["failed_controllers"] = [pl for pl, r in done.items() if r.get("outcome") in ("failed", "closed")]
    result["changed"] = bool(result["updated"])
    result["diff"]["after"] = "".join(
        "%s: %s\n" % (pl, done[pl].get("version_after") or "none" if pl in done else before[pl])
        for pl in sorted(before)
    )
    if p.get("emulate") is not None and p.get("emulate_state"):
        for pl in result["updated"]:
            versions[pl] = done[pl].get("version_after")
        save_versions(p["emulate_state"], versions)
    if rc not in (0, 2) or result["failed_controllers"]:
        raise Failure(
            "%s (exit status %d)%s"
            % (
                exit_message(rc),
                rc,
                (": failed " + ", ".join(result["failed_controllers"])) if result["failed_controllers"] else "",
            ),
            **result
        )
    return result
