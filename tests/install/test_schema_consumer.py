"""The record schema used the way a program outside this tree uses it.

The build is installed into a temporary prefix; examples/transaction_summary, which knows
nothing of the tree, is configured there with find_package(morvane_schema) and built
(only the example compiles), then run on transaction files that Python's cbor2 writes.
The content hash it must print is b3sum over cbor2's own canonical encoding: two
programs that share no code with the schema.
"""

import os
import re
import shutil
import subprocess
import tempfile
import textwrap
import time
import unittest
from pathlib import Path

import cbor2

SOURCE_DIR = Path(os.environ["MORVANE_SOURCE_DIR"])
EXAMPLE_DIR = SOURCE_DIR / "examples" / "transaction_summary"

# Two events, the second with raw payload bytes; no shielded part. As a Python dict it
# keeps the declaration order, so cbor2 writes the schema's own plain form.
TRANSACTION = {
    "operation_events": [
        {"operation_type": 1, "compaction_policy": 0},
        {"operation_type": 7, "compaction_policy": 2, "enriched_data_bytes": [1, 2, 3]},
    ]
}
PLAIN = cbor2.dumps(TRANSACTION)
# The same record as an array of its field values: another form, the same content.
ARRAY_FORM = cbor2.dumps([TRANSACTION["operation_events"], None])
CANONICAL = cbor2.dumps(TRANSACTION, canonical=True)
CONTENTS = "2 operation events (operation types 1, 7), no shielded part"


def run(args, **kwargs):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kwargs)


def blake3_hex(data):
    b3sum = subprocess.run([os.environ["MORVANE_B3SUM"], "--no-names"], input=data, check=True,
                           stdout=subprocess.PIPE)
    return b3sum.stdout.decode().strip()


class InstalledSchemaConsumer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = Path(tempfile.mkdtemp(prefix="morvane-install-"))
        cls.prefix = cls.work / "prefix"
        build = cls.work / "build"
        cmake = os.environ["CMAKE_COMMAND"]
        started = time.monotonic()
        try:
            run([cmake, "--install", os.environ["MORVANE_BINARY_DIR"], "--prefix", cls.prefix])
            installed = time.monotonic()
            run([cmake, "-S", EXAMPLE_DIR, "-B", build, "-G", os.environ["MORVANE_GENERATOR"],
                 "-DCMAKE_MAKE_PROGRAM=" + os.environ["MORVANE_MAKE_PROGRAM"],
                 "-DCMAKE_CXX_COMPILER=" + os.environ["MORVANE_CXX"], "-DCMAKE_PREFIX_PATH=" + str(cls.prefix),
                 # The libraries' debug information is not needed here; dropping it halves the link.
                 "-DCMAKE_EXE_LINKER_FLAGS=-Wl,--strip-debug"])
            run([cmake, "--build", build])
        except subprocess.CalledProcessError as e:
            shutil.rmtree(cls.work, ignore_errors=True)
            raise AssertionError(f"{e.cmd} failed:\n{e.stdout}") from e
        built = time.monotonic()
        print(f"install {installed - started:.1f} s, configure and build of the example {built - installed:.1f} s")
        cls.exe = build / "transaction-summary"

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_reads_a_transaction_and_prints_its_contents_and_content_hash(self):
        hash_line = f"content hash {blake3_hex(CANONICAL)} over {len(CANONICAL)} canonical bytes"
        missing = self.work / "missing.cbor"
        cases = [
            # name, file contents (None: no file), exit status, standard output, standard error
            ("plain form", PLAIN, 0,
             f"{CONTENTS}; {len(PLAIN)} bytes, written back byte for byte\n{hash_line}\n", ""),
            ("array form, same content and hash", ARRAY_FORM, 0,
             f"{CONTENTS}; {len(ARRAY_FORM)} bytes, written back as {len(PLAIN)} bytes\n{hash_line}\n", ""),
            ("truncated by one byte", PLAIN[:-1], 1, "",
             f"EOF while parsing a value at offset {len(PLAIN) - 1}"),
            ("one byte too many", PLAIN + b"\x00", 1, "", f"trailing data at offset {len(PLAIN) + 1}"),
            ("events given as a map", cbor2.dumps({"operation_events": {}}), 1, "",
             "invalid type: map, expected a sequence"),
            ("operation type beyond i32", cbor2.dumps({"operation_events": [{"operation_type": 2**31}]}), 1, "",
             "invalid value: integer `2147483648`, expected i32"),
            ("no such file", None, 1, "", f"cannot read {missing}: No such file or directory"),
        ]
        for name, contents, status, stdout, stderr in cases:
            with self.subTest(name):
                path = missing
                if contents is not None:
                    path = self.work / "transaction.cbor"
                    path.write_bytes(contents)
                result = subprocess.run([self.exe, path], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
                self.assertEqual(result.stdout, stdout)
                self.assertEqual(result.stderr, f"transaction-summary: {stderr}\n" if stderr else "")
                self.assertEqual(result.returncode, status)

    def test_the_readme_shows_the_output_of_a_real_run(self):
        readme = (SOURCE_DIR / "README.md").read_text()
        plain = self.work / "plain.cbor"
        plain.write_bytes(PLAIN)
        good = subprocess.run([self.exe, plain], stdout=subprocess.PIPE, text=True, check=True)
        short = self.work / "short.cbor"
        short.write_bytes(PLAIN[:-1])
        cut = subprocess.run([self.exe, short], stderr=subprocess.PIPE, text=True)
        for line in good.stdout.splitlines() + cut.stderr.splitlines():
            self.assertIn("\n    " + line + "\n", readme)

    def test_installed_headers_are_self_contained(self):
        include = self.prefix / "include" / "morvane"
        files = [p for p in include.rglob("*") if p.is_file()]
        self.assertTrue(files)
        for path in files:
            with self.subTest(str(path.relative_to(include))):
                self.assertIn(path.suffix, (".hpp", ".h"))
                for name in re.findall(r'^#include "([^"]+)"', path.read_text(), re.MULTILINE):
                    self.assertTrue((include / name).is_file(), f"includes {name}, which is not installed")
        self.assertFalse((include / "host_core").exists(), "the daemon's headers are not part of the schema")


class ReadmeSnippets(unittest.TestCase):
    def test_every_record_schema_snippet_is_the_example_code(self):
        readme = (SOURCE_DIR / "README.md").read_text()
        section = re.search(r"^## The record schema\n(.*?)(?=^## |\Z)", readme, re.MULTILINE | re.DOTALL)
        self.assertIsNotNone(section, "README has no record-schema section")
        snippets = re.findall(r"^```cpp\n(.*?)^```$", section.group(1), re.MULTILINE | re.DOTALL)
        self.assertGreaterEqual(len(snippets), 3)
        source = (EXAMPLE_DIR / "main.cpp").read_text().splitlines()
        for snippet in snippets:
            wanted = textwrap.dedent(snippet).splitlines()
            windows = (source[i:i + len(wanted)] for i in range(len(source) - len(wanted) + 1))
            found = any(textwrap.dedent("\n".join(w)).splitlines() == wanted for w in windows)
            self.assertTrue(found, f"not a passage of {EXAMPLE_DIR / 'main.cpp'}:\n{snippet}")


if __name__ == "__main__":
    unittest.main()
