"""The relay runs on whatever python3 a d-pod image carries: the oldest one
in view is 3.8, and only the standard library is there."""

import ast
import sys
import unittest

import relay_harness as h

# What the host's interpreter accepts but 3.8 lacks: module functions, methods
# (on any object) and builtins.
NEWER_MODULE_NAMES = {
    "asyncio.to_thread", "asyncio.timeout", "asyncio.TaskGroup", "os.waitstatus_to_exitcode",
    "os.pidfd_open", "functools.cache", "itertools.pairwise", "itertools.batched", "math.lcm",
}
NEWER_METHODS = {"removeprefix", "removesuffix", "bit_count", "is_relative_to"}
NEWER_BUILTINS = {"aiter", "anext", "ExceptionGroup", "BaseExceptionGroup"}


class CompatibilityTest(unittest.TestCase):
    def setUp(self):
        self.source = h.program_text()
        self.tree = ast.parse(self.source)

    def test_parses_as_python_3_8(self):
        ast.parse(self.source, feature_version=(3, 8))

    def test_uses_no_library_call_newer_than_3_8(self):
        found = []
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Attribute):
                if isinstance(node.value, ast.Name) and \
                        "{}.{}".format(node.value.id, node.attr) in NEWER_MODULE_NAMES:
                    found.append("{}.{}".format(node.value.id, node.attr))
                if node.attr in NEWER_METHODS:
                    found.append("." + node.attr)
            elif isinstance(node, ast.Name) and node.id in NEWER_BUILTINS:
                found.append(node.id)
            elif isinstance(node, ast.keyword) and node.arg == "strict":
                found.append("strict=")
            elif isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name) \
                    and node.value.id in ("list", "dict", "set", "tuple", "type"):
                found.append(node.value.id + "[...]")
        self.assertEqual(found, [])

    def test_imports_only_the_standard_library(self):
        modules = set()
        for node in ast.walk(self.tree):
            if isinstance(node, ast.Import):
                modules.update(alias.name.split(".")[0] for alias in node.names)
            elif isinstance(node, ast.ImportFrom):
                modules.add(node.module.split(".")[0])
        self.assertTrue(modules)
        self.assertEqual(sorted(modules - set(sys.stdlib_module_names)), [])


if __name__ == "__main__":
    unittest.main()
