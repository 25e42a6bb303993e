#!/usr/bin/env python3
"""db_rows.py INDEX.SQLITE: every row of vorn-batch's database in an order of its own, one line
a row, for comparing two batches that should agree (a local run and a run over hosts): the
images by path, the other tables by path and number. Leaves out the row ids, which follow the
order the results came in."""
import sqlite3
import sys

TABLES = {
    "images": "path",
    "sections": "path, number",
    "imports": "path, number",
    "exports": "path, number",
}

db = sqlite3.connect(f"file:{sys.argv[1]}?mode=ro", uri=True)
db.text_factory = bytes
out = sys.stdout.buffer
for table, order in TABLES.items():
    columns = [row[1] for row in db.execute(f"PRAGMA table_info({table})") if row[1] != "id"]
    for row in db.execute(f"SELECT {', '.join(columns)} FROM {table} ORDER BY {order}"):
        out.write(table.encode() + b"\t" + b"\t".join(repr(v).encode() for v in row) + b"\n")
