#!/usr/bin/python
# Facts of the touch controllers attached to a host; changes nothing.

from __future__ import absolute_import, division, print_function

__metaclass__ = type

DOCUMENTATION = r"""
---
module: controller_info
short_description: Facts of the attached QTC3300 touch controllers
description:
  - Lists every supported touch controller attached to the host by running
    C(qtc3300-fwupdate-cli --list --json), which asks identification questions only.
  - Never changes anything; it takes the program's single-instance guard for the
    moment of the listing, so it fails while an update runs on the host.
version_added: "1.0.3"
options:
  program:
    description: Path or name of C(qtc3300-fwupdate-cli) on the host.
    type: path
    default: qtc3300-fwupdate-cli
  emulate:
    description:
      - For demonstrations and tests only. A scenario text passed to C(--emulate);
        the program lists in-process emulated controllers instead of the host's.
    type: str
  emulate_state:
    description:
      - For demonstrations and tests only, with C(emulate). A file on the host keeping
        the emulated controllers' versions between runs, as a real controller's flash does.
    type: path
author:
  - QTC3300 FWUpdate team
"""

EXAMPLES = r"""
- name: Read the controllers' facts
  qtc3300.fwupdate.controller_info:
  register: qtc

- name: Show the ones due for an update
  ansible.builtin.debug:
    msg: "{{ qtc.controllers | selectattr('update_due') | map(attribute='place') | list }}"
"""

RETURN = r"""
controllers:
  description:
    - One object per controller, as C(--list --json) prints it (C(place), C(path),
      C(serial) or null, C(vendor), C(product), C(mode), C(answered),
      C(firmware_version), C(string_e), C(string_f), C(loader_version),
      C(built_in_version), C(built_in_newer), C(program_version), C(host) (the
      host's name as the host itself has it), C(image_sha256) (the SHA-256 of the image
      built into the program)), plus C(update_due). The last three are null from a
      program older than them.
  returned: always
  type: list
  elements: dict
update_due:
  description: Whether at least one controller would be updated.
  returned: always
  type: bool
"""

from ansible.module_utils.basic import AnsibleModule
from ansible_collections.qtc3300.fwupdate.plugins.module_utils import cli


def main():
    module = AnsibleModule(
        argument_spec=dict(
            program=dict(type="path", default="qtc3300-fwupdate-cli"),
            emulate=dict(type="str"),
            emulate_state=dict(type="path"),
        ),
        supports_check_mode=True,
    )
    p = module.params
    program = module.get_bin_path(p["program"])
    if program is None:
        module.fail_json(msg="the program %s is not installed on this host" % p["program"])
    try:
        emulate = p["emulate"]
        if emulate is not None:
            emulate = cli.with_versions(emulate, cli.load_versions(p["emulate_state"]))
        base = cli.base_command(program, emulate)
        controllers = cli.list_controllers(
            lambda cmd: module.run_command(cmd, environ_update={"LC_ALL": "C"}), base
        )
    except (cli.CliError, ValueError, OSError) as e:
        module.fail_json(msg=str(e))
    module.exit_json(
        changed=False,
        controllers=controllers,
        update_due=any(c["update_due"] for c in controllers),
    )


if __name__ == "__main__":
    main()
