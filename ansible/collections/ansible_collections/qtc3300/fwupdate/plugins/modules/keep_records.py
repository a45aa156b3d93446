# Documentation only: the work is done on the control node by the action plugin of the
# same name.
DOCUMENTATION = r"""
module: keep_records
short_description: Keep a host's records of a firmware run on the control node
description:
  - Writes the history lines that a run of M(qtc3300.fwupdate.firmware) added on the
    host to C(DEST/history-TIME.jsonl) (UTC time), and each result file it wrote to
    C(DEST/NAME) (the file's own name), on the control node.
  - Runs in the play's own process on the control node; it starts no module and opens
    no connection, so it costs the control node little for each host.
  - Never reports a change, since the copy is no change of the host.
  - Fails when the run it is given failed, with that run's message, once the records are
    kept; so the firmware task may ignore its errors and this one fails the host, where
    C(max_fail_percentage) counts it.
  - In check mode it writes nothing (a check-mode run makes no records) and still fails
    the host whose check failed.
options:
  run:
    description: The registered result of the firmware task.
    type: dict
    required: true
  dest:
    description: The folder of this host's records on the control node; made when missing.
    type: path
    required: true
author:
  - QTC3300 FWUpdate team
"""

EXAMPLES = r"""
- name: Ensure the built-in firmware
  qtc3300.fwupdate.firmware:
    all: true
  register: qtc_run
  ignore_errors: true  # failed by the next task, once its records are kept

- name: Keep this run's records on the control node, then fail the host if it failed
  qtc3300.fwupdate.keep_records:
    run: "{{ qtc_run }}"
    dest: "{{ playbook_dir }}/fleet-records/{{ inventory_hostname }}"
"""

RETURN = r"""
files:
  description: The paths written on the control node.
  returned: always
  type: list
  elements: str
"""
