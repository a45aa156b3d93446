#!/usr/bin/python
# Ensures the chosen touch controllers run the firmware built into qtc3300-fwupdate-cli.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: firmware
short_description: Ensure QTC3300 touch controllers run the built-in firmware
description:
  - Asks the host's controllers whether an update is due (C(qtc3300-fwupdate-cli --check
    --json --all), identification only), and updates those chosen whose firmware is older
    than the program's built-in version (or that sit in their boot loader) with
    C(qtc3300-fwupdate-cli --json --yes).
  - C(changed) only when a controller was updated. In check mode it reports which would
    be, sending nothing but identification questions.
  - With C(--diff) it shows each chosen controller's version before and after.
  - A failure fails the task and returns each failed controller's result file text and
    the history entries the run added. The exit statuses 3 (another copy runs), 4 (no
    mains power), 6 (no controller) and 8 (several, none chosen) each give their own message.
  - An update cannot be rolled back; the program carries one image only.
version_added: "1.0.3"
options:
  device:
    description:
      - The controller's place (as C(--list) shows it, e.g. C(1-2.3)), its interface
        path or its serial number. Without C(device) and C(all), exactly one controller
        must be attached.
    type: str
  all:
    description: Every supported controller attached, each with its own version check.
    type: bool
    default: false
  program:
    description: Path or name of C(qtc3300-fwupdate-cli) on the host.
    type: path
    default: qtc3300-fwupdate-cli
  record_folder:
    description: Passed to C(--record-folder); where the result files and the history go.
    type: path
  emulate:
    description:
      - For demonstrations and tests only. A scenario text passed to C(--emulate);
        in-process emulated controllers instead of the host's, on mains power.
    type: str
  emulate_state:
    description:
      - For demonstrations and tests only, with C(emulate). A file on the host keeping
        the emulated controllers' versions between runs, as a real controller's flash does.
    type: path
  time_scale:
    description: For demonstrations and tests only, with C(emulate); passed to C(--time-scale).
    type: int
notes:
  - Rolling back is impossible; a failed controller is left as the result file says
    (often in its boot loader) and is finished by running the task again.
attributes:
  check_mode:
    support: full
  diff_mode:
    support: full
author:
  - QTC3300 FWUpdate team
"""

EXAMPLES = r"""
- name: Update every controller of the host
  qtc3300.fwupdate.firmware:
    all: true

- name: Update the controller on port 1-2.3
  qtc3300.fwupdate.firmware:
    device: 1-2.3
"""

RETURN = r"""
controllers:
  description: The chosen controllers' C(--check --json) objects, with C(update_due).
  returned: always
  type: list
  elements: dict
updated:
  description: Places of the controllers updated (in check mode, that would be).
  returned: always
  type: list
  elements: str
current:
  description: Places of the controllers already at the built-in version.
  returned: always
  type: list
  elements: str
failed_controllers:
  description: Places of the controllers whose update failed or was closed.
  returned: always
  type: list
  elements: str
result_files:
  description: Each result file the run wrote, by path, with its text.
  returned: always
  type: dict
history:
  description: The history entries the run added (C(--history --json) objects).
  returned: always
  type: list
  elements: dict
exit_status:
  description: The update run's exit status.
  returned: when an update ran
  type: int
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qtc3300.fwupdate.plugins.module_utils import cli


def main():
    module = AnsibleModule(
        argument_spec=dict(
            device=dict(type="str"),
            all=dict(type="bool", default=False),
            program=dict(type="path", default="qtc3300-fwupdate-cli"),
            record_folder=dict(type="path"),
            emulate=dict(type="str"),
            emulate_state=dict(type="path"),
            time_scale=dict(type="int"),
        ),
        mutually_exclusive=[("device", "all")],
        supports_check_mode=True,
    )
    p = dict(module.params)
    program = module.get_bin_path(p["program"])
    if program is None:
        module.fail_json(msg="the program %s is not installed on this host" % p["program"])
    p["program"] = program

    def run(cmd):
        return module.run_command(cmd, environ_update={"LC_ALL": "C"})

    try:
        result = cli.ensure(run, p, module.check_mode)
    except cli.Failure as e:
        e.result.setdefault("changed", False)
        module.fail_json(msg=e.msg, **e.result)
    except (cli.CliError, ValueError, OSError) as e:
        module.fail_json(msg=str(e))
    if not module._diff:
        result.pop("diff")
    module.exit_json(**result)


if __name__ == "__main__":
    main()
