# Keeps one host's records of a firmware run on the control node, then fails the host when
# the run failed. It runs in the play's own worker: no module is started and no connection
# made, so that the records of a fleet of hosts cost the control node next to nothing.
import json
import os
import time

from ansible.errors import AnsibleActionFail
from ansible.plugins.action import ActionBase


def safe_name(path):
    """The file name a host's result file is kept under; None for one that is not a name."""
    name = os.path.basename(str(path))
    if name in ("", ".", "..") or "\0" in name:
        return None
    return name


def write(path, text):
    # Written beside and renamed over, so that a reader never sees half a file.
    partial = path + ".partial"
    with open(partial, "w", encoding="utf-8") as f:
        f.write(text)
    os.chmod(partial, 0o644)
    os.replace(partial, path)


def keep(run, dest, now=None):
    """Writes run's history lines and result files under dest; returns the paths written."""
    os.makedirs(dest, mode=0o755, exist_ok=True)
    written = []
    history = run.get("history") or []
    if history:
        stamp = time.strftime("%Y%m%dT%H%M%SZ", time.gmtime(now))
        path = os.path.join(dest, "history-%s.jsonl" % stamp)
        write(path, "".join(json.dumps(entry) + "\n" for entry in history))
        written.append(path)
    for source, text in sorted((run.get("result_files") or {}).items()):
        name = safe_name(source)
        if name is None:
            raise AnsibleActionFail("a result file without a name: %r" % (source,))
        path = os.path.join(dest, name)
        write(path, str(text))
        written.append(path)
    return written


class ActionModule(ActionBase):
    TRANSFERS_FILES = False
    _supports_check_mode = True
    _VALID_ARGS = frozenset(("run", "dest"))

    def run(self, tmp=None, task_vars=None):
        result = super(ActionModule, self).run(tmp, task_vars)
        run = self._task.args.get("run")
        dest = self._task.args.get("dest")
        if not isinstance(run, dict):
            raise AnsibleActionFail("run must be the registered result of the firmware task")
        if not dest:
            raise AnsibleActionFail("dest is required: the folder of this host's records")
        result["files"] = []
        if not self._task.check_mode:
            try:
                result["files"] = keep(run, os.path.expanduser(str(dest)))
            except OSError as e:
                raise AnsibleActionFail("the records could not be kept under %s: %s" % (dest, e))
        # The control node's copy of the records is no change of the host.
        result["changed"] = False
        if run.get("failed"):
            result["failed"] = True
            result["msg"] = run.get("msg") or "the firmware task failed"
        return result
