/*
 * Keeps the results of a batch in a SQLite file: one row per image, with its sections, imports and
 * exports in tables keyed by that row's id. open must succeed first; it checks the file, builds
 * the tables and prepares the statements that holds, add and drop reuse. Writes gather in one
 * transaction, which begin opens and commit closes at intervals, so several images may share a
 * commit. The first error goes through fail, which rolls the transaction back; from then on holds
 * answers true and nothing more is written.
 */
#include "batch/database.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string_view>

#include "batch/messages.hpp"
#include "report/facts.hpp"

// A static program has no loader to open SQLite's loadable extensions with, which vorn-batch
// never asks for: linked with --wrap=dlopen, SQLite's one call of it ends here, and the C
// library's dlopen, which warns in a static link, is not referred to.
extern "C" void* __wrap_dlopen(const char*, int) { return nullptr; }  // NOLINT

namespace vorn::batch {
namespace {

// Stored in the file as user_version. In open an equal number leaves the tables alone, a lower one
// rebuilds them and a higher one is refused. A change to the columns in kTables needs a higher
// number here, or files already made keep their old tables.
constexpr int kSchema = 2;
// The tables of an earlier version, which lack columns: dropped, so that the next run makes the
// reports again for rows of this one.
constexpr const char* kEarlier = R"sql(
DROP VIEW IF EXISTS rwx_sections;
DROP VIEW IF EXISTS imphash_groups;
DROP VIEW IF EXISTS rich_header_groups;
DROP VIEW IF EXISTS debug_guid_groups;
DROP VIEW IF EXISTS notable_sections;
DROP TABLE IF EXISTS images;
DROP TABLE IF EXISTS sections;
DROP TABLE IF EXISTS imports;
DROP TABLE IF EXISTS exports;
)sql";
// SQLITE_STATIC, without its C cast: the bytes outlive the statement's step.
const sqlite3_destructor_type kStatic = nullptr;

// The tables hold what the report says, the field names of PE/COFF in snake case. Names are
// TEXT where their bytes are UTF-8, BLOB otherwise, as the image holds them. The rows of an
// image are keyed by its id, which keeps the indexes small; each row names its path too.
constexpr const char* kTables = R"sql(
CREATE TABLE IF NOT EXISTS images(
    id INTEGER PRIMARY KEY,
    path TEXT NOT NULL UNIQUE,
    sha256 TEXT,
    md5 TEXT,
    sha1 TEXT,
    size INTEGER,
    exit_code INTEGER,
    message TEXT,
    imphash TEXT,
    report_size INTEGER,
    compressed_size INTEGER,
    machine INTEGER,
    time_stamp INTEGER,
    characteristics INTEGER,
    magic INTEGER,
    subsystem INTEGER,
    dll_characteristics INTEGER,
    entry_point INTEGER,
    image_base INTEGER,
    size_of_image INTEGER,
    checksum INTEGER,
    number_of_sections INTEGER,
    export_name TEXT,
    complete INTEGER,
    authentihash TEXT,
    ssdeep TEXT,
    tlsh TEXT,
    rich_header_hash TEXT,
    debug_path TEXT,
    debug_guid TEXT,
    debug_age INTEGER,
    overlay_offset INTEGER,
    overlay_size INTEGER,
    entropy REAL,
    mtime_ns INTEGER,
    ctime_ns INTEGER,
    inode INTEGER);
CREATE TABLE IF NOT EXISTS sections(
    image INTEGER NOT NULL,
    number INTEGER NOT NULL,
    path TEXT NOT NULL,
    name TEXT,
    virtual_address INTEGER,
    virtual_size INTEGER,
    raw_pointer INTEGER,
    raw_size INTEGER,
    characteristics INTEGER,
    md5 TEXT,
    entropy REAL,
    PRIMARY KEY(image, number)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS imports(
    image INTEGER NOT NULL,
    number INTEGER NOT NULL,
    path TEXT NOT NULL,
    module TEXT COLLATE NOCASE,
    function TEXT,
    hint INTEGER,
    ordinal INTEGER,
    rva INTEGER,
    PRIMARY KEY(image, number)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS exports(
    image INTEGER NOT NULL,
    number INTEGER NOT NULL,
    path TEXT NOT NULL,
    name TEXT,
    ordinal INTEGER,
    rva INTEGER,
    PRIMARY KEY(image, number)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS images_sha256 ON images(sha256);
CREATE INDEX IF NOT EXISTS images_imphash ON images(imphash);
CREATE INDEX IF NOT EXISTS images_md5 ON images(md5);
CREATE INDEX IF NOT EXISTS images_sha1 ON images(sha1);
CREATE INDEX IF NOT EXISTS images_authentihash ON images(authentihash);
CREATE INDEX IF NOT EXISTS images_rich_header_hash ON images(rich_header_hash);
CREATE INDEX IF NOT EXISTS images_debug_guid ON images(debug_guid);
CREATE INDEX IF NOT EXISTS imports_function ON imports(function);
CREATE INDEX IF NOT EXISTS imports_module ON imports(module);
CREATE INDEX IF NOT EXISTS exports_name ON exports(name);
CREATE VIEW IF NOT EXISTS rwx_sections AS
    SELECT path, number, name, characteristics FROM sections
    WHERE (characteristics & 0xA0000000) = 0xA0000000;
CREATE VIEW IF NOT EXISTS imphash_groups AS
    SELECT imphash, COUNT(*) AS images, MIN(path) AS example FROM images
    WHERE imphash IS NOT NULL GROUP BY imphash;
CREATE VIEW IF NOT EXISTS rich_header_groups AS
    SELECT rich_header_hash, COUNT(*) AS images, MIN(path) AS example FROM images
    WHERE rich_header_hash IS NOT NULL GROUP BY rich_header_hash HAVING COUNT(*) > 1;
CREATE VIEW IF NOT EXISTS debug_guid_groups AS
    SELECT debug_guid, COUNT(*) AS images, MIN(path) AS example, MIN(debug_path) AS debug_path
    FROM images WHERE debug_guid IS NOT NULL GROUP BY debug_guid HAVING COUNT(*) > 1;
CREATE VIEW IF NOT EXISTS notable_sections AS
    SELECT path, number, name, characteristics, entropy,
           (characteristics & 0xA0000000) = 0xA0000000 AS rwx, entropy >= 7.2 AS packed
    FROM sections WHERE (characteristics & 0xA0000000) = 0xA0000000 OR entropy >= 7.2;
)sql";

// Decodes each character and checks the code too, so overlong forms, surrogates and codes above
// 0x10FFFF fail. E2 82 AC has two bytes to follow and gives 2, then 0x82, then 0x20AC, which is at
// least 0x800 and passes; E0 80 AF gives 0x2F and fails. Empty text passes.
bool is_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        std::size_t more = 0;
        uint32_t least = 0;
        if (c < 0x80) {
            ++i;
            continue;
        }
        if (c >= 0xC2 && c <= 0xDF) {
            more = 1;
            least = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            more = 2;
            least = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            more = 3;
            least = 0x10000;
        } else {
            return false;
        }
        // The last byte needed is at i + more, so that index must lie inside the text: E2 82 alone
        // gives 2 with a size of 2 and is refused.
        if (i + more >= text.size()) return false;
        uint32_t code = c & (0x3F >> more);
        for (std::size_t k = 1; k <= more; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            code = code << 6 | (next & 0x3F);
        }
        if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

void bind_name(sqlite3_stmt* statement, int column, std::string_view name) {
    const auto size = static_cast<int>(name.size());
    if (is_utf8(name)) {
        sqlite3_bind_text(statement, column, name.data(), size, kStatic);
    } else {
        sqlite3_bind_blob(statement, column, name.data(), size, kStatic);
    }
}

// Empty text becomes NULL, which the grouping views filter out; as an empty string, the images
// without a hash would form a group of their own.
void bind_text(sqlite3_stmt* statement, int column, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(statement, column);
    } else {
        sqlite3_bind_text(statement, column, text.data(), static_cast<int>(text.size()), kStatic);
    }
}

// One integer per time stamp: 1700000000 s and 5 ns give 1700000000000000005. add and holds must
// both go through it, or the stored and the compared values would not match.
int64_t nanoseconds(int64_t sec, int64_t nsec) { return sec * 1000000000 + nsec; }

int64_t now_us() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

struct Database::Statements {
    sqlite3_stmt* find = nullptr;
    sqlite3_stmt* identity = nullptr;
    sqlite3_stmt* drop_image = nullptr;
    sqlite3_stmt* drop_sections = nullptr;
    sqlite3_stmt* drop_imports = nullptr;
    sqlite3_stmt* drop_exports = nullptr;
    sqlite3_stmt* image = nullptr;
    sqlite3_stmt* section = nullptr;
    sqlite3_stmt* import = nullptr;
    sqlite3_stmt* export_ = nullptr;

    // A member stays null where open stopped before preparing it, and sqlite3_finalize does
    // nothing with null. A statement added to the struct must be added to this list too, or the
    // connection cannot close.
    ~Statements() {
        for (sqlite3_stmt* s : {find,
                                identity,
                                drop_image,
                                drop_sections,
                                drop_imports,
                                drop_exports,
                                image,
                                section,
                                import,
                                export_}) {
            sqlite3_finalize(s);
        }
    }
};

Database::Database() = default;

// The order matters: the commit needs the connection, and sqlite3_close refuses while a statement
// is still prepared. The commit is forced because no later call could make up for one put off.
Database::~Database() {
    if (db_ == nullptr) return;
    if (in_transaction_ && !failed()) commit(true);
    statements_.reset();
    sqlite3_close(db_);
}

bool Database::remove(int reports_fd) {
    const bool had = unlinkat(reports_fd, kName, 0) == 0;
    // SQLite names a rollback journal after its database file. One left behind could be played
    // back into a new database of the same name; the result speaks for the database file alone.
    unlinkat(reports_fd, "index.sqlite-journal", 0);
    return had;
}

bool Database::exec(const char* sql) {
    return check(sqlite3_exec(db_, sql, nullptr, nullptr, nullptr));
}

bool Database::check(int code) {
    if (code == SQLITE_OK || code == SQLITE_DONE || code == SQLITE_ROW) return true;
    fail(sqlite3_errmsg(db_));
    return false;
}

// Keeps the first error; later calls return at once. The message is built before the ROLLBACK,
// because what may point into the connection's own error text, which the next call on it can
// overwrite.
void Database::fail(const char* what) {
    if (failed()) return;
    error_ = "cannot write " + escaped(path_) + ": " + what;
    if (in_transaction_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    in_transaction_ = false;
    say(error_ + ": it stays as it was at its last commit, and the next run adds what it lacks");
}

// On false, why holds the reason, and whatever was opened by then stays in db_ and statements_ for
// the destructor to release.
bool Database::open(const std::string& reports, int reports_fd, std::string& why) {
    path_ = reports + "/" + kName;
    // A link in its place would lead the writes out of REPORTS.
    struct stat st {};
    if (fstatat(reports_fd, kName, &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
        why = escaped(path_) + " is not a regular file";
        return false;
    }
    // A missing file passes the check above and is created here. SQLITE_OPEN_NOFOLLOW covers a
    // link that appears between that check and this open. With SQLITE_OPEN_NOMUTEX two threads
    // must not use the connection at the same time.
    const int code = sqlite3_open_v2(
        path_.c_str(),
        &db_,
        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX,
        nullptr);
    auto refuse = [&](const std::string& what) {
        why = "cannot open " + escaped(path_) + ": " + what +
              " (move it away, or run with --no-database)";
        return false;
    };
    if (code != SQLITE_OK) {
        return refuse(db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code));
    }
    // Readers may look while the batch runs: a commit waits for them a while.
    sqlite3_busy_timeout(db_, 10000);
    // A rollback journal, not a write-ahead log, which needs shared memory that a network
    // file system cannot give.
    const char* setup =
        "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-65536;";
    // A negative cache_size counts KiB, so -65536 is a page cache of up to 64 MiB.
    if (sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK) {
        return refuse(sqlite3_errmsg(db_));
    }
    sqlite3_stmt* version = nullptr;
    int schema = -1;
    if (sqlite3_prepare_v2(db_, "PRAGMA user_version", -1, &version, nullptr) == SQLITE_OK &&
        sqlite3_step(version) == SQLITE_ROW) {
        schema = sqlite3_column_int(version, 0);
    }
    sqlite3_finalize(version);
    if (schema < 0) return refuse(sqlite3_errmsg(db_));
    if (schema > kSchema) {
        return refuse("its tables are of a later version of " + std::string(kName));
    }
    // One transaction drops, creates and sets the version, and user_version is rolled back with
    // the rest: a kill in the middle leaves the old tables with the old number. Version 1 gets
    // kEarlier first; version 0 is taken as new and drops nothing.
    const std::string tables = std::string("BEGIN;") + (schema != 0 ? kEarlier : "") + kTables +
                               "PRAGMA user_version=" + std::to_string(kSchema) + ";COMMIT;";
    if (schema != kSchema &&
        sqlite3_exec(db_, tables.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
        return refuse(sqlite3_errmsg(db_));
    }
    statements_ = std::make_unique<Statements>();
    Statements& s = *statements_;
    // The numbers ?1 to ?36 are tied by hand to the bind calls in add, and their order is not that
    // of the columns in kTables. A change to a column list here needs the same change in add.
    const struct {
        sqlite3_stmt** statement;
        const char* sql;
    } prepared[] = {
        {&s.find, "SELECT id FROM images WHERE path=?1"},
        {&s.identity, "SELECT size, mtime_ns, ctime_ns, inode FROM images WHERE path=?1"},
        {&s.drop_image, "DELETE FROM images WHERE id=?1"},
        {&s.drop_sections, "DELETE FROM sections WHERE image=?1"},
        {&s.drop_imports, "DELETE FROM imports WHERE image=?1"},
        {&s.drop_exports, "DELETE FROM exports WHERE image=?1"},
        {&s.image,
         "INSERT INTO images(path, sha256, size, exit_code, message, imphash, report_size, "
         "compressed_size, machine, time_stamp, characteristics, magic, subsystem, "
         "dll_characteristics, entry_point, image_base, size_of_image, checksum, "
         "number_of_sections, export_name, complete, mtime_ns, ctime_ns, inode, md5, sha1, "
         "authentihash, ssdeep, tlsh, rich_header_hash, debug_path, debug_guid, debug_age, "
         "overlay_offset, overlay_size, entropy) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, "
         "?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, ?30, ?31, ?32, ?33, ?34, "
         "?35, ?36) RETURNING id"},
        {&s.section,
         "INSERT INTO sections(path, number, name, virtual_size, virtual_address, raw_size, "
         "raw_pointer, characteristics, image, md5, entropy) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"},
        {&s.import,
         "INSERT INTO imports(path, number, module, function, hint, ordinal, rva, image) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)"},
        {&s.export_,
         "INSERT INTO exports(path, number, name, ordinal, rva, image) "
         "VALUES(?1, ?2, ?3, ?4, ?5, ?6)"},
    };
    for (const auto& p : prepared) {
        if (sqlite3_prepare_v3(db_, p.sql, -1, SQLITE_PREPARE_PERSISTENT, p.statement, nullptr) !=
            SQLITE_OK) {
            return refuse(sqlite3_errmsg(db_));
        }
    }
    committed_us_ = now_us();
    return true;
}

// May be called before each write: an open transaction is kept, so the rows of several images
// gather in it. False means the database has failed, now or earlier.
bool Database::begin() {
    if (failed()) return false;
    if (in_transaction_) return true;
    if (!exec("BEGIN")) return false;
    in_transaction_ = true;
    return true;
}

namespace {

// Runs a statement that returns no rows, and readies it for the next use.
int run(sqlite3_stmt* statement) {
    // Clearing the bindings drops pointers to bytes the caller may free, and sets the parameters
    // back to NULL. add leaves some of them unbound, and they would otherwise carry the value of
    // the previous image.
    const int code = sqlite3_step(statement);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return code;
}

// The id of the image row of `key`, or 0.
int64_t find_id(sqlite3_stmt* statement, const std::string& key) {
    sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), kStatic);
    const int64_t id =
        sqlite3_step(statement) == SQLITE_ROW ? sqlite3_column_int64(statement, 0) : 0;
    sqlite3_reset(statement);
    return id;
}

}  // namespace

// True when the row for key was made from a file of the same size, times and inode. No row, or an
// identity that is not known, gives false. Rows not yet committed count too, as the same
// connection reads them.
bool Database::holds(const std::string& key, const codec::Identity& identity) {
    // Once it failed, nothing an image is made again for could go in.
    if (failed()) return true;
    sqlite3_stmt* s = statements_->identity;
    sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), kStatic);
    bool same = false;
    if (sqlite3_step(s) == SQLITE_ROW) {
        // The ctime is compared beside the mtime because a program can set the mtime back after a
        // write, while the ctime moves on with the change.
        same = identity.known &&
               sqlite3_column_int64(s, 0) == static_cast<int64_t>(identity.size) &&
               sqlite3_column_int64(s, 1) == nanoseconds(identity.mtime_sec, identity.mtime_nsec) &&
               sqlite3_column_int64(s, 2) == nanoseconds(identity.ctime_sec, identity.ctime_nsec) &&
               sqlite3_column_int64(s, 3) == static_cast<int64_t>(identity.inode);
    }
    sqlite3_reset(s);
    return same;
}

// The tables declare no foreign keys, so the rows of the other three are deleted by id here. None
// may stay: SQLite can give the id of a deleted last row to a new image, whose rows would then
// clash on PRIMARY KEY(image, number). Callers open a transaction first, so fail can undo a
// half-done removal.
bool Database::forget_rows(int64_t id) {
    Statements& s = *statements_;
    for (sqlite3_stmt* drop : {s.drop_sections, s.drop_imports, s.drop_exports, s.drop_image}) {
        sqlite3_bind_int64(drop, 1, id);
        if (!check(run(drop))) return false;
    }
    return true;
}

// Replaces what the database holds for key. The facts are read twice: first for what the image's
// row needs, then for the rows that need its id. An error shows through failed(), and the rows
// last only once a commit has gone through.
void Database::add(const std::string& key, const codec::Identity& identity,
                   const codec::Result& result) {
    if (!begin()) return;
    Statements& s = *statements_;
    if (const int64_t before = find_id(s.find, key); before != 0 && !forget_rows(before)) return;
    // The image's row first, for its id: the header fields, the export directory's name and
    // whether the facts are whole come from a first look over them.
    FactRecord r;
    FactRecord headers;
    std::string_view export_name;
    bool has_export = false;
    bool complete = true;
    for (FactsReader reader(result.facts); reader.next(r);) {
        if (r.tag == 'H') headers = r;
        if (r.tag == 'X') {
            export_name = r.name;
            has_export = true;
        }
        if (r.tag == 'C') complete = false;
    }
    sqlite3_stmt* st = s.image;
    const auto bind_key = [&](sqlite3_stmt* statement) {
        sqlite3_bind_text(statement, 1, key.data(), static_cast<int>(key.size()), kStatic);
    };
    bind_key(st);
    bind_text(st, 2, result.sha256);
    sqlite3_bind_int64(st, 3, static_cast<int64_t>(identity.size));
    sqlite3_bind_int(st, 4, result.code);
    bind_text(st, 5, result.message);
    bind_text(st, 6, result.imphash);
    sqlite3_bind_int64(st, 7, static_cast<int64_t>(result.size));
    // A parameter left unbound is NULL, so a size of 0 is stored as not there. The conditions
    // below work the same way.
    if (result.compressed != 0) sqlite3_bind_int64(st, 8, static_cast<int64_t>(result.compressed));
    if (headers.tag == 'H') {
        // Machine, TimeDateStamp, Characteristics, Magic, Subsystem, DllCharacteristics,
        // AddressOfEntryPoint, ImageBase, SizeOfImage, CheckSum, NumberOfSections.
        constexpr int kOrder[] = {0, 2, 3, 4, 7, 8, 5, 6, 9, 10, 1};
        // Entry i of kOrder picks the value for parameter 9 + i: i = 1 binds values[2], the time
        // stamp, to ?10, and i = 10 binds values[1], the number of sections, to ?19.
        for (int i = 0; i < 11; ++i) sqlite3_bind_int64(st, 9 + i, headers.values[kOrder[i]]);
    }
    if (has_export) bind_name(st, 20, export_name);
    sqlite3_bind_int(st, 21, complete ? 1 : 0);
    if (identity.known) {
        sqlite3_bind_int64(st, 22, nanoseconds(identity.mtime_sec, identity.mtime_nsec));
        sqlite3_bind_int64(st, 23, nanoseconds(identity.ctime_sec, identity.ctime_nsec));
        sqlite3_bind_int64(st, 24, static_cast<int64_t>(identity.inode));
    }
    const Pivots& p = result.pivots;
    int column = 25;
    // The order must follow parameters ?25 to ?30 of the INSERT, as column just counts up.
    for (const std::string* text :
         {&p.md5, &p.sha1, &p.authentihash, &p.ssdeep, &p.tlsh, &p.rich_header_hash}) {
        bind_text(st, column++, *text);
    }
    // A path of the image's own bytes, as a name: TEXT where it is UTF-8.
    if (!p.debug_path.empty()) bind_name(st, 31, p.debug_path);
    bind_text(st, 32, p.debug_guid);
    if (p.has_debug_age) sqlite3_bind_int64(st, 33, p.debug_age);
    if (p.has_overlay) {
        sqlite3_bind_int64(st, 34, static_cast<int64_t>(p.overlay_offset));
        sqlite3_bind_int64(st, 35, static_cast<int64_t>(p.overlay_size));
    }
    sqlite3_bind_double(st, 36, p.entropy);
    const int stepped = sqlite3_step(st);
    const int64_t id = stepped == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
    if (stepped == SQLITE_ROW) sqlite3_step(st);  // to its end, for the statement to complete
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    if (stepped != SQLITE_ROW) {
        check(stepped);
        return;
    }
    std::string_view module;
    int64_t sections = 0;
    int64_t imports = 0;
    int64_t exports = 0;
    // A case that makes a row binds it and breaks to the shared run below; the others use
    // continue, which goes on with the next record and runs nothing.
    for (FactsReader reader(result.facts); reader.next(r);) {
        switch (r.tag) {
            case 'S': {
                st = s.section;
                bind_key(st);
                bind_name(st, 3, r.name);
                for (int i = 0; i < 5; ++i) sqlite3_bind_int64(st, 4 + i, r.values[i]);
                sqlite3_bind_int64(st, 9, id);
                const auto index = static_cast<std::size_t>(sections);
                // The pivots are matched by position, so the index is taken before the count goes
                // up: the first section has index 0 and number 1. Without a pivot, md5 and entropy
                // stay NULL.
                if (index < p.sections.size() && p.sections[index].has) {
                    bind_text(st, 10, p.sections[index].md5);
                    sqlite3_bind_double(st, 11, p.sections[index].entropy);
                }
                sqlite3_bind_int64(st, 2, ++sections);
                break;
            }
            case 'M': module = r.name; continue;
            case 'I': {
                st = s.import;
                const uint32_t entry = r.values[1];
                // The top bit tells an import by ordinal: 0x80000010 gives ordinal 16 and a NULL
                // function, while 0x00002040 gives a NULL ordinal and takes the name. Column rva
                // gets the whole entry in both cases.
                const bool by_ordinal = (entry & 0x80000000u) != 0;
                bind_key(st);
                sqlite3_bind_int64(st, 2, ++imports);
                bind_name(st, 3, module);
                if (!by_ordinal) bind_name(st, 4, r.name);
                sqlite3_bind_int64(st, 5, r.values[0]);
                if (by_ordinal) sqlite3_bind_int64(st, 6, entry & 0xFFFF);
                sqlite3_bind_int64(st, 7, entry);
                sqlite3_bind_int64(st, 8, id);
                break;
            }
            case 'E': {
                st = s.export_;
                bind_key(st);
                sqlite3_bind_int64(st, 2, ++exports);
                bind_name(st, 3, r.name);
                sqlite3_bind_int64(st, 4, r.values[0]);
                sqlite3_bind_int64(st, 5, r.values[1]);
                sqlite3_bind_int64(st, 6, id);
                break;
            }
            default: continue;
        }
        // On an error fail rolls back the whole transaction, so no image row is left with part of
        // its sections or imports; images added since the last commit go with it.
        if (!check(run(st))) return;
    }
}

bool Database::drop(const std::string& key) {
    if (failed()) return false;
    const int64_t id = find_id(statements_->find, key);
    if (id == 0) return true;
    if (!begin() || !forget_rows(id)) return false;
    // Before its report goes: a kill after that must not leave these rows.
    commit(true);
    return !failed();
}

// With force false it may put the commit off, so it can be called often; force is for callers that
// need the rows in the file on return, as drop does. If the last commit took 3 ms, the next is due
// after 60 ms; 0.5 ms gives 10 ms, raised to 25, and 80 ms gives 1.6 s, cut to 1 s.
void Database::commit(bool force) {
    if (!in_transaction_ || failed()) return;
    const int64_t start = now_us();
    // A commit costs a few syncs: it comes when the batch has done twenty times that much
    // since the last, from 25 ms to 1 s, so that a kill loses little and the syncs cost little.
    const int64_t due = std::clamp<int64_t>(20 * commit_us_, 25000, 1000000);
    if (!force && start - committed_us_ < due) return;
    const int code = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    // SQLite keeps the transaction open when COMMIT returns SQLITE_BUSY, so it can be tried again;
    // committed_us_ is not moved, so the next call is due at once. With force the same code goes
    // to check and ends in fail.
    if (code == SQLITE_BUSY && !force) return;  // a reader still looks: at the next tick
    if (!check(code)) return;
    in_transaction_ = false;
    committed_us_ = now_us();
    commit_us_ = committed_us_ - start;
}

}  // namespace vorn::batch
