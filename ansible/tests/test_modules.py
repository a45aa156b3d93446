# The modules' parsing and their mapping of every exit status, against canned output of
# qtc3300-fwupdate-cli: no program, no host, no network.
import json
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "collections"))

from ansible_collections.qtc3300.fwupdate.plugins.module_utils import cli  # noqa: E402


def listing(*controllers):
    lines = []
    for place, version, mode, serial in controllers:
        lines.append(json.dumps({
            "place": place, "path": "/dev/hidraw0#" + place, "serial": serial,
            "vendor": "F1E3", "product": "1501", "mode": mode, "answered": True,
            "firmware_version": version, "string_e": "QTC3300", "string_f": "TC-A2 SIM",
            "loader_version": "1.7", "built_in_version": "1.213",
            "built_in_newer": version < "1.213",
        }))
    return "\n".join(lines) + "\n"


def outcome(status, result_file=None):
    return json.dumps({"event": "outcome", "status": status, "outcome": "x", "text": "t",
                       "result_file": result_file, "result_file_error": None}) + "\n"


class FakeProgram:
    """Answers --list, --history and the update from a table; keeps every command."""

    def __init__(self, listed, update=(0, outcome(0), ""), list_rc=0, history_added=()):
        self.listed, self.update, self.list_rc = listed, update, list_rc
        self.history_added = list(history_added)
        self.commands = []
        self.updated = False

    def __call__(self, cmd):
        self.commands.append(cmd)
        if "--list" in cmd or "--check" in cmd:
            return self.list_rc, self.listed, ""
        if "--history" in cmd:
            added = self.history_added if self.updated else []
            return 0, "".join(json.dumps(h) + "\n" for h in [{"old": 1}] + added), ""
        self.updated = True
        return self.update

    def update_ran(self):
        return any(not {"--list", "--check", "--history"} & set(c) for c in self.commands)


def params(**kw):
    p = {"program": "/usr/bin/qtc3300-fwupdate-cli", "device": None, "all": False,
         "record_folder": None, "emulate": None, "emulate_state": None, "time_scale": None}
    p.update(kw)
    return p


class ListingTest(unittest.TestCase):
    def test_due_from_newer_or_loader(self):
        rows = cli.parse_listing(listing(("a", "1.100", "application", "S1"),
                                         ("b", "1.213", "application", None),
                                         ("c", "1.300", "loader", None)))
        self.assertEqual([r["update_due"] for r in rows], [True, False, True])

    def test_garbage_and_missing_members_refused(self):
        for text in ["Firmware update\n", "[1, 2]\n", '{"place": "a"}\n']:
            with self.subTest(text=text), self.assertRaises(cli.CliError):
                cli.parse_listing(text)

    def test_list_exit_statuses(self):
        self.assertEqual(cli.list_controllers(lambda c: (6, "", "none"), ["p"]), [])
        # --check's 2 (none due) still lists them; --list's 2 is no answer
        current = listing(("a", "1.213", "application", None))
        self.assertEqual(len(cli.list_controllers(lambda c: (2, current, ""), ["p"], True)), 1)
        with self.assertRaises(cli.CliError):
            cli.list_controllers(lambda c: (2, current, ""), ["p"])
        for rc, words in [(3, "another copy"), (5, "refused its arguments"), (99, "unknown exit status 99")]:
            with self.subTest(rc=rc):
                with self.assertRaisesRegex(cli.CliError, words):
                    cli.list_controllers(lambda c: (rc, "", "why"), ["p"])


class ChoiceTest(unittest.TestCase):
    rows = cli.parse_listing(listing(("1-2", "1.100", "application", "S1"),
                                     ("1-3", "1.100", "application", "S2")))

    def test_by_place_path_serial(self):
        for device in ["1-3", "/dev/hidraw0#1-3", "S2"]:
            with self.subTest(device=device):
                self.assertEqual([c["place"] for c in cli.choose(self.rows, device)], ["1-3"])

    def test_refusals(self):
        with self.assertRaisesRegex(cli.CliError, "no controller at 'x'.*1-2, 1-3"):
            cli.choose(self.rows, "x")
        with self.assertRaisesRegex(cli.CliError, "give device or all"):
            cli.choose(self.rows)


class EnsureTest(unittest.TestCase):
    def test_nothing_due_runs_no_update(self):
        fake = FakeProgram(listing(("a", "1.213", "application", None)))
        result = cli.ensure(fake, params(), False)
        self.assertFalse(result["changed"])
        self.assertFalse(fake.update_ran())

    def test_check_mode_reports_and_runs_no_update(self):
        fake = FakeProgram(listing(("a", "1.100", "application", None),
                                   ("b", "1.213", "application", None)))
        result = cli.ensure(fake, params(all=True), True)
        self.assertTrue(result["changed"])
        self.assertEqual(result["updated"], ["a"])
        self.assertEqual(result["diff"], {"before": "a: 1.100\nb: 1.213\n",
                                          "after": "a: 1.213\nb: 1.213\n"})
        self.assertFalse(fake.update_ran())

    def test_single_update_changes(self):
        fake = FakeProgram(listing(("a", "1.100", "application", None)),
                           history_added=[{"outcome": "finished"}])
        result = cli.ensure(fake, params(), False)
        self.assertTrue(result["changed"])
        self.assertEqual(fake.commands[-2][-2:], ["--device", "a"])
        self.assertEqual(result["history"], [{"outcome": "finished"}])

    def test_bad_inputs_touch_nothing(self):
        cases = [
            ("device not there", params(device="zz"), listing(("a", "1.100", "application", None)), 0),
            ("no controller", params(), "", 6),
            ("several, none chosen", params(), listing(("a", "1.1", "application", None),
                                                        ("b", "1.1", "application", None)), 0),
            ("garbage", params(), "Erasing...\n", 0),
            ("both device and all", params(device="a", all=True), listing(("a", "1.1", "application", None)), 0),
        ]
        for name, p, listed, rc in cases:
            with self.subTest(name):
                fake = FakeProgram(listed, list_rc=rc)
                with self.assertRaises(cli.Failure):
                    cli.ensure(fake, p, False)
                self.assertFalse(fake.update_ran())

    def test_every_update_exit_status_mapped(self):
        cases = [
            (1, "failed after its retries"), (3, "another copy"), (4, "mains power"),
            (5, "refused its arguments"), (6, "no supported controller"),
            (7, "result file could not be written"), (8, "give device or all"),
            (130, "closed"), (143, "closed"),
        ]
        for rc, words in cases:
            with self.subTest(rc=rc):
                fake = FakeProgram(listing(("a", "1.100", "application", None)),
                                   update=(rc, outcome(rc), ""))
                with self.assertRaisesRegex(cli.Failure, words) as caught:
                    cli.ensure(fake, params(), False)
                self.assertFalse(caught.exception.result["changed"])
                self.assertIn("exit status %d" % rc, caught.exception.msg)

    def test_update_printing_garbage_or_no_outcome_fails(self):
        for out in ["not json\n", '{"event":"status","text":"Erasing..."}\n']:
            with self.subTest(out=out):
                fake = FakeProgram(listing(("a", "1.100", "application", None)),
                                   update=(0, out, ""))
                with self.assertRaises(cli.Failure):
                    cli.ensure(fake, params(), False)

    def test_all_failure_returns_result_file_and_history(self):
        with tempfile.TemporaryDirectory() as d:
            path = os.path.join(d, "FW_UpdateResult-b.txt")
            with open(path, "w") as f:
                f.write("FAIL\nDownalod Fail\n")
            rows = [{"place": "a", "version_before": "1.100", "version_after": "1.213",
                     "outcome": "updated", "result_file": None},
                    {"place": "b", "version_before": "1.100", "version_after": "1.100",
                     "outcome": "failed", "result_file": path}]
            out = json.dumps({"event": "summary", "rows": rows}) + "\n" + outcome(1)
            fake = FakeProgram(listing(("a", "1.100", "application", None),
                                       ("b", "1.100", "application", None)),
                               update=(1, out, ""), history_added=[{"place": "b", "outcome": "failed"}])
            with self.assertRaises(cli.Failure) as caught:
                cli.ensure(fake, params(all=True), False)
            r = caught.exception.result
            self.assertEqual((r["updated"], r["failed_controllers"], r["changed"]), (["a"], ["b"], True))
            self.assertEqual(r["result_files"], {path: "FAIL\nDownalod Fail\n"})
            self.assertEqual(r["history"], [{"place": "b", "outcome": "failed"}])
            self.assertIn("--all", fake.commands[-2])


class EmulatedStateTest(unittest.TestCase):
    def test_kept_version_replaces_version_and_mode(self):
        text = cli.with_versions("version=1.100,uniq=A;mode=loader,place=p;badecho",
                                 {"sim-1": "1.213", "p": "1.213"})
        self.assertEqual(text, "version=1.213,uniq=A;version=1.213,place=p;badecho")

    def test_updated_controllers_kept_between_runs(self):
        with tempfile.TemporaryDirectory() as d:
            state = os.path.join(d, "state.json")
            fake = FakeProgram(listing(("sim-1", "1.100", "application", None)))
            cli.ensure(fake, params(emulate="", emulate_state=state), False)
            self.assertEqual(cli.load_versions(state), {"sim-1": "1.213"})


if __name__ == "__main__":
    unittest.main()
