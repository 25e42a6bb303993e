#!/usr/bin/env python3
"""Runs the shell examples of the README, the other docs and the man pages; checks what they print.

Also holds the program's messages (src/) to the README's table of exit codes and the man page's
EXIT STATUS, both ways, each with its exit code and stream; and `vorn-batch --help` to
vorn-batch.1, both ways: the options of the help (with the words of their values) to the page's
OPTIONS entries and to its SYNOPSIS, the codes of the help's "Exit status:" paragraph to the
page's EXIT STATUS.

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
    (re.compile(r"--slurm\b"), "needs a Slurm cluster (tests/tools/batch_slurm.sh runs it)"),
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
        self.batch_options = 0
        self.batch_codes = 0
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


def roff_text(line):
    """The text of a font macro line (.B, .I, .BI, .BR, .IR, .RB, ...) as roff sets it: .B and
    .I join their arguments with a space, the macros of two fonts without one."""
    macro, _, rest = line.partition(" ")
    words = [m.group(1) if m.group(1) is not None else m.group(2)
             for m in re.finditer(r'"([^"]*)"|(\S+)', rest)]
    text = (" " if macro in (".B", ".I") else "").join(words)
    text = re.sub(r"\\f[BIRP]", "", text).replace("\\(dq", '"')
    return unroff(text)


def man_section(text, name):
    """The lines of a man page's section, without its .SH line."""
    lines = text.split("\n")
    start = lines.index(f".SH {name}") + 1
    end = next((i for i in range(start, len(lines)) if lines[i].startswith(".SH")), len(lines))
    return lines[start:end]


def man_tags(lines):
    """The tags of a section's .TP entries: the text of the line after each .TP."""
    return [roff_text(lines[i + 1]) for i in range(len(lines) - 1) if lines[i] == ".TP"]


# An option of the help or a tag of the page's OPTIONS: the option and its other names ("-h,
# --help"), then the words of its value in capitals, or a value it may have ("[=LEVEL]"). In the
# help, two spaces come before it and two spaces before its text, or the end of the line.
OPTION = r"(--?[A-Za-z][-\w]*(?:, --?[A-Za-z][-\w]*)*)((?: [A-Z][A-Z0-9_]*)*|\[=[A-Z][A-Z0-9_]*\])"
HELP_OPTION = re.compile(r"^  " + OPTION + r"(?:  |$)", re.M)
OPTION_NAME = re.compile(r"(?<![\w-])(--?[A-Za-z][-\w]*)")


def help_exit_codes(help_text, checker):
    """The codes of the help's "Exit status:" paragraph: clauses separated by ";", each starting
    with its code or codes ("130 or 143")."""
    start = help_text.find("Exit status:")
    if start < 0:
        checker.fail("vorn-batch --help", 'no "Exit status:" paragraph')
        return set()
    paragraph = help_text[start + len("Exit status:"):].split("\n\n")[0]
    codes = set()
    for clause in " ".join(paragraph.split()).split(";"):
        lead = re.match(r"\s*(\d+(?:\s*(?:,|or|and)\s*\d+)*)(?!\S)", clause)
        if not lead:
            checker.fail("vorn-batch --help", f'"Exit status:" clause without its code: {clause!r}')
            continue
        codes.update(int(code) for code in re.findall(r"\d+", lead.group(1)))
    return codes


def check_batch_reference(root, batch, checker):
    """vorn-batch --help and vorn-batch.1: the same options with the same values, in OPTIONS and
    in SYNOPSIS, and the same exit codes, both ways."""
    done = subprocess.run([batch, "--help"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    help_text = done.stdout.decode("utf-8", "replace")
    if done.returncode != 0 or not help_text:
        checker.fail("vorn-batch --help", f"exit {done.returncode}: {done.stderr.decode()!r}")
        return
    help_options = {name: value.split() for names, value in HELP_OPTION.findall(help_text)
                    for name in names.split(", ")}
    if not help_options:
        checker.fail("vorn-batch --help", "no option found in it")
    help_codes = help_exit_codes(help_text, checker)

    page = open(os.path.join(root, "doc", "vorn-batch.1"), encoding="utf-8").read()
    page_options = {}
    for tag in man_tags(man_section(page, "OPTIONS")):
        entry = re.fullmatch(OPTION, tag.strip())
        if not entry:
            checker.fail("vorn-batch.1 OPTIONS", f"an entry that is no option: {tag!r}")
            continue
        for name in entry.group(1).split(", "):
            page_options[name] = entry.group(2).split()
    page_codes = set()
    for tag in man_tags(man_section(page, "EXIT STATUS")):
        if not re.fullmatch(r"\d+(?:\s*(?:,|or|and)\s*\d+)*", tag.strip()):
            checker.fail("vorn-batch.1 EXIT STATUS", f"an entry that is no exit code: {tag!r}")
            continue
        page_codes.update(int(code) for code in re.findall(r"\d+", tag))
    synopsis = " ".join(roff_text(line) for line in man_section(page, "SYNOPSIS")
                        if line.startswith(".") and line != ".br")

    def shown(name, value):
        if value and value[0].startswith("[="):
            return name + value[0]
        return " ".join([name] + value)

    for name, value in sorted(help_options.items()):
        checker.batch_options += 1
        if name not in page_options:
            checker.fail("vorn-batch.1 OPTIONS", f"no entry for {shown(name, value)!r}, which "
                                                 f"vorn-batch --help has")
        elif page_options[name] != value:
            checker.fail("vorn-batch.1 OPTIONS", f"{shown(name, page_options[name])!r}, but "
                                                 f"vorn-batch --help has {shown(name, value)!r}")
        if not re.search(re.escape(shown(name, value)) + r"(?![\w-])", synopsis):
            checker.fail("vorn-batch.1 SYNOPSIS", f"no {shown(name, value)!r}, which "
                                                  f"vorn-batch --help has")
    for name in sorted(set(page_options) - set(help_options)):
        checker.fail("vorn-batch.1 OPTIONS", f"an entry for {name}, which vorn-batch --help lacks")
    for name in sorted(set(OPTION_NAME.findall(synopsis)) - set(help_options)):
        checker.fail("vorn-batch.1 SYNOPSIS", f"{name}, which vorn-batch --help lacks")
    for code in sorted(help_codes | page_codes):
        checker.batch_codes += 1
        if code not in page_codes:
            checker.fail("vorn-batch.1 EXIT STATUS", f"no entry for {code}, which the "
                                                     f'"Exit status:" of vorn-batch --help has')
        if code not in help_codes:
            checker.fail("vorn-batch --help", f'no {code} in its "Exit status:", which '
                                              f"vorn-batch.1 EXIT STATUS has")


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
    check_batch_reference(root, os.path.join(os.path.dirname(vorn), "vorn-batch"), checker)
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
          f"{checker.batch_options} options and {checker.batch_codes} exit codes of "
          f"vorn-batch --help in vorn-batch.1, "
          f"{checker.ran} examples run, {len(checker.skipped)} not run, "
          f"{len(checker.failures)} failed")
    return 1 if checker.failures else 0


if __name__ == "__main__":
    sys.exit(main())
