# Both modules run as Ansible runs them on a host (the module file with its arguments in a
# JSON file), against a stand-in program that keeps a log of every command it is given: a
# bad input fails the task with a clear message and no update command ever reaches it.
import json
import os
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
COLLECTIONS = os.path.join(HERE, "..", "collections")
MODULES = os.path.join(COLLECTIONS, "ansible_collections", "qtc3300", "fwupdate", "plugins",
                       "modules")

try:
    import ansible.module_utils.basic  # noqa: F401
    HAVE_ANSIBLE = True
except ImportError:
    HAVE_ANSIBLE = False

LISTED = json.dumps({
    "place": "1-1", "path": "/dev/hidraw0#0003:F1E3:1501#col02", "serial": None,
    "vendor": "F1E3", "product": "1501", "mode": "application", "answered": True,
    "firmware_version": "1.100", "string_e": "QTC3300", "string_f": "TC-A2 SIM",
    "loader_version": "1.7", "built_in_version": "1.213", "built_in_newer": True,
    "program_version": "1.0.3.1", "host": "kiosk-17",
    "image_sha256": "0dd7d9c38a226cfd04641aa576ae1361d9f2b94d90fd44294a668f0597a36340",
    "update_due": True,
}) + "\n"

# Prints LISTING for --list and --check, an empty history, and logs every command; an
# update command is logged as such.
FAKE = """#!/bin/sh
echo "$*" >> "$FAKE_LOG"
case " $* " in
  *" --list "*|*" --check "*) printf '%s' "$FAKE_LISTING"; exit 0 ;;
  *" --history "*) exit 0 ;;
esac
echo UPDATE >> "$FAKE_LOG"
exit 0
"""


@unittest.skipUnless(HAVE_ANSIBLE, "ansible-core is not installed")
class ModuleRunTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.program = os.path.join(self.dir.name, "qtc3300-fwupdate-cli")
        with open(self.program, "w") as f:
            f.write(FAKE)
        os.chmod(self.program, 0o755)
        self.log = os.path.join(self.dir.name, "commands.log")

    def tearDown(self):
        self.dir.cleanup()

    def run_module(self, module, args, listing=LISTED):
        args_file = os.path.join(self.dir.name, "args.json")
        with open(args_file, "w") as f:
            json.dump({"ANSIBLE_MODULE_ARGS": args}, f)
        env = dict(os.environ, PYTHONPATH=COLLECTIONS, FAKE_LOG=self.log, FAKE_LISTING=listing)
        done = subprocess.run([sys.executable, os.path.join(MODULES, module + ".py"), args_file],
                              capture_output=True, text=True, env=env, timeout=60)
        try:
            return json.loads(done.stdout)
        except ValueError:
            self.fail("the module printed no result: %r %r" % (done.stdout, done.stderr))

    def commands(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            return f.read().splitlines()

    def test_bad_inputs_fail_clearly_and_touch_no_controller(self):
        missing = os.path.join(self.dir.name, "nowhere", "qtc3300-fwupdate-cli")
        cases = [
            ("unknown parameter", "firmware", {"program": None, "devcie": "1-1"}, LISTED,
             "Unsupported parameters", False),
            ("unknown parameter", "controller_info", {"program": None, "al": True}, LISTED,
             "Unsupported parameters", False),
            ("missing program", "firmware", {"program": missing, "all": True}, LISTED,
             "is not installed on this host", False),
            ("missing program", "controller_info", {"program": missing}, LISTED,
             "is not installed on this host", False),
            ("device not there", "firmware", {"program": None, "device": "9-9"}, LISTED,
             "no controller at '9-9'", True),
            ("garbage output", "firmware", {"program": None, "all": True},
             "Erasing... 10 %\n", "is not JSON", True),
            ("garbage output", "controller_info", {"program": None}, "Erasing... 10 %\n",
             "is not JSON", True),
            ("an object without its members", "firmware", {"program": None, "all": True},
             '{"place": "1-1"}\n', "lacks", True),
        ]
        for name, module, args, listing, words, asked in cases:
            with self.subTest(name, module=module):
                if os.path.exists(self.log):
                    os.remove(self.log)
                args = dict(args)
                if args["program"] is None:
                    args["program"] = self.program
                result = self.run_module(module, args, listing)
                self.assertTrue(result.get("failed"), result)
                self.assertIn(words, result.get("msg", ""))
                self.assertFalse(result.get("changed"), result)
                self.assertNotIn("UPDATE", self.commands())
                # Refused before the program was asked anything at all, or asked only for
                # the listing.
                self.assertEqual(bool(self.commands()), asked, self.commands())

    def test_facts_carry_host_serial_and_image(self):
        result = self.run_module("controller_info", {"program": self.program})
        self.assertFalse(result.get("failed"), result)
        (controller,) = result["controllers"]
        self.assertEqual(controller["host"], "kiosk-17")
        self.assertIsNone(controller["serial"])
        self.assertEqual(len(controller["image_sha256"]), 64)
        # A program from before these members: they are there, as null.
        older = json.loads(LISTED)
        for key in ("host", "image_sha256", "program_version"):
            del older[key]
        result = self.run_module("controller_info", {"program": self.program},
                                 json.dumps(older) + "\n")
        self.assertFalse(result.get("failed"), result)
        (controller,) = result["controllers"]
        for key in ("host", "image_sha256", "program_version"):
            self.assertIn(key, controller)
            self.assertIsNone(controller[key])


@unittest.skipUnless(HAVE_ANSIBLE, "ansible-core is not installed")
class KeepRecordsTest(unittest.TestCase):
    """The records as they land on the control node, from what a host returned."""

    def setUp(self):
        sys.path.insert(0, COLLECTIONS)
        from ansible_collections.qtc3300.fwupdate.plugins.action import keep_records
        self.keep = keep_records.keep
        self.dir = tempfile.TemporaryDirectory()
        self.dest = os.path.join(self.dir.name, "fleet-records", "h1")

    def tearDown(self):
        self.dir.cleanup()

    def test_history_lines_and_result_files_land_under_the_hosts_folder(self):
        run = {"history": [{"run": "a", "outcome": "failed"}, {"run": "b", "outcome": "finished"}],
               "result_files": {"/var/log/qtc3300-fwupdate/FW_UpdateResult-1-2.txt": "FAIL\r\nx"}}
        written = self.keep(run, self.dest, now=0)
        self.assertEqual(sorted(os.listdir(self.dest)),
                         ["FW_UpdateResult-1-2.txt", "history-19700101T000000Z.jsonl"])
        self.assertEqual(len(written), 2)
        with open(os.path.join(self.dest, "history-19700101T000000Z.jsonl")) as f:
            self.assertEqual([json.loads(line)["run"] for line in f], ["a", "b"])
        with open(os.path.join(self.dest, "FW_UpdateResult-1-2.txt"), newline="") as f:
            self.assertEqual(f.read(), "FAIL\r\nx")

    def test_nothing_to_keep_makes_only_the_folder(self):
        for run in [{}, {"history": [], "result_files": {}}, {"failed": True, "msg": "no program"}]:
            with self.subTest(run=run):
                self.assertEqual(self.keep(run, self.dest), [])
                self.assertEqual(os.listdir(self.dest), [])

    def test_a_hosts_file_name_never_leaves_its_folder(self):
        from ansible.errors import AnsibleActionFail
        self.keep({"result_files": {"../../../etc/x": "FAIL"}}, self.dest)
        self.assertEqual(os.listdir(self.dest), ["x"])
        self.assertFalse(os.path.exists(os.path.join(self.dir.name, "x")))
        for name in ["..", "/", "a/."]:
            with self.subTest(name=name), self.assertRaises(AnsibleActionFail):
                self.keep({"result_files": {name: "FAIL"}}, self.dest)


if __name__ == "__main__":
    unittest.main()
