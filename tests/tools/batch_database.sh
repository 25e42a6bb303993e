#!/usr/bin/env bash
# batch_database.sh VORN_BATCH: REPORTS/index.sqlite on every path that could leave it behind
# its reports. After each run: integrity_check is ok, the rows of every image are those of a
# report in place (no row without its report, no row whose image row is gone), a path has one
# set of rows, and each report made has its rows, its SHA-256 that of index.tsv.
#  - a batch, a re-run that skips it all, --redo;
#  - SIGINT mid-batch, then the re-run; kill -9 of the controller mid-batch, then the re-run;
#  - an image replaced, and one whose report can no longer be made: their rows follow;
#  - a journal that cannot be opened: the run says so and does not begin (exit 2);
#  - --no-database removes the database; a file that is none is refused (exit 2).
set -euo pipefail
export LC_ALL=C
root=$(cd "$(dirname "$0")/../.." && pwd)
batch=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() {
    echo "batch_database: $*" >&2
    exit 1
}

# consistent REPORTS [IMAGES]: the checks of the header; with IMAGES, also that every report made
# has its rows. Prints the count of images with rows.
consistent() {
    python3 - "$1" "${2:-}" <<'EOF'
import os, sqlite3, sys
reports, all_rows = sys.argv[1], sys.argv[2] == "all"
# Read and write: after a kill -9 the first reader rolls the journal of the commit cut short back.
db = sqlite3.connect(f"{reports}/index.sqlite")
def fail(why):
    sys.exit(f"batch_database: {reports}: {why}")
if db.execute("PRAGMA integrity_check").fetchone()[0] != "ok":
    fail("integrity_check")
rows = {path: sha for path, sha in db.execute("SELECT path, sha256 FROM images")}
for table in ("sections", "imports", "exports"):
    orphans = db.execute(f"SELECT COUNT(*) FROM {table} WHERE image NOT IN (SELECT id FROM images)"
                         f" OR path <> (SELECT path FROM images WHERE id = image)").fetchone()[0]
    if orphans:
        fail(f"{orphans} rows of {table} without their image")
for path in rows:
    if not os.path.isfile(os.path.join(reports, path + ".txt")):
        fail(f"rows of {path}, which has no report")
made = {}
# After a kill -9 the lines of the run are in its journal, which the next run folds in.
for name in ("index.tsv", ".vorn-batch-journal"):
    if not os.path.exists(os.path.join(reports, name)):
        continue
    with open(os.path.join(reports, name), encoding="utf-8", errors="surrogateescape") as index:
        for line in index:
            f = line.rstrip("\n").split("\t")
            if f[1] != "-":
                made[f[0]] = f[9]
            else:
                made.pop(f[0], None)
for path, sha in rows.items():
    if made.get(path) != sha:
        fail(f"{path}: sha256 {sha} in the database, {made.get(path)} in index.tsv")
if all_rows and set(made) != set(rows):
    fail(f"reports without rows: {sorted(set(made) - set(rows))[:5]}")
print(len(rows))
EOF
}
# The reports under $1, 0 before it is made.
count() { { find "$1" -name '*.txt' 2>/dev/null || true; } | wc -l; }

in=$work/in
mkdir -p "$in/small" "$in/big" "$in/dll"
cp "$root/tests/images/console_O2.exe" "$root/tests/images/big_text.exe" "$root/tests/images/ordinals.dll" "$work/"
for i in $(seq 150); do ln "$work/console_O2.exe" "$in/small/$i.exe"; done
for i in $(seq 30); do ln "$work/big_text.exe" "$in/big/$i.exe"; done  # 14 MB of report each
for i in $(seq 20); do ln "$work/ordinals.dll" "$in/dll/$i.dll"; done
total=200

# A batch, a re-run, --redo.
"$batch" --jobs 2 "$in" "$work/r" >/dev/null 2>"$work/err" || fail "first run: exit $?: $(cat "$work/err")"
[ "$(consistent "$work/r" all)" -eq "$total" ] || fail "first run: not every image has rows"
imports=$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM imports").fetchone()[0])' "$work/r/index.sqlite")
[ "$imports" -gt 0 ] || fail "no import rows"
"$batch" --jobs 2 "$in" "$work/r" >"$work/summary" 2>&1 || fail "re-run: exit $?"
grep -q " $total skipped, " "$work/summary" || fail "re-run: $(cat "$work/summary")"
"$batch" --jobs 2 --redo "$in" "$work/r" >/dev/null 2>&1 || fail "--redo: exit $?"
[ "$(consistent "$work/r" all)" -eq "$total" ] || fail "--redo"
[ "$(python3 -c 'import sqlite3, sys; print(sqlite3.connect(sys.argv[1]).execute("SELECT COUNT(*) FROM imports").fetchone()[0])' "$work/r/index.sqlite")" -eq "$imports" ] ||
    fail "--redo: the import rows are not those of one run"

# Stopped mid-batch by SIGINT and by kill -9: consistent, and the re-run completes it.
for how in INT KILL; do
    out=$work/stopped-$how
    # Started by a subshell, so that this shell has no job to announce as killed.
    pid=$("$batch" --jobs 2 "$in" "$out" >/dev/null 2>&1 & echo $!)
    for _ in $(seq 400); do
        [ "$(count "$out")" -lt 40 ] || break
        sleep 0.01
    done
    kill "-$how" "$pid"
    for _ in $(seq 500); do
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.01
    done
    made=$(count "$out")
    [ "$made" -lt "$total" ] || fail "$how: the batch ended before it was stopped"
    consistent "$out" >/dev/null
    "$batch" --jobs 2 "$in" "$out" >"$work/summary" 2>&1 || fail "$how: the run after: exit $?"
    grep -q "^vorn-batch: $total images, $total reports, .* [1-9][0-9]* skipped, " "$work/summary" ||
        fail "$how: the run after did all again: $(cat "$work/summary")"
    [ "$(consistent "$out" all)" -eq "$total" ] || fail "$how: the run after"
done

# An image replaced by another: its rows are the new image's. One whose report cannot be put in
# place (its name taken by a folder): its rows go with its report.
rm "$in/small/1.exe"
cp "$work/ordinals.dll" "$in/small/1.exe"
touch -d '+1 minute' "$in/small/2.exe"
rm "$work/r/small/2.exe.txt"
mkdir "$work/r/small/2.exe.txt"
status=0
"$batch" --jobs 2 "$in" "$work/r" >/dev/null 2>&1 || status=$?
[ "$status" -eq 1 ] || fail "a report that cannot be made: exit $status"
[ "$(consistent "$work/r")" -eq $((total - 1)) ] || fail "the image without a report still has rows"
python3 - "$work/r/index.sqlite" "$(sha256sum <"$work/ordinals.dll" | cut -d ' ' -f 1)" <<'EOF' || fail "the replaced image's rows"
import sqlite3, sys
db = sqlite3.connect(sys.argv[1])
sha, exports = db.execute("SELECT sha256, (SELECT COUNT(*) FROM exports WHERE path = 'small/1.exe') FROM images WHERE path = 'small/1.exe'").fetchone()
sys.exit(sha != sys.argv[2] or exports == 0)
EOF
rmdir "$work/r/small/2.exe.txt"

# SQLite cannot open its journal: the batch does not begin (exit 2), and says why.
rm -f "$work/r/index.sqlite-journal"  # left empty by the last commit
mkdir "$work/r/index.sqlite-journal"
status=0
"$batch" --jobs 2 "$in" "$work/r" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "a journal that cannot be opened: exit $status"
grep -q "^vorn-batch: cannot open .*index.sqlite: .*--no-database" "$work/err" || fail "no message of the database: $(cat "$work/err")"
rmdir "$work/r/index.sqlite-journal"
"$batch" --jobs 2 "$in" "$work/r" >/dev/null 2>&1 || fail "the run after: exit $?"
[ "$(consistent "$work/r" all)" -eq "$total" ] || fail "the run after the database failed"

# --no-database: none, and one there goes, said once.
"$batch" --no-database "$in" "$work/r" >/dev/null 2>"$work/err" || fail "--no-database: exit $?"
[ ! -e "$work/r/index.sqlite" ] || fail "--no-database left index.sqlite"
grep -q "removed .*index.sqlite" "$work/err" || fail "--no-database said: $(cat "$work/err")"
# A file that is no database: refused, with the way out.
echo "not a database, but long enough to be read as one's header, which it is not" >"$work/r/index.sqlite"
status=0
"$batch" "$in" "$work/r" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "a file that is no database: exit $status"
grep -q "index.sqlite: .*--no-database" "$work/err" || fail "a file that is no database: $(cat "$work/err")"
echo "batch_database: ok"
