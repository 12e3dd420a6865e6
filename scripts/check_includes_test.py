#!/usr/bin/env python3
"""scripts/check-includes over a small tree of three modules and the fakes, each case planting
one fault in an otherwise clean tree."""

import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check-includes")

# low <- mid <- top; the fakes link mid privately. `net/if.h`-like system headers share a first
# folder with a module and are no project header.
CLEAN = {
    "src/low/CMakeLists.txt": "pelm_module(low DEPS Threads::Threads)\n",
    "src/low/low.hpp": "#pragma once\n#include <net/if.h>\n#include <string>\n",
    "src/low/low.cpp": '#include "low/low.hpp"\n',
    "src/mid/CMakeLists.txt": "pelm_module(mid DEPS pelm_low TEST_DEPS pelm_fakes)\n",
    "src/mid/mid.hpp": '#pragma once\n#include "low/low.hpp"\n',
    "src/mid/mid.cpp": '#include "mid/mid.hpp"\n',
    "src/mid/mid_test.cpp": '#include "mid/mid.hpp"\n#include "fakes/fake.hpp"\n',
    "src/top/CMakeLists.txt": "pelm_module(top\n  DEPS pelm_low\n  PRIVATE_DEPS pelm_mid)\n",
    "src/top/top.hpp": '#pragma once\n#include "low/low.hpp"\n',
    "src/top/top.cpp": '#include "top/top.hpp"\n#include "mid/mid.hpp"\n',
    "src/main.cpp": '#include "top/top.hpp"\n',
    "tests/fakes/CMakeLists.txt":
        "add_library(pelm_fakes STATIC fake.cpp)\n"
        "target_link_libraries(pelm_fakes PUBLIC Threads::Threads PRIVATE pelm_mid)\n",
    "tests/fakes/fake.hpp": "#pragma once\n#include <string>\n",
    "tests/fakes/fake.cpp": '#include "fakes/fake.hpp"\n#include "mid/mid.hpp"\n',
    "README.md": "# Tree\n\n### Module map\n\n```\n"
                 "low                  (Threads)\n"
                 "mid                  <- low\n"
                 "top                  <- low;\n"
                 "                     sources: mid\n"
                 "```\n",
}


def readme_with(*lines):
    """README.md whose module map has these lines."""
    return "### Module map\n\n```\n" + "".join(line + "\n" for line in lines) + "```\n"


def run(tree):
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            if text is None:
                continue
            os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, SCRIPT, "--root", root],
                              capture_output=True, text=True, check=False)
        return done.returncode, done.stdout


class CheckIncludesTest(unittest.TestCase):
    def test_a_clean_tree_passes(self):
        code, out = run(CLEAN)
        self.assertEqual(code, 0, out)
        self.assertIn("4 modules", out)

    def test_a_header_only_the_tests_include_may_include_their_links(self):
        # Named as no test support, but included by the tests alone: it is theirs.
        code, out = run({**CLEAN,
                         "src/mid/helpers.hpp": '#pragma once\n#include "fakes/fake.hpp"\n',
                         "src/mid/mid_test.cpp": '#include "mid/helpers.hpp"\n'})
        self.assertEqual(code, 0, out)

    def test_each_planted_fault_is_reported_where_it_is(self):
        cases = [
            # (what, changed files, the line expected)
            ("a project header in angle brackets",
             {"src/top/top.cpp": '#include "top/top.hpp"\n#include <mid/mid.hpp>\n'},
             "src/top/top.cpp:2: includes the project's mid/mid.hpp with angle brackets"),
            ("a path with a .. step",
             {"src/top/top.cpp": '#include "top/top.hpp"\n#include "mid/mid.hpp"\n'
                                 '#include "../low/low.hpp"\n'},
             "src/top/top.cpp:3: includes ../low/low.hpp: name it from the include root"),
            ("a fakes header including a module the fakes do not link",
             {"tests/fakes/fake.hpp": '#pragma once\n#include "top/top.hpp"\n'},
             "tests/fakes/fake.hpp:2: includes top/top.hpp of module top, which fakes does "
             "not link"),
            ("a fakes header including a module the fakes link privately",
             {"tests/fakes/fake.hpp": '#pragma once\n#include "mid/mid.hpp"\n'},
             "tests/fakes/fake.hpp:2: includes mid/mid.hpp of module mid, which fakes does not "
             "link in its headers (a PRIVATE_DEPS module)"),
            ("a cycle among the links",
             {"src/low/CMakeLists.txt": "pelm_module(low DEPS pelm_top)\n",
              "README.md": readme_with("low <- top", "mid <- low", "top <- low; sources: mid"),
              "src/low/low.cpp": '#include "low/low.hpp"\n#include "top/top.hpp"\n'},
             "the module links run in a cycle: low -> top -> low"),
            ("a link none of the module's files includes",
             {"src/top/top.cpp": '#include "top/top.hpp"\n'},
             "module top links mid, which none of its files includes"),
            ("a link only the tests use",
             {"src/top/top.cpp": '#include "top/top.hpp"\n',
              "src/top/top_test.cpp": '#include "mid/mid.hpp"\n'},
             "module top links mid, which none of its files includes"),
            ("a module's header including a private link",
             {"src/top/top.hpp": '#pragma once\n#include "low/low.hpp"\n#include "mid/mid.hpp"\n'},
             "src/top/top.hpp:3: includes mid/mid.hpp of module mid, which top does not link "
             "in its headers (a PRIVATE_DEPS module)"),
            ("a lower module including a higher one",
             {"src/mid/mid.cpp": '#include "mid/mid.hpp"\n#include "top/top.hpp"\n'},
             "src/mid/mid.cpp:2: includes top/top.hpp of module top, which mid does not link"),
            ("a test including the fakes without linking them",
             {"src/top/top_test.cpp": '#include "fakes/fake.hpp"\n'},
             "src/top/top_test.cpp:1: includes fakes/fake.hpp of module fakes, which top does "
             "not link"),
            ("a link outside pelm_module that no file includes",
             {"src/top/CMakeLists.txt": "pelm_module(top\n  DEPS pelm_low\n  PRIVATE_DEPS pelm_mid)\n"
                                        "target_link_libraries(pelm_top PRIVATE pelm_fakes)\n",
              "README.md": readme_with("low", "mid <- low", "top <- low; sources: mid, fakes")},
             "module top links fakes, which none of its files includes"),
            ("a link only a header of the tests includes, whatever its name",
             {"src/top/top.cpp": '#include "top/top.hpp"\n',
              "src/top/helpers.hpp": '#pragma once\n#include "mid/mid.hpp"\n',
              "src/top/top_test.cpp": '#include "top/helpers.hpp"\n'},
             "module top links mid, which none of its files includes"),
            ("a module's links the map does not state",
             {"README.md": readme_with("low", "mid <- low", "top <- low")},
             "README.md:6: the module map gives top <- low; the CMake files link <- low; "
             "sources: mid"),
            ("a link outside pelm_module the map does not state",
             {"src/mid/CMakeLists.txt": "pelm_module(mid DEPS pelm_low TEST_DEPS pelm_fakes)\n"
                                        "target_link_libraries(pelm_mid PUBLIC Threads::Threads)\n"
                                        "target_link_libraries(pelm_top PUBLIC pelm_mid)\n"},
             "README.md:8: the module map gives top <- low; sources: mid; the CMake files "
             "link <- low, mid"),
            ("a module the map leaves out",
             {"README.md": readme_with("low", "top <- low; sources: mid")},
             "README.md: the module map has no line for mid"),
            ("a map line of no module",
             {"README.md": readme_with("low", "mid <- low", "top <- low; sources: mid",
                                       "gone <- low")},
             "README.md:7: the module map has a line for gone, which is no module"),
            ("no module map",
             {"README.md": "# Tree\n"},
             "README.md: no module map"),
            ("a file of no module",
             {"src/loose/loose.hpp": "#pragma once\n",
              "src/top/top.cpp": '#include "top/top.hpp"\n#include "mid/mid.hpp"\n'
                                 '#include "loose/loose.hpp"\n'},
             "src/loose/loose.hpp: a file of no module"),
        ]
        for what, changes, expected in cases:
            with self.subTest(what):
                code, out = run({**CLEAN, **changes})
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
                self.assertIn("check-includes: 1 fault(s)", out)


if __name__ == "__main__":
    unittest.main()
