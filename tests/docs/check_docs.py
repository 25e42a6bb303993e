#!/usr/bin/env python3
"""Runs the shell examples of the README, the other docs and the man pages; checks what they print.

Also holds the program's messages (src/) to the README's table of exit codes and the man page's
EXIT STATUS, both ways, each with its exit code and stream.

    check_docs.py --vorn PATH [--root DIR] [--quick-start]

An example is a fenced ```sh block of a Markdown file of EXAMPLES (in the sections named there)
or a .nf/.fi block of the EXAMPLES section of a man page. A section named there that the file
lacks is a failure, so that a renamed section cannot take its examples out of the check. A block
whose first line starts with "$ " is a transcript: each such command runs in sh, and its
standard output and standard error together must be the lines that follow it, exactly. Any
other block runs as one sh script and must exit with 0.

The opcodes that the README and the man page say the listing decodes are held to the program:
each one-byte opcode and each 0F second byte, listed alone, prints "???" exactly when the docs
say so, and a "???" line holds the bytes the docs give it.

The examples run in a scratch folder with vorn and vorn-batch on PATH, app.exe (a copy of the
sample image) and two folders of images, images/ and samples/. With --quick-start the Quick start
commands run too, each in a fresh copy of the tracked files, the first also once without
GoogleTest (the build must pass and the test command fail naming the package).
"""

import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# The Markdown files whose examples run here: file -> {section: where}, or where for every
# section of the file. "tree": in fresh copies of the tree (--quick-start); "scratch": in the
# scratch folder. The build, install and benchmark commands of the other sections and docs
# (doc/web.md, doc/development.md, bench/README.md) take minutes and other packages: CI's own
# stages run them.
EXAMPLES = {
    "README.md": {"Quick start": "tree", "Usage": "scratch", "What the listing decodes": "scratch",
                  "Scripting": "scratch"},
    "doc/batch.md": "scratch",
}
# Examples that do not run offline or without a terminal, with the reason.
NOT_RUN = [
    (re.compile(r"\|\s*less\b"), "needs a terminal"),
    (re.compile(r"--hosts\b"), "needs ssh hosts (tests/tools/batch_hosts.sh runs it)"),
]
TESTS_OFF = "the tests are off: GoogleTest was not found (Debian package libgtest-dev)"


class Block:
    def __init__(self, origin, lines, where):
        self.origin, self.lines, self.where = origin, lines, where


def markdown_blocks(root, name, sections, checker):
    """The examples of one Markdown file; `sections` as in EXAMPLES."""
    blocks = []
    section = None
    seen = set()
    lines = open(os.path.join(root, name), encoding="utf-8").read().split("\n")
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("## "):
            section = line[3:].strip()
            seen.add(section)
        elif line.strip() == "```sh":
            start = i + 1
            i = start
            while lines[i].strip() != "```":
                i += 1
            where = sections if isinstance(sections, str) else sections.get(section)
            if where:
                blocks.append(Block(f"{name}:{start} ({section})", lines[start:i], where))
        i += 1
    if not isinstance(sections, str):
        for missing in sorted(set(sections) - seen):
            checker.fail(name, f'no section "## {missing}": its examples would not run')
    return blocks


def unroff(line):
    """The text of a line of a man page's no-fill block."""
    line = line.replace("\\-", "-").replace("\\e", "\\").replace("\\(aq", "'")
    return line.replace("\\&", "")


def man_blocks(path):
    blocks = []
    lines = open(path, encoding="utf-8").read().split("\n")
    in_examples = False
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith(".SH"):
            in_examples = line.split(None, 1)[1].strip() == "EXAMPLES"
        elif in_examples and line.startswith(".nf"):
            start = i + 1
            body = []
            i = start
            while not lines[i].startswith(".fi"):
                if not lines[i].startswith((".RS", ".RE")):
                    body.append(unroff(lines[i]))
                i += 1
            blocks.append(Block(f"{os.path.basename(path)}:{start} (EXAMPLES)", body, "scratch"))
        i += 1
    return blocks


def run(command, cwd, env, timeout=1800):
    done = subprocess.run(["sh", "-c", command], cwd=cwd, env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, timeout=timeout)
    return done.returncode, done.stdout.decode("utf-8", "replace")


def not_run(command):
    for pattern, reason in NOT_RUN:
        if pattern.search(command):
            return reason
    return None


class Checker:
    def __init__(self):
        self.failures = []
        self.ran = 0
        self.messages = 0
        self.decoded = 0
        self.skipped = []

    def fail(self, origin, what):
        self.failures.append(f"{origin}: {what}")

    def transcript(self, block, cwd, env):
        lines = block.lines
        i = 0
        while i < len(lines):
            if not lines[i].startswith("$ "):
                self.fail(block.origin, f"output without a command: {lines[i]!r}")
                return
            command = lines[i][2:]
            i += 1
            expected = []
            while i < len(lines) and not lines[i].startswith("$ "):
                expected.append(lines[i])
                i += 1
            reason = not_run(command)
            if reason:
                self.skipped.append(f"{block.origin}: {command} ({reason})")
                continue
            self.ran += 1
            _, output = run(command, cwd, env)
            want = "".join(line + "\n" for line in expected)
            if output != want:
                self.fail(block.origin, f"{command}\n  expected {want!r}\n  printed  {output!r}")

    def script(self, block, cwd, env):
        command = "\n".join(block.lines)
        reason = not_run(command)
        if reason:
            self.skipped.append(f"{block.origin}: {command.strip()} ({reason})")
            return None
        self.ran += 1
        status, output = run("set -e\n" + command, cwd, env)
        if status != 0:
            self.fail(block.origin, f"exit {status}: {command}\n{output[-3000:]}")
        return output


def tracked_copy(root, destination):
    """The files of the tree as a fresh clone has them."""
    if os.path.isdir(os.path.join(root, ".git")) or os.path.isfile(os.path.join(root, ".git")):
        listed = subprocess.run(["git", "-C", root, "ls-files", "-z"], stdout=subprocess.PIPE,
                                check=True).stdout.decode().split("\0")
        for name in filter(None, listed):
            target = os.path.join(destination, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(root, name), target)
    else:  # a tree without git (CI's own fresh clone): all of it but the builds
        shutil.copytree(root, destination, dirs_exist_ok=True,
                        ignore=shutil.ignore_patterns("build"))


def scratch_folder(root, vorn, work):
    scratch = os.path.join(work, "scratch")
    bin_dir = os.path.join(work, "bin")
    os.makedirs(scratch)
    os.makedirs(bin_dir)
    os.symlink(vorn, os.path.join(bin_dir, "vorn"))
    os.symlink(os.path.join(os.path.dirname(vorn), "vorn-batch"), os.path.join(bin_dir, "vorn-batch"))
    shutil.copy(os.path.join(root, "examples", "hello.exe"), os.path.join(scratch, "app.exe"))
    images = os.path.join(root, "tests", "images")
    for folder in ("images", "samples"):
        base = os.path.join(scratch, folder)
        os.makedirs(os.path.join(base, "a"))
        os.makedirs(os.path.join(base, "b"))
        shutil.copy(os.path.join(images, "console_O2.exe"), os.path.join(base, "a", "control.cpl"))
        shutil.copy(os.path.join(images, "console_Os.exe"), os.path.join(base, "b", "control.cpl"))
        shutil.copy(os.path.join(images, "ordinals.dll"), os.path.join(base, "b", "widget.ocx"))
        with open(os.path.join(base, "a", "tiny.sys"), "wb") as out:
            out.write(b"MZ")  # ends with exit 1
        shutil.copy(os.path.join(images, "console.c"), os.path.join(base, "a", "console.c"))
    env = dict(os.environ)
    env["PATH"] = bin_dir + os.pathsep + env.get("PATH", "")
    env.pop("VORN", None)
    return scratch, env


def quick_start(root, blocks, work, checker):
    golden = open(os.path.join(root, "tests", "golden", "example_hello.txt"), "rb").read()
    golden = golden.decode("utf-8", "replace")
    env = dict(os.environ)
    env.pop("CMAKE_BUILD_PARALLEL_LEVEL", None)
    for n, block in enumerate(blocks):
        tree = os.path.join(work, f"tree{n}")
        tracked_copy(root, tree)
        output = checker.script(block, tree, env)
        if n == 0 and output is not None and not output.endswith(golden):
            checker.fail(block.origin, "the output does not end with the report of hello.exe")
    # Without GoogleTest: the first command builds vorn, the test command fails with the reason.
    if blocks:
        tree = os.path.join(work, "tree-no-gtest")
        tracked_copy(root, tree)
        first = "\n".join(blocks[0].lines).replace(
            "cmake --preset release", "cmake --preset release -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", 1)
        checker.ran += 1
        status, output = run("set -e\n" + first, tree, env)
        if status != 0 or not output.endswith(golden) or TESTS_OFF not in output:
            checker.fail(blocks[0].origin, f"without GoogleTest, exit {status}:\n{output[-3000:]}")
        checker.ran += 1
        status, output = run("ctest --preset release", tree, env)
        if status == 0 or TESTS_OFF not in output:
            checker.fail("ctest --preset release", f"without GoogleTest, exit {status}:\n{output}")


def program_messages(root):
    """Every message of the program: message -> (exit code or None, stream)."""
    found = {}
    for folder, _, files in os.walk(os.path.join(root, "src")):
        for name in files:
            text = open(os.path.join(folder, name), encoding="utf-8").read()
            for stream, message, code in re.findall(r'fatal\((\w+), "([^"]+)\\n", (-?\d+)\)', text):
                found[message] = (int(code) & 0xFF, stream)
            if name == "run.cpp":  # the driver's own messages, banners aside
                for message in re.findall(r'write_text\("([^"\\]+)\\n"\)', text):
                    if "Header" not in message:
                        found.setdefault(message, (None, "out"))
    return found


def listed_bytes(text):
    """The bytes that a list such as "80-8F (jcc near), A0 A1 ..." names."""
    found = set()
    for first, last in re.findall(r"\b([0-9A-F]{2})(?:-([0-9A-F]{2}))?\b", text):
        found.update(range(int(first, 16), int(last or first, 16) + 1))
    return found


def first_line(image, code, after, vorn, work):
    """The first listing line of `image` whose .text is `code` (then `after`, past its end)."""
    data = bytearray(image)
    nt = struct.unpack_from("<I", data, 0x3C)[0]
    count = struct.unpack_from("<H", data, nt + 6)[0]
    for row in range(nt + 248, nt + 248 + 40 * count, 40):
        if data[row:row + 8].rstrip(b"\0") == b".text":
            raw = struct.unpack_from("<I", data, row + 20)[0]
            data[raw:raw + len(code + after)] = code + after
            struct.pack_into("<I", data, row + 8, len(code))  # VirtualSize: the listing's end
    path = os.path.join(work, "code.exe")
    with open(path, "wb") as out:
        out.write(data)
    report = subprocess.run([vorn, path], stdout=subprocess.PIPE, check=True).stdout
    return report.split(b"=\n")[-1].split(b"\n")[0].decode()


def check_decoding(root, vorn, work, checker):
    """What the README and the man page say of "???": which opcodes print it, and its length."""
    readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    readme = readme[readme.index("**Two-byte opcodes (0F xx):**"):]
    readme = readme[readme.index(":**") + 3:readme.index("\n- **")]
    page = unroff(open(os.path.join(root, "doc", "vorn.1"), encoding="utf-8").read())
    page = page[page.index(".B Two-byte opcodes"):]
    page = page[page.index("followed by"):page.index(".TP")]
    known = listed_bytes(readme)
    if listed_bytes(page) != known:
        differ = " ".join(f"{b:02X}" for b in sorted(listed_bytes(page) ^ known))
        checker.fail("vorn.1", f"its two-byte opcodes are not those of the README: {differ}")
    image = open(os.path.join(root, "examples", "hello.exe"), "rb").read()
    prefixes = {0x26, 0x2E, 0x36, 0x3E, 0x64, 0x65, 0x66, 0x67, 0xF0, 0xF2, 0xF3}
    # (the instruction, the bytes after it, whether it is a "???"); a "???" line shows exactly
    # the instruction's bytes, so the listing goes on where the docs say.
    cases = [(bytes([b]), b"\xC0", 0xD8 <= b <= 0xDF) for b in range(256)
             if b not in prefixes | {0x0F}]
    cases += [(bytes([0x0F, b]), b"\xC0", b not in known) for b in range(256)]
    cases += [(bytes.fromhex(code), bytes.fromhex(after), True) for code, after in [
        ("66 0F 4C", "C1"),     # a prefix is part of the line
        ("FF 7C", "24 08"),     # FF /7 takes no SIB byte or displacement
        ("F6 4C 24 08", "05"),  # F6 /1: the r/m operand, no immediate
        ("F7 C8", "00 00 00 00")]]
    for code, after, unknown in cases:
        checker.decoded += 1
        line = first_line(image, code, after, vorn, work)
        shown = line.split("\t")[1] if line.count("\t") > 1 else ""
        text = code.hex(" ").upper()
        length_right = shown == text + " :" if unknown else shown.startswith(text + " ")
        if ("\t???\t" in line) != unknown or not length_right:
            checker.fail("README.md what the listing decodes",
                         f"{code.hex(' ').upper()} lists as {line!r}")


def check_messages(root, checker):
    """Every message is in the README's table and the man page's EXIT STATUS, and back."""
    messages = program_messages(root)
    readme = open(os.path.join(root, "README.md"), encoding="utf-8").read()
    table = readme[readme.index("## Exit codes"):]
    table = table[:table.index("\n## ", 3)]
    rows = {}
    for exit_code, message, stream in re.findall(r"^\| (\d+)[^|]*\| `([^`]+)` \| ([^|]+) \|", table,
                                                 re.M):
        rows[message] = (int(exit_code), stream.strip())
    page = open(os.path.join(root, "doc", "vorn.1"), encoding="utf-8").read()
    page = page[page.index(".SH EXIT STATUS"):]
    page = page[:page.index(".SH", 3)]
    status_text = {}
    for code, text in re.findall(r"^\.B (\d+)\n(.*?)(?=^\.TP|\Z)", page, re.M | re.S):
        status_text[int(code)] = unroff(text).replace("\n", " ")
    for message, (code, stream) in sorted(messages.items()):
        checker.messages += 1
        want_stream = "standard error" if stream == "err" else "standard output"
        if message not in rows:
            checker.fail("README.md exit codes", f"no row for {message!r}")
        elif (code is not None and rows[message][0] != code) or rows[message][1] != want_stream:
            checker.fail("README.md exit codes", f"{message!r}: {rows[message]}, the program "
                                                 f"has exit {code} on {want_stream}")
        code = code if code is not None else rows.get(message, (None,))[0]
        if f'"{message}"' not in status_text.get(code, ""):
            checker.fail("vorn.1 EXIT STATUS", f'no "{message}" under {code}')
    for message in rows:
        if message not in messages and "REASON" not in message:
            checker.fail("README.md exit codes", f"{message!r} is no message of the program")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--vorn", required=True, help="the vorn binary")
    parser.add_argument("--root", default=os.path.join(os.path.dirname(__file__), "..", ".."))
    parser.add_argument("--quick-start", action="store_true",
                        help="also build the Quick start in fresh copies of the tree")
    args = parser.parse_args()
    root = os.path.realpath(args.root)
    vorn = os.path.realpath(args.vorn)

    checker = Checker()
    blocks = []
    for name, sections in EXAMPLES.items():
        blocks += markdown_blocks(root, name, sections, checker)
    for page in ("vorn.1", "vorn-batch.1"):
        blocks += man_blocks(os.path.join(root, "doc", page))
    check_messages(root, checker)
    with tempfile.TemporaryDirectory() as work:
        scratch, env = scratch_folder(root, vorn, work)
        check_decoding(root, vorn, work, checker)
        for block in blocks:
            if block.where != "scratch":
                continue
            if block.lines and block.lines[0].startswith("$ "):
                checker.transcript(block, scratch, env)
            else:
                checker.script(block, scratch, env)
        tree_blocks = [b for b in blocks if b.where == "tree"]
        if args.quick_start:
            quick_start(root, tree_blocks, work, checker)
        else:
            checker.skipped += [f"{b.origin} (the Quick start: --quick-start)" for b in tree_blocks]
    for line in checker.skipped:
        print(f"not run: {line}")
    for line in checker.failures:
        print(f"FAILED: {line}")
    print(f"check_docs: {checker.messages} messages in both exit-code tables, "
          f"{checker.decoded} opcodes decoded or not as the docs say, "
          f"{checker.ran} examples run, {len(checker.skipped)} not run, "
          f"{len(checker.failures)} failed")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
