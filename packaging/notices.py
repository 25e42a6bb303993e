#!/usr/bin/env python3
"""What an artifact carries of other people's code, from the build's own facts.

    notices.py facts --map vorn.map [--map vorn-batch.map] | --compiler em++ --into vorn.html
                     --out components.json
    notices.py text --facts components.json --out NOTICES
    notices.py copyright --facts components.json --base packaging/copyright --out copyright
    notices.py built-using --facts components.json
    notices.py spdx --facts components.json --artifact FILE --out FILE.spdx.json

`facts` reads the linker's map (GNU ld -Map) of each program that the artifact holds, named
after its map: every archive that gave the link a member, and every object file it loaded,
outside the build tree. Each file's Debian package, source package and version come from dpkg on
the build machine, with the programs that took code from it. An emscripten link has no map: its
libraries are the compiler's own, in the package that holds it. A package whose licence is not
in the table below stops the build: a library added to a link must be added here too. `spdx`
lists every file of the artifact, and the libraries that each program in it links.
"""
import argparse
import hashlib
import io
import json
import os
import re
import subprocess
import sys
import tarfile
import zipfile
from datetime import datetime, timezone

# Source package -> (what it gives an artifact, SPDX licence, Debian licence texts).
GLIBC = ("the GNU C library: libc, libm and the start files", "LGPL-2.1-or-later",
         ["/usr/share/common-licenses/LGPL-2.1"])
GCC = ("the GNU C++ library and the GCC runtime: libstdc++, libgcc, libgcc_eh",
       "GPL-3.0-or-later WITH GCC-exception-3.1", ["/usr/share/common-licenses/GPL-3"])
LICENCES = {
    "glibc": GLIBC,
    "cross-toolchain-base": GLIBC,
    "gcc-12": GCC,
    "gcc-12-cross": GCC,
    "gcc-mingw-w64": GCC,
    "mingw-w64": ("the mingw-w64 runtime: the C runtime start-up, import libraries, winpthreads",
                  "ZPL-2.1 AND LicenseRef-public-domain AND MIT", []),
    "libzstd": ("zstd's compression library (vorn-batch --compress)", "BSD-3-Clause OR GPL-2.0-only",
                []),
    "sqlite3": ("SQLite, the database of vorn-batch's index.sqlite", "LicenseRef-public-domain", []),
    "openssl": ("OpenSSL's libcrypto: the SHA-256 and MD5 digests of vorn-batch", "Apache-2.0",
                ["/usr/share/common-licenses/Apache-2.0"]),
    # libfuzzy's own files are GPL-2+; the package's GPL-2-only and public-domain files are those
    # of the ssdeep program, and its edit_dist.o, under other terms, is not called by fuzzy.o.
    "ssdeep": ("ssdeep's libfuzzy: the ssdeep digest of vorn-batch", "GPL-2.0-or-later",
               ["/usr/share/common-licenses/GPL-2"]),
    "tlsh": ("TLSH's libtlsh: the TLSH digest of vorn-batch", "Apache-2.0",
             ["/usr/share/common-licenses/Apache-2.0"]),
    "emscripten": ("emscripten's C and C++ libraries (musl, libc++, libc++abi, compiler-rt, "
                   "dlmalloc) and its JavaScript runtime",
                   "(MIT OR NCSA) AND Apache-2.0 WITH LLVM-exception", []),
}
# Data compiled into vorn-batch from another project (not a link: in vorn's own sources).
PEFILE_DATA = [
    "pefile's ordlookup tables (Copyright 2004-2017 Ero Carrera), as src/batch/ordinal_names.cpp",
    "  the names pefile gives to imports by ordinal of ws2_32, wsock32 and oleaut32 (vorn-batch's",
    "  import hash)",
    "  licence: BSD-3-Clause (packaging/copyright, and the copyright file of Debian's python3-pefile)",
]
# The licences above that SPDX's list lacks, as an SPDX document must spell them out.
EXTRACTED = {
    "LicenseRef-public-domain": "Public domain: the authors gave up their copyright, as the "
                                "package's copyright file records for these files.",
}


def run(*command):
    return subprocess.run(command, check=True, capture_output=True, text=True).stdout


def linked_files(map_path):
    """The archives that gave the link a member, and the object files it loaded."""
    files = set()
    with open(map_path, encoding="utf-8", errors="replace") as lines:
        in_members = False
        for line in lines:
            if line.startswith("Archive member included"):
                in_members = True
                continue
            if in_members and re.match(r"^(Discarded input sections|Allocating common|Memory Configuration)", line):
                in_members = False
            member = re.match(r"^(/\S+\.a)\(", line) if in_members else None
            if member:
                files.add(member.group(1))
            load = re.match(r"^LOAD (/\S+\.o(bj)?)$", line.rstrip("\n"))
            if load:
                files.add(load.group(1))
    return sorted({os.path.realpath(f) for f in files})


def package_of(path):
    """The Debian package that holds a file: "libc6-dev:amd64: /usr/lib/..." gives libc6-dev."""
    owner = run("dpkg-query", "--search", path).splitlines()[0]
    return owner.split(": ")[0].split(":")[0]


def facts(args):
    # The program -> the files outside the build tree that its link took code from.
    if args.map:
        links = {os.path.basename(m).removesuffix(".map"): linked_files(m) for m in args.map}
    else:
        compiler = run("sh", "-c", f'command -v "{args.compiler}"').strip()
        links = {args.into: [os.path.realpath(compiler)]}
    packages, programs = {}, {}
    for program, files in sorted(links.items()):
        for path in files:
            package = package_of(path)
            name = os.path.basename(args.compiler if args.compiler else path)
            packages.setdefault(package, []).append(name)
            programs.setdefault(package, set()).add(program)
    components = []
    for package in sorted(packages):
        # One entry of each architecture installed (libzstd-dev for amd64 and arm64): the first.
        source, source_version, version = run(
            "dpkg-query", "--show", "--showformat=${source:Package}\\n${source:Version}\\n${Version}\\n",
            package).split("\n")[:3]
        if source not in LICENCES:
            sys.exit(f"notices.py: the link takes {', '.join(packages[package])} from {package} "
                     f"(source {source}), whose licence packaging/notices.py does not know: add it there")
        what, licence, texts = LICENCES[source]
        components.append({
            "package": package, "version": version, "source": source, "source_version": source_version,
            "what": what, "licence": licence, "files": sorted(set(packages[package])),
            "into": sorted(programs[package]),
            "texts": texts + [f"/usr/share/doc/{package}/copyright"],
        })
    write(args.out, json.dumps(components, indent=1) + "\n")


def load(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def write(path, text):
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def rebuild_text(sources):
    return (f"vorn's sources: {sources}. Every artifact rebuilds from them, bit for bit, with\n"
            "`bash packaging/release.sh` on Debian 12 (their README's Install section says how);\n"
            "to link vorn with another build of these libraries, build it with that toolchain.\n")


def text(args):
    out = ["vorn is MIT licensed (LICENSE). This artifact also holds code of the libraries below,",
           "linked in statically or compiled into it, as the build machine's Debian packages had them.",
           ""]
    for c in load(args.facts):
        out += [f"{c['package']} {c['version']} (Debian source package {c['source']} {c['source_version']})",
                f"  {c['what']}", f"  linked into: {', '.join(c['into'])}",
                f"  from: {', '.join(c['files'])}", f"  licence: {c['licence']}",
                f"  licence texts: {', '.join(c['texts'])}", ""]
    out += PEFILE_DATA + [""]
    write(args.out, "\n".join(out) + rebuild_text(args.sources))


def copyright(args):
    """The package's copyright file: vorn's own, then a stanza for each library linked in."""
    with open(args.base, encoding="utf-8") as f:
        base = f.read().rstrip("\n")
    # One paragraph for the programs: vorn's own code and each library's, under all their licences.
    components = load(args.facts)
    licences = {}
    for c in components:
        licences.setdefault(c["licence"], c["texts"])
    programs = sorted({p for c in components for p in c["into"]})
    binary = ["Files: " + " ".join(f"usr/bin/{p}" for p in programs), "Copyright: 2026 the vorn authors"]
    binary += [f" the authors of {what}" for what in dict.fromkeys(c["what"] for c in components)]
    binary.append("License: " + " and ".join(["Expat"] + list(licences)))
    binary.append(f"Comment: {' and '.join(programs)} {'are' if len(programs) > 1 else 'is'} linked statically with, as the build machine's "
                  "packages had them:")
    for c in components:
        binary.append(f" {c['package']} {c['version']} (source package {c['source']} {c['source_version']})"
                      f" linked into: {', '.join(c['into'])}; from: {', '.join(c['files'])}")
    stanzas = ["\n".join(binary)]
    bodies = [f"License: {name}\n On Debian systems the licence texts are in {', '.join(texts)}."
              for name, texts in licences.items()]
    # The header says where vorn's sources are and how to rebuild, as the LGPL asks of a static link.
    header, rest = base.split("\n\n", 1)
    header += f"\nSource: {args.sources}\nComment:" + "".join(
        "\n " + (line.replace(f"vorn's sources: {args.sources}. ", "") or ".")
        for line in rebuild_text(args.sources).rstrip("\n").split("\n"))
    write(args.out, "\n\n".join([header, rest] + stanzas + bodies) + "\n")


def built_using(args):
    seen = sorted({(c["source"], c["source_version"]) for c in load(args.facts)})
    print(", ".join(f"{source} (= {version})" for source, version in seen))


def members(artifact):
    """The regular files that an artifact installs or unpacks: (path, contents), in order of path."""
    if artifact.endswith(".deb"):
        data = subprocess.run(["dpkg-deb", "--fsys-tarfile", artifact], check=True, capture_output=True).stdout
        tar = tarfile.open(fileobj=io.BytesIO(data))
    elif artifact.endswith(".tar.gz"):
        tar = tarfile.open(artifact)
    else:
        with zipfile.ZipFile(artifact) as z:
            return sorted((n, z.read(n)) for n in z.namelist() if not n.endswith("/"))
    with tar:
        return sorted((m.name.removeprefix("./"), tar.extractfile(m).read()) for m in tar.getmembers() if m.isfile())


def spdx_ref(kind, name):
    return f"SPDXRef-{kind}-" + re.sub(r"[^A-Za-z0-9.-]", "-", name)


def spdx(args):
    components = load(args.facts)
    with open(args.artifact, "rb") as f:
        digest = hashlib.sha256(f.read()).hexdigest()
    name = os.path.basename(args.artifact)
    created = datetime.fromtimestamp(int(os.environ["SOURCE_DATE_EPOCH"]), timezone.utc)
    # Every file the artifact holds, each program with the libraries linked into it.
    files, contains, sha1s = [], [], []
    for path, data in members(args.artifact):
        sha1 = hashlib.sha1(data).hexdigest()
        sha1s.append(sha1)
        files.append({"SPDXID": spdx_ref("File", path), "fileName": "./" + path,
                      "checksums": [{"algorithm": "SHA1", "checksumValue": sha1},
                                    {"algorithm": "SHA256", "checksumValue": hashlib.sha256(data).hexdigest()}],
                      "licenseConcluded": "NOASSERTION", "copyrightText": "NOASSERTION"})
        contains.append({"spdxElementId": "SPDXRef-Package-vorn", "relationshipType": "CONTAINS",
                         "relatedSpdxElement": spdx_ref("File", path)})
        # A program lies in the deb's usr/bin, or at the top of a tarball's or zip's one folder.
        where, _, program = path.rpartition("/")
        if where == "usr/bin" or (where and "/" not in where):
            contains += [{"spdxElementId": spdx_ref("File", path), "relationshipType": "STATIC_LINK",
                          "relatedSpdxElement": spdx_ref("Package", c["package"])}
                         for c in components if program.removesuffix(".exe") in c["into"]]
    # As SPDX defines it: the SHA-1 of the files' SHA-1s, sorted and joined.
    verification = hashlib.sha1("".join(sorted(sha1s)).encode()).hexdigest()
    packages = [{
        "SPDXID": "SPDXRef-Package-vorn", "name": "vorn", "versionInfo": args.version,
        "packageFileName": name, "downloadLocation": args.sources_url or "NOASSERTION", "filesAnalyzed": True,
        "packageVerificationCode": {"packageVerificationCodeValue": verification},
        "checksums": [{"algorithm": "SHA256", "checksumValue": digest}],
        "licenseConcluded": "NOASSERTION", "licenseDeclared": "MIT", "copyrightText": "NOASSERTION",
        "supplier": "Organization: the vorn authors",
    }]
    relationships = [{"spdxElementId": "SPDXRef-DOCUMENT", "relationshipType": "DESCRIBES",
                      "relatedSpdxElement": "SPDXRef-Package-vorn"}] + contains
    for c in components:
        ref = spdx_ref("Package", c["package"])
        packages.append({
            "SPDXID": ref, "name": c["package"], "versionInfo": c["version"],
            "downloadLocation": "NOASSERTION", "filesAnalyzed": False, "supplier": "Organization: Debian",
            "sourceInfo": f"Debian source package {c['source']} {c['source_version']}",
            "licenseConcluded": "NOASSERTION", "licenseDeclared": c["licence"], "copyrightText": "NOASSERTION",
            "comment": f"{c['what']}; linked into {', '.join(c['into'])} from {', '.join(c['files'])}",
            "externalRefs": [{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                              "referenceLocator": f"pkg:deb/debian/{c['package']}@{c['version']}"}],
        })
        relationships.append({"spdxElementId": "SPDXRef-Package-vorn", "relationshipType": "STATIC_LINK",
                              "relatedSpdxElement": ref})
    used = sorted({ref for c in components for ref in re.findall(r"LicenseRef-[\w.-]+", c["licence"])})
    document = {
        "spdxVersion": "SPDX-2.3", "dataLicense": "CC0-1.0", "SPDXID": "SPDXRef-DOCUMENT",
        "name": name, "documentNamespace": f"https://spdx.org/spdxdocs/{name}-{digest}",
        "creationInfo": {"created": created.strftime("%Y-%m-%dT%H:%M:%SZ"),
                         "creators": ["Tool: vorn packaging/notices.py"]},
        "packages": packages, "files": files, "relationships": relationships,
    }
    if used:
        document["hasExtractedLicensingInfos"] = [{"licenseId": ref, "extractedText": EXTRACTED[ref]}
                                                  for ref in used]
    write(args.out, json.dumps(document, indent=1, sort_keys=True) + "\n")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("facts")
    p.add_argument("--map", action="append", help="a program's linker map, named as the program")
    p.add_argument("--compiler")
    p.add_argument("--into", help="with --compiler: the file that its libraries are compiled into")
    p.add_argument("--out", required=True)
    for name in ("text", "copyright", "built-using", "spdx"):
        p = sub.add_parser(name)
        p.add_argument("--facts", required=True)
        if name != "built-using":
            p.add_argument("--out", required=True)
        if name in ("text", "copyright"):
            p.add_argument("--sources", required=True, help="where vorn's sources are")
        if name == "copyright":
            p.add_argument("--base", required=True)
        if name == "spdx":
            p.add_argument("--artifact", required=True)
            p.add_argument("--version", required=True)
            p.add_argument("--sources-url", default="")
    args = parser.parse_args()
    commands = {"facts": facts, "text": text, "copyright": copyright, "built-using": built_using, "spdx": spdx}
    commands[args.command](args)


if __name__ == "__main__":
    main()
