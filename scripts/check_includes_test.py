#!/usr/bin/env python3
"""Tests of check_includes.py on small source trees, and on this one."""

import subprocess
import sys
import tempfile
import textwrap
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parent / "check_includes.py"

# A tree in the house layout: documents -> requestlog -> platform/http, test support in testing/,
# headers for requestlog's own sources in internal/, a test beside its code, and an operator tool in
# a top-level folder of its own.
LAYOUT = {
    "CMakeLists.txt": "add_subdirectory(platform/http)\n",
    "platform/http/CMakeLists.txt": """
        tolvane_add_library(http SOURCES request.cpp)
        if(TOLVANE_BUILD_FUZZ)
          tolvane_add_fuzzer(request_fuzz SOURCES request_fuzz.cpp request.cpp MAX_LEN 512)
        endif()
        """,
    "platform/http/request.hpp": "#pragma once\n#include <string>\n",
    "platform/http/request.cpp": '#include "platform/http/request.hpp"\n',
    "platform/http/request_fuzz.cpp": '#include "platform/http/request.hpp"\n',
    "requestlog/CMakeLists.txt": """
        tolvane_add_library(requestlog
          SOURCES logger.cpp  # the one sink
          DEPENDS tolvane::http)
        if(TOLVANE_BUILD_TESTS)
          tolvane_add_library(requestlog_testing
            FOLDER testing
            SOURCES testing/log_socket.cpp
            DEPENDS tolvane::http)
        endif()
        tolvane_add_test(requestlog_test
          SOURCES logger_test.cpp
          DEPENDS tolvane::requestlog tolvane::requestlog_testing)
        """,
    "requestlog/logger.hpp": '#pragma once\n#include "platform/http/request.hpp"\n',
    "requestlog/logger.cpp": (
        '#include "requestlog/logger.hpp"\n#include "requestlog/internal/line.hpp"\n'
    ),
    "requestlog/internal/line.hpp": '#pragma once\n#include "requestlog/internal/field.hpp"\n',
    "requestlog/internal/field.hpp": '#pragma once\n#include "platform/http/request.hpp"\n',
    "requestlog/testing/log_socket.hpp": '#pragma once\n#include "platform/http/request.hpp"\n',
    "requestlog/testing/log_socket.cpp": '#include "requestlog/testing/log_socket.hpp"\n',
    "requestlog/logger_test.cpp": (
        '#include "requestlog/logger.hpp"\n#include "requestlog/testing/log_socket.hpp"\n'
        "#include <gtest/gtest.h>\n"
    ),
    "documents/CMakeLists.txt": """
        tolvane_add_library(documents
          SOURCES render.cpp
          DEPENDS tolvane::requestlog
                  tolvane::http)
        """,
    "documents/config.hpp": "#pragma once\n",
    "documents/render.cpp": (
        '#include "documents/config.hpp"\n#include "requestlog/logger.hpp"\n'
        '#include "platform/http/request.hpp"\n'
    ),
    "templatecheck/CMakeLists.txt": """
        tolvane_add_library(templatecheck SOURCES check.cpp DEPENDS tolvane::documents tolvane::http)
        add_executable(tolvane-templatecheck main.cpp)
        target_link_libraries(tolvane-templatecheck PRIVATE tolvane::templatecheck)
        """,
    "templatecheck/check.hpp": '#pragma once\n#include "documents/config.hpp"\n',
    "templatecheck/check.cpp": (
        '#include "templatecheck/check.hpp"\n#include "platform/http/request.hpp"\n'
    ),
    "templatecheck/main.cpp": '#include "templatecheck/check.hpp"\n',
}


class CheckIncludes(unittest.TestCase):
    def run_on(self, changes=None):
        """Runs the check on LAYOUT with `changes` (path -> text, None removes); (status, lines)."""
        files = dict(LAYOUT)
        files.update(changes or {})
        with tempfile.TemporaryDirectory() as root:
            for path, text in files.items():
                if text is None:
                    continue
                target = Path(root, path)
                target.parent.mkdir(parents=True, exist_ok=True)
                target.write_text(textwrap.dedent(text))
            done = subprocess.run([sys.executable, SCRIPT, root], capture_output=True, text=True)
        return done.returncode, done.stderr.splitlines()[:-1] if done.returncode else []

    def test_layout_passes(self):
        self.assertEqual(self.run_on(), (0, []))

    def test_a_tool_without_a_library_may_keep_a_header_beside_its_main(self):
        changes = {
            "templatecheck/CMakeLists.txt": """
                add_executable(tolvane-templatecheck main.cpp)
                target_link_libraries(tolvane-templatecheck PRIVATE tolvane::documents tolvane::http)
                """,
            "templatecheck/check.cpp": None,
            "templatecheck/main.cpp": (
                '#include "templatecheck/check.hpp"\n#include "platform/http/request.hpp"\n'
            ),
        }
        self.assertEqual(self.run_on(changes), (0, []))
        changes["templatecheck/main.cpp"] += '#include "requestlog/logger.hpp"\n'
        status, lines = self.run_on(changes)
        self.assertEqual(status, 1)
        self.assertEqual(lines, [
            'templatecheck/main.cpp:3: #include "requestlog/logger.hpp": undeclared: '
            "tolvane-templatecheck does not depend on tolvane::requestlog"])

    def test_findings(self):
        cases = [
            (
                "wrong way: a lower module includes a higher one",
                {"requestlog/logger.hpp": '#pragma once\n#include "documents/config.hpp"\n'},
                'requestlog/logger.hpp:2: #include "documents/config.hpp": wrong way: '
                "documents depends on requestlog, so requestlog may not use it",
            ),
            (
                "wrong way from a platform library, through two steps",
                {"platform/http/request.cpp": '#include "documents/config.hpp"\n'},
                'platform/http/request.cpp:1: #include "documents/config.hpp": wrong way: '
                "documents depends on http, so http may not use it",
            ),
            (
                "undeclared: reachable only through another dependency",
                {"templatecheck/main.cpp": '#include "requestlog/logger.hpp"\n'},
                'templatecheck/main.cpp:1: #include "requestlog/logger.hpp": undeclared: '
                "tolvane-templatecheck does not depend on tolvane::requestlog",
            ),
            (
                "undeclared: production code reaching for test support",
                {"requestlog/logger.cpp": '#include "requestlog/testing/log_socket.hpp"\n'},
                'requestlog/logger.cpp:1: #include "requestlog/testing/log_socket.hpp": '
                "undeclared: requestlog does not depend on tolvane::requestlog_testing",
            ),
            (
                "a fuzzer compiling a parser source needs what that source includes",
                {"platform/http/request.cpp": '#include "requestlog/logger.hpp"\n'},
                'platform/http/request.cpp:1: #include "requestlog/logger.hpp": wrong way: '
                "requestlog depends on http, so request_fuzz may not use it",
            ),
            (
                "a folder no library holds",
                {"documents/render.cpp": '#include "documents/extra/x.hpp"\n'},
                'documents/render.cpp:1: #include "documents/extra/x.hpp": '
                "no library holds documents/extra/",
            ),
            (
                "internal: another module reaching into a library's internal/",
                {"documents/render.cpp": '#include "requestlog/internal/line.hpp"\n'},
                'documents/render.cpp:1: #include "requestlog/internal/line.hpp": '
                "internal to tolvane::requestlog, which documents is not",
            ),
            (
                "internal: another module's test does not see a library's internal/",
                {"platform/http/CMakeLists.txt": LAYOUT["platform/http/CMakeLists.txt"] +
                     "tolvane_add_test(http_test SOURCES request_test.cpp "
                     "DEPENDS tolvane::http)\n",
                 "platform/http/request_test.cpp": '#include "requestlog/internal/line.hpp"\n'},
                'platform/http/request_test.cpp:1: #include "requestlog/internal/line.hpp": '
                "internal to tolvane::requestlog, which http_test is not",
            ),
            (
                "internal: a program beside the library is not one of its tests",
                {"templatecheck/internal/rules.hpp": "#pragma once\n",
                 "templatecheck/main.cpp": '#include "templatecheck/internal/rules.hpp"\n'},
                'templatecheck/main.cpp:1: #include "templatecheck/internal/rules.hpp": '
                "internal to tolvane::templatecheck, which tolvane-templatecheck is not",
            ),
            (
                "internal: test support's exported header would hand it to every test",
                {"requestlog/testing/log_socket.hpp":
                     '#pragma once\n#include "requestlog/internal/line.hpp"\n'},
                'requestlog/testing/log_socket.hpp:2: #include "requestlog/internal/line.hpp": '
                "internal header in requestlog's exported header",
            ),
            (
                "internal: an exported header would hand it to every dependant",
                {"requestlog/logger.hpp":
                     '#pragma once\n#include "requestlog/internal/line.hpp"\n'},
                'requestlog/logger.hpp:2: #include "requestlog/internal/line.hpp": '
                "internal header in requestlog's exported header",
            ),
            (
                "internal: its headers keep to the library's declared dependencies",
                {"requestlog/internal/field.hpp":
                     '#pragma once\n#include "documents/config.hpp"\n'},
                'requestlog/internal/field.hpp:2: #include "documents/config.hpp": wrong way: '
                "documents depends on requestlog, so requestlog may not use it",
            ),
            (
                "a header outside every target",
                {"service/routes.hpp": "#pragma once\n"},
                "service/routes.hpp: not part of any target",
            ),
        ]
        for name, changes, finding in cases:
            with self.subTest(name):
                status, lines = self.run_on(changes)
                self.assertEqual(status, 1)
                self.assertIn(finding, lines)

    def test_a_librarys_tests_fuzzers_and_test_support_see_its_internal_headers(self):
        line = '#include "requestlog/internal/line.hpp"\n'
        changes = {
            "requestlog/logger_test.cpp": LAYOUT["requestlog/logger_test.cpp"] + line,
            "requestlog/testing/log_socket.cpp": LAYOUT["requestlog/testing/log_socket.cpp"] + line,
            "requestlog/CMakeLists.txt": LAYOUT["requestlog/CMakeLists.txt"] +
                "tolvane_add_fuzzer(line_fuzz SOURCES line_fuzz.cpp LIBRARY tolvane::requestlog)\n",
            "requestlog/line_fuzz.cpp": line,
        }
        self.assertEqual(self.run_on(changes), (0, []))

    def test_a_benchmark_sees_the_internal_headers_of_the_libraries_it_names(self):
        changes = {
            "bench/CMakeLists.txt": """
                add_executable(micro micro.cpp)
                target_link_libraries(micro PRIVATE tolvane::requestlog tolvane::http)
                tolvane_measure_internals(micro requestlog)
                """,
            "bench/micro.cpp": '#include "requestlog/internal/line.hpp"\n',
        }
        self.assertEqual(self.run_on(changes), (0, []))
        changes["bench/CMakeLists.txt"] = changes["bench/CMakeLists.txt"].replace(
            "tolvane_measure_internals(micro requestlog)", "tolvane_measure_internals(micro http)")
        status, lines = self.run_on(changes)
        self.assertEqual(status, 1)
        self.assertEqual(lines, ['bench/micro.cpp:1: #include "requestlog/internal/line.hpp": '
                                 "internal to tolvane::requestlog, which micro is not"])

    def test_test_support_sharing_its_parent_folder_is_refused(self):
        status, lines = self.run_on({
            "requestlog/CMakeLists.txt": LAYOUT["requestlog/CMakeLists.txt"].replace(
                "FOLDER testing\n", ""),
        })
        self.assertEqual(status, 1)
        self.assertIn("requestlog/: headers of both requestlog and requestlog_testing "
                      "(give one a FOLDER of its own)", lines)

    def test_includes_outside_the_project_are_not_checked(self):
        changes = {"documents/render.cpp": '#include "gtest/gtest.h"\n#include "expat.h"\n'}
        self.assertEqual(self.run_on(changes), (0, []))

    def test_this_source_tree_passes(self):
        done = subprocess.run([sys.executable, SCRIPT], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)


if __name__ == "__main__":
    unittest.main()
