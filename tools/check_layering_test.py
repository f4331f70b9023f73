#!/usr/bin/env python3
"""The layering check passes a well-layered tree and fails, naming the file
and line, once one include breaks the table. Each case copies the small tree
under testdata/layering and breaks it one way."""

import importlib.util
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "check-layering.py")
FIXTURE = os.path.join(HERE, "testdata", "layering")


def run(root):
    p = subprocess.run([sys.executable, SCRIPT, "--root", root], capture_output=True, text=True, check=False)
    return p.returncode, p.stdout


class LayeringCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="layering-")
        self.root = os.path.join(self.dir, "tree")
        shutil.copytree(FIXTURE, self.root)

    def tearDown(self):
        shutil.rmtree(self.dir)

    def append(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "a", encoding="utf-8") as f:
            f.write(text)

    def lines_of(self, path):
        with open(os.path.join(self.root, path), encoding="utf-8") as f:
            return len(f.readlines())

    def assert_passes(self):
        code, out = run(self.root)
        self.assertEqual(code, 0, out)

    def assert_include_fails(self, path, header, message):
        """Appends an include of `header` to `path`; the check must name that line."""
        self.append(path, f'#include "{header}"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn(f'{path}:{self.lines_of(path)}: include "{header}": {message}', out)

    def test_the_fixture_follows_the_table(self):
        code, out = run(self.root)
        self.assertEqual(code, 0, out)

    def test_a_broken_edge_fails_naming_file_and_line(self):
        cases = [
            # shared/ uses nothing above it
            ("shared/base/result.h", '#include "platform/log/log.h"\n',
             'include "platform/log/log.h": shared/base may not use platform/log'),
            # a component never reaches up into the C interface
            ("core/schema/domain.cpp", '#include "core/interface/handle.h"\n',
             'include "core/interface/handle.h": core/schema may not use core/interface'),
            # the application sees the core only through its C interface's header
            ("app/bridge/core_client.cpp", '#include "core/interface/handle.h"\n',
             'include "core/interface/handle.h": app/bridge may not use core/interface'),
            ("app/model/row.h", '#include "core/schema/domain.h"\n',
             'include "core/schema/domain.h": app/model may not use core/schema'),
            # test support is for tests only
            ("platform/ipc/connection.h", '#include "platform/ipc/ipc_test_support.h"\n',
             'include "platform/ipc/ipc_test_support.h": test support outside the tests'),
            ("platform/process/process_table.h", '#include "platform/ipc/ipc_test_support.h"\n',
             'include "platform/ipc/ipc_test_support.h": test support outside the tests'),
            ("core/schema/domain.cpp", '#include "core/schema/missing.h"\n',
             'include "core/schema/missing.h" names no file of the tree'),
        ]
        for path, include, message in cases:
            with self.subTest(path=path, include=include):
                shutil.rmtree(self.root)
                shutil.copytree(FIXTURE, self.root)
                self.append(path, include)
                line = self.lines_of(path)
                code, out = run(self.root)
                self.assertEqual(code, 1, out)
                self.assertIn(f"{path}:{line}: ", out)
                if message:
                    self.assertIn(message, out)

    def test_folders_that_include_each_other_fail(self):
        # Each edge alone is allowed (platform layers may use each other).
        self.append("platform/log/log.cpp", '#include "platform/process/process_table.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("folders include each other", out)
        self.assertIn("platform/log -> platform/process (platform/log/log.cpp:1)", out)
        self.assertIn("platform/process -> platform/log (platform/process/process_table.h:3)", out)

    def test_a_known_cycle_passes_until_it_is_broken(self):
        spec = importlib.util.spec_from_file_location("check_layering", SCRIPT)
        layering = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(layering)
        layering.KNOWN_CYCLES = [{"platform/ipc", "platform/process"}]
        problems, _, _ = layering.check(self.root)
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("platform/ipc <-> platform/process no longer occurs", problems[0])
        # platform/ipc uses platform/process; now the other way too.
        self.append("platform/process/process_table.cpp", '#include "platform/ipc/connection.h"\n')
        problems, _, _ = layering.check(self.root)
        self.assertEqual(problems, [])

    def test_tests_may_use_test_support_and_make_no_cycle(self):
        # platform/ipc uses platform/process; the other way only from a test.
        self.append("platform/process/process_table_test.cpp", '#include "platform/ipc/ipc_test_support.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 0, out)

    def test_a_header_another_folder_includes_belongs_to_one_target(self):
        # Its own folder's programs see an undeclared header; nothing else does.
        self.append("platform/process/process_names.h", "#pragma once\n")
        self.append("platform/process/process_table.cpp", '#include "platform/process/process_names.h"\n')
        self.assert_passes()

        self.assert_include_fails("platform/ipc/connection.h", "platform/process/process_names.h",
                                  "platform/process/process_names.h belongs to no target")

        self.append("platform/process/CMakeLists.txt", "nolt_headers(nolt_process_names PUBLIC\n  process_names.h)\n")
        self.assert_passes()

        self.append("platform/ipc/CMakeLists.txt", "nolt_headers(nolt_ipc_more PUBLIC ../process/process_names.h)\n")
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("platform/process/process_names.h: declared by more than one target", out)

    def test_a_private_header_stays_in_its_folder(self):
        self.append("platform/process/proc_parse.h", "#pragma once\n")
        self.append("platform/process/CMakeLists.txt", "nolt_headers(nolt_proc_parse PRIVATE proc_parse.h)\n")
        self.append("platform/process/process_table.cpp", '#include "platform/process/proc_parse.h"\n')
        # A benchmark lives in bench/ but belongs to the folder that declares it.
        self.append("bench/process_bench.cpp", '#include "platform/process/proc_parse.h"\n')
        self.append("platform/process/CMakeLists.txt",
                    "nolt_add_bench(process_bench SOURCES ${PROJECT_SOURCE_DIR}/bench/process_bench.cpp)\n")
        self.assert_passes()

        self.assert_include_fails("platform/ipc/connection.h", "platform/process/proc_parse.h",
                                  "a private header of nolt_proc_parse")

    def test_a_public_header_includes_only_what_its_users_may(self):
        # Whoever includes the public header includes what it includes.
        self.append("platform/process/proc_parse.h", "#pragma once\n")
        self.append("platform/process/CMakeLists.txt", "nolt_headers(nolt_proc_parse PRIVATE proc_parse.h)\n")
        self.assert_include_fails("platform/process/process_table.h", "platform/process/proc_parse.h",
                                  "a private header of nolt_proc_parse")

    def test_a_test_support_target_stays_in_the_tests(self):
        # Known by the target that declares it, whatever the file is called.
        self.append("platform/ipc/peer_programs.h", "#pragma once\n")
        self.append("platform/ipc/CMakeLists.txt", "nolt_add_test_support(nolt_peers HEADERS peer_programs.h)\n")
        self.append("platform/ipc/connection_test.cpp", '#include "platform/ipc/peer_programs.h"\n')
        self.assert_passes()
        self.assert_include_fails("app/bridge/core_client.cpp", "platform/ipc/peer_programs.h",
                                  "test support outside the tests")

    def test_only_the_window_program_builds_on_the_clients(self):
        self.append("app/clients/alerts/alert_center.h", "#pragma once\n")
        self.append("app/clients/alerts/CMakeLists.txt", "nolt_headers(nolt_alerts PUBLIC alert_center.h)\n")
        self.append("app/ai/ai_coordinator.h", "#pragma once\n")
        self.append("app/ai/CMakeLists.txt", "nolt_headers(nolt_ai PUBLIC ai_coordinator.h)\n")
        self.append("app/ui/program/factory.cpp",
                    '#include "app/clients/alerts/alert_center.h"\n#include "app/ai/ai_coordinator.h"\n')
        self.assert_passes()
        for header, unit in [("app/clients/alerts/alert_center.h", "app/clients"), ("app/ai/ai_coordinator.h", "app/ai")]:
            for path, user in [("app/viewmodel/view_model.cpp", "app/viewmodel"), ("app/ui/risk/sheet.cpp", "app/ui")]:
                with self.subTest(path=path, header=header):
                    self.assert_include_fails(path, header, f"{user} may not use {unit}")
                    os.remove(os.path.join(self.root, path))

    def test_screens_see_of_the_bridge_only_its_executor(self):
        self.append("app/bridge/executor.h", "#pragma once\n")
        self.append("app/bridge/core_client_api.h", '#pragma once\n#include "app/bridge/executor.h"\n')
        self.append("app/bridge/CMakeLists.txt", "nolt_headers(nolt_bridge PUBLIC core_client_api.h executor.h)\n")
        self.append("app/ui/shell/app.h", '#include "app/bridge/executor.h"\n')
        self.append("app/viewmodel/view_model.h", '#include "app/bridge/core_client_api.h"\n')
        self.assert_passes()
        self.assert_include_fails("app/ui/risk/sheet.cpp", "app/bridge/core_client_api.h",
                                  "app/ui may not use app/bridge")

    def test_attribution_sits_below_the_filter_host(self):
        # It uses the flow's key, which is the filter host's file, and nothing else of that folder.
        self.append("extension/netfilter/nf_queue.h", "#pragma once\n")
        self.append("extension/netfilter/CMakeLists.txt", "nolt_headers(nolt_queue PUBLIC nf_queue.h)\n")
        self.assert_passes()
        self.assert_include_fails("extension/attribution/flow_attribution.h", "extension/netfilter/nf_queue.h",
                                  "extension/attribution may not use extension/netfilter")

    def test_a_folder_outside_the_table_fails(self):
        self.append("gadgets/gadget.cpp", '#include "shared/base/result.h"\n')
        code, out = run(self.root)
        self.assertEqual(code, 1, out)
        self.assertIn("gadgets/gadget.cpp:1: gadgets/gadget.cpp belongs to no unit of the layering table", out)


if __name__ == "__main__":
    unittest.main()
