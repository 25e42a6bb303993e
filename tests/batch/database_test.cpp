// index.sqlite against the reports it stands for. The batch runs on every compiled image of the
// tree and on edge images where the rows must stop or differ; then each report that it wrote
// (vorn's output byte for byte) is parsed, and the rows of its image must be what it prints:
// the header fields, the section table, every function line of the import report and every
// line of the export Function List, no more and no fewer, names as far as the report shows them.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include "command_output.hpp"

#include "batch/batch.hpp"
#include "support/pe_tables.hpp"

namespace vorn::batch {
namespace {

namespace fs = std::filesystem;
using test::Bytes;

// Checks a database against printed reports by turning both into the same plain strings.
// parse_report walks a report's text with a Cursor, shown_rows queries the database, and each
// fills a Shown whose rows must match character for character, so a change to the wording on one
// side needs the same change on the other. The fixture gathers compiled images and hand-built edge
// images in a temporary folder, and the test runs the batch over them before it opens the
// database. The index file then drives the comparison, one image per line. Totals and full-length
// names, which the row comparison cannot judge, are checked at the end.
std::string read_file(const fs::path& path) {
    // Binary mode keeps the bytes as they are, which the size comparison needs. A file that cannot
    // be opened reads as an empty string.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}

// A name for a failure message: bytes that are not printable ASCII as \xHH.
std::string shown(std::string_view bytes) {
    std::string out;
    for (const char c : bytes) {
        // Where char is signed, E9 would be widened to a negative int and print as FFFFFFE9; the
        // cast keeps it at two digits.
        const auto byte = static_cast<unsigned char>(c);
        // A backslash is escaped too, as \x5C, so a name that holds the four characters \xE9 does
        // not look the same as the single byte E9.
        if (byte >= 0x20 && byte < 0x7F && c != '\\') {
            out += c;
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", byte);
            out += hex;
        }
    }
    return out;
}

// Pads to at least `digits` and does not cut: hex(0x1F, 4) gives 001F, while a value too wide for
// its field comes out longer and so differs from the report's text.
std::string hex(uint64_t value, int digits) {
    char text[24];
    std::snprintf(text, sizeof text, "%0*llX", digits, static_cast<unsigned long long>(value));
    return text;
}

// ---- The report, read back ----

// A reader of the report's fixed layout. It goes by the printf widths, not by lines: a name may
// hold a line feed (a name is read as a line, up to and with its first one).
class Cursor {
public:
    // The cursor holds a view, so the report text must outlive it. Copying a cursor is cheap, and
    // parse_report does so to try a layout and drop the attempt if it fails.
    explicit Cursor(std::string_view text) : rest_(text) {}
    std::string_view rest() const { return rest_; }
    // substr clamps at the end of the text, so a remainder shorter than `s` compares unequal
    // instead of throwing.
    bool starts(std::string_view s) const { return rest_.substr(0, s.size()) == s; }
    // Like the other reading steps, this moves on only when it succeeds; after a false the
    // position is unchanged and another form can be tried.
    bool literal(std::string_view s) {
        if (!starts(s)) return false;
        rest_.remove_prefix(s.size());
        return true;
    }
    // Jumps to just after the first occurrence, however far ahead, so it suits headings whose
    // preceding text does not matter.
    bool skip_past(std::string_view s) {
        const std::size_t at = rest_.find(s);
        if (at == std::string_view::npos) return false;
        rest_.remove_prefix(at + s.size());
        return true;
    }
    // Takes the bytes by count alone, with padding and line feeds included, because a line feed
    // inside a name must not end the column.
    bool take(std::size_t size, std::string& out) {
        if (rest_.size() < size) return false;
        out = rest_.substr(0, size);
        rest_.remove_prefix(size);
        return true;
    }
    // Exactly `digits` upper-case hex digits, as %0NX prints them.
    bool hex(std::size_t digits, uint32_t& value) {
        if (rest_.size() < digits) return false;
        value = 0;
        for (std::size_t i = 0; i < digits; ++i) {
            const char c = rest_[i];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            // The position has not moved yet at this point, but `value` may already hold the
            // digits read so far; it means something only after a true result.
            if (digit < 0) return false;
            value = value << 4 | static_cast<uint32_t>(digit);
        }
        rest_.remove_prefix(digits);
        return true;
    }
    // %d or %u.
    bool decimal(int64_t& value) {
        // `first` marks where the digits must begin, so a lone minus sign, with no digit after it,
        // is refused below.
        std::size_t i = rest_.starts_with('-') ? 1 : 0;
        const std::size_t first = i;
        value = 0;
        while (i < rest_.size() && rest_[i] >= '0' && rest_[i] <= '9')
            value = value * 10 + (rest_[i++] - '0');
        if (i == first) return false;
        if (first == 1) value = -value;
        rest_.remove_prefix(i);
        return true;
    }
    // The spaces a %-Nd pads with.
    bool spaces() {
        while (rest_.starts_with(' ')) rest_.remove_prefix(1);
        // No spaces at all is fine too, since a value as wide as its column has no padding. The
        // constant result lets the call stand in a chain of && steps.
        return true;
    }

private:
    std::string_view rest_;
};

// Rules are matched whole, with their line feed, so one of another length counts as a different
// layout and stops the parse.
const std::string kEquals77 = std::string(77, '=') + "\n";
const std::string kHyphens77 = std::string(77, '-') + "\n";
const std::string kListRule = "\t\t" + std::string(61, '-') + "\n";

// What a report shows, one string per row, in the form the database's rows are put in below.
struct Shown {
    // The text NULL stands for an absent value on both sides. A real value of this field starts
    // with a field name, and export_name is put in brackets, so neither can be mistaken for it.
    std::string headers = "NULL";  // the header fields, or NULL before the PE signature passed
    std::vector<std::string> sections;
    std::vector<std::string> imports;
    std::string export_name = "NULL";  // NULL: no export directory printed
    std::vector<std::string> exports;
};

// `digits` serves twice: as the exact width to read from the report and as the width in which the
// database's value is written. shown_rows pairs entry i with result column i and expects
// export_name right after the last one, at index 11, so a new field needs its column at the same
// place in that query.
struct HeaderField {
    const char* label;  // the report's, up to its colon
    const char* name;
    int digits;
};
// In the order of the columns the database is read with.
constexpr HeaderField kHeaderFields[] = {
    {"This file must to run on :", "Machine", 4},
    {"Sections Numbers of this file:", "NumberOfSections", 4},
    {"Created Time:", "TimeDateStamp", 8},
    {"Characteristics :", "Characteristics", 4},
    {"Optional Header Magic Number :", "Magic", 4},
    {"Address of Entry Point : (RAV)", "AddressOfEntryPoint", 8},
    {"Image Base :", "ImageBase", 8},
    {"Sub System Needed :", "Subsystem", 4},
    {"Dll Characteristics :", "DllCharacteristics", 4},
    {"Size of Image :", "SizeOfImage", 8},
    {"Check Sum :", "CheckSum", 8},
};

// Takes the five numbers the database keeps, not the nine the report prints. shown_rows spells out
// the same text by hand, so the two must be changed together.
std::string section_row(int64_t number, std::string_view name8, const uint32_t (&v)[5]) {
    return std::to_string(number) + " [" + shown(name8) + "] VSize " + hex(v[0], 8) + " VAddr " +
           hex(v[1], 8) + " RawSize " + hex(v[2], 8) + " RawOff " + hex(v[3], 8) + " Charact " +
           hex(v[4], 8);
}

// `ordinal` is text because an import by name has none and shows NULL there, as number_text writes
// a NULL column.
std::string import_row(int64_t number, std::string_view module16, std::string_view function36,
                       int64_t hint, const std::string& ordinal, uint32_t rva) {
    return std::to_string(number) + " [" + shown(module16) + "] [" + shown(function36) + "] hint " +
           std::to_string(hint) + " ordinal " + ordinal + " rva " + hex(rva, 8);
}

// The caller passes the ordinal as an unsigned 32-bit value, so it compares equal to the positive
// number in the database.
std::string export_row(int64_t number, std::string_view name36, int64_t ordinal, uint32_t rva) {
    return std::to_string(number) + " [" + shown(name36) + "] ordinal " + std::to_string(ordinal) +
           " rva " + hex(rva, 8);
}

// An import by ordinal has no name: the report prints what its entry, taken as an RVA, leads to.
constexpr const char* kByOrdinal = "(by ordinal)";

// Reads as far as the layout holds and returns what was collected up to there. A report may end
// early with an error message, so stopping is a normal result here; rows lost to a changed layout
// surface later, as differences from the database or from an edge image's outline.
Shown parse_report(std::string_view text) {
    Shown r;
    const std::size_t pe = text.find("\nPE Header: \n");
    const std::size_t table = text.find("\nSection Table:\n");
    if (pe == std::string_view::npos) return r;
    // The window for the header fields ends where the section table begins, so a label cannot be
    // found in later text, such as an imported name.
    const std::string_view head =
        text.substr(pe, table == std::string_view::npos ? std::string_view::npos : table - pe);
    // The heading alone is not enough: without the signature line the headers stay NULL.
    if (head.find("\nPE Signature :") == std::string_view::npos) return r;
    r.headers.clear();
    for (const HeaderField& field : kHeaderFields) {
        // A fresh cursor for each field makes the order in which the report prints them
        // irrelevant.
        Cursor c(head);
        uint32_t value = 0;
        // The line feed ties the label to the start of a line. Without it, the search for
        // "Characteristics :" could stop inside "Dll Characteristics :".
        const bool found = c.skip_past("\n" + std::string(field.label)) && c.spaces() &&
                           c.literal("\t") && c.hex(static_cast<std::size_t>(field.digits), value);
        // A field that cannot be read becomes a question mark, which no integer from the database
        // is written as, so the comparison fails and names the field.
        r.headers += std::string(r.headers.empty() ? "" : " ") + field.name + " " +
                     (found ? hex(value, field.digits) : "?");
    }
    if (table == std::string_view::npos) return r;

    // "%02d %-8.8s %08X %08X %08X %08X %08X %08X %04X %04X %08X\n"
    Cursor c(text.substr(table));
    // The column heading and its rule of 84 characters are skipped together, which leaves the
    // cursor on the first row.
    if (!c.skip_past("Charact\n" + std::string(84, '=') + "\n")) return r;
    for (int64_t row = 1;; ++row) {
        // Parses on a copy, and `c` moves only after a whole row has matched. When the table ends,
        // `c` still stands on the first text after it, where the import heading is looked for.
        Cursor line = c;
        int64_t number = 0;
        std::string name;
        uint32_t v[9] = {};
        // The printed number must be the next one in sequence, which keeps other text that starts
        // with digits from passing as a row.
        bool ok = line.decimal(number) && number == row && line.literal(" ") && line.take(8, name);
        for (int i = 0; ok && i < 9; ++i)
            ok = line.literal(" ") && line.hex(i == 6 || i == 7 ? 4u : 8u, v[i]);
        if (!ok || !line.literal("\n")) break;
        c = line;
        // Columns 4 to 7 are read to check the layout and then dropped; v[8], the last column,
        // holds the characteristics.
        r.sections.push_back(section_row(row, name, {v[0], v[1], v[2], v[3], v[8]}));
    }

    // The import report, module by module; it may end the report anywhere.
    if (!c.literal("\nImported Moudles & Functions :\n" + kEquals77 +
                   "Name\t\tBinded Time\t\tOrig1stTk   ForwdChain  FirstThunk\n" + kEquals77)) {
        return r;
    }
    // This heading is what ends the loop over the modules, so it is built once and matched in
    // full; a module name that merely begins like it does not stop the loop.
    const std::string exports =
        "\nExported Functions:\n" + kEquals77 + "Summation : \n" + kHyphens77;
    // Counts through the whole image, while the printed number starts again at 1 for each module.
    // After a module with two functions, the line printed as 01 becomes row 3.
    int64_t imported = 0;
    while (!c.starts(exports)) {
        std::string module;
        std::string stamp;
        uint32_t v = 0;
        // At the end of the text fewer than 16 characters remain, so a report that stops between
        // two modules leaves here with the rows read so far.
        if (!c.take(16, module)) return r;  // "%-16.16s"
        // The marker form is tried first, on a copy. A date such as "Aug 20 08:09:04 2020" cannot
        // pass for it, because its fourth character is a space and not a hex digit.
        Cursor raw = c;
        if (raw.hex(8, v) && raw.literal("\t\t")) {
            c = raw;  // 0 or FFFFFFFF
        } else if (!(c.take(20, stamp) && c.literal("\t"))) {
            return r;  // a date
        }
        // The three descriptor values are stepped over to check the layout; `v` is overwritten
        // each time and not compared.
        if (!(c.hex(8, v) && c.literal("    ") && c.hex(8, v) && c.literal("    ") &&
              c.hex(8, v))) {
            return r;
        }
        // Without it the lookup list could not be had: the report ends at the module line.
        if (!c.literal("\n" + kHyphens77 + "\t\tName                \t\t    Ordinal\tRVA\n" +
                       kListRule)) {
            return r;
        }
        // "\t- %02llu\t%-36.36s%-8d\t%08X\n"
        for (int64_t number = 1; c.starts("\t- "); ++number) {
            int64_t printed = 0;
            std::string function;
            int64_t hint = 0;
            uint32_t entry = 0;
            if (!(c.literal("\t- ") && c.decimal(printed) && printed == number && c.literal("\t") &&
                  c.take(36, function) && c.decimal(hint) && c.spaces() && c.literal("\t") &&
                  c.hex(8, entry) && c.literal("\n"))) {
                return r;
            }
            // The top bit marks an import by ordinal, and the low 16 bits are that ordinal:
            // 80010010 gives 16 and 8000FFFF gives 65535. The row still carries the whole entry as
            // its rva.
            const bool by_ordinal = (entry & 0x80000000u) != 0;
            r.imports.push_back(import_row(++imported,
                                           module,
                                           by_ordinal ? kByOrdinal : function,
                                           hint,
                                           by_ordinal ? std::to_string(entry & 0xFFFF) : "NULL",
                                           entry));
        }
        // print_functions closes each list with an empty line. It must be consumed here, because
        // the export heading begins with a line feed of its own.
        if (!c.literal("\n")) return r;
    }

    // The loop above ended because this text is next, so the result needs no check.
    c.literal(exports);
    if (!c.literal("\t\tName: ")) return r;  // "No Exported Functions!"
    // This name is not padded to a column, so its end is found by the label that follows.
    // Searching for the label, and not for a line feed, keeps a name with a line feed whole.
    const std::size_t end = c.rest().find("\n\t\tNumber Of Functions: ");
    if (end == std::string_view::npos) return r;
    r.export_name = "[" + shown(c.rest().substr(0, end)) + "]";
    // A report that stops before its function list keeps the directory name and has no export
    // rows.
    if (!c.skip_past(kHyphens77 + "Function List: \n" + kHyphens77 +
                     "\t\tName                \t\t    Ordinal\tFuncRVA\n" + kListRule)) {
        return r;
    }
    for (int64_t number = 1;; ++number) {
        int64_t printed = 0;
        std::string name;
        int64_t ordinal = 0;
        uint32_t rva = 0;
        // A failed line may leave the cursor partway through it, which does no harm because
        // nothing is read after this loop.
        if (!(c.literal("\t- ") && c.decimal(printed) && printed == number && c.literal("\t") &&
              c.take(36, name) && c.decimal(ordinal) && c.spaces() && c.literal("\t") &&
              c.hex(8, rva) && c.literal("\n"))) {
            break;
        }
        // "%-8d" of the 32-bit index + Base: a Base past 7FFFFFFF prints negative.
        r.exports.push_back(export_row(number, name, static_cast<uint32_t>(ordinal), rva));
    }
    return r;
}

// ---- The database, read back ----

struct Value {
    // A default Value is NULL, so a query that finds no row does not pass for a stored zero.
    int type = SQLITE_NULL;
    int64_t number = 0;
    std::string bytes;
};

// Copies the bytes out, since SQLite's pointer is valid only until the statement is stepped or
// finalized.
Value column(sqlite3_stmt* s, int i) {
    Value v;
    v.type = sqlite3_column_type(s, i);
    if (v.type == SQLITE_INTEGER) v.number = sqlite3_column_int64(s, i);
    if (v.type == SQLITE_TEXT || v.type == SQLITE_BLOB) {
        // TEXT is fetched as a blob as well, to get the stored bytes with their exact count, even
        // if a NUL were among them.
        const auto* data = static_cast<const char*>(sqlite3_column_blob(s, i));
        v.bytes.assign(data, static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
    }
    return v;
}

// Turns SQLite's type codes into words so that a failed comparison reads as TEXT against BLOB and
// not as two numbers.
const char* type_name(int type) {
    switch (type) {
        case SQLITE_NULL: return "NULL";
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        default: return "BLOB";
    }
}

// A name as a report column of `width` shows it: cut, or padded with spaces.
std::string as_column(const Value& v, std::size_t width) {
    // Returned without padding: four characters cannot equal a report column of 8, 16 or 36.
    if (v.type == SQLITE_NULL) return "NULL";
    // The cut comes first and the padding second, so the result has exactly `width` bytes. In a
    // column of 16, "f" gains fifteen spaces; in one of 36, a name of 47 bytes loses its last
    // eleven.
    std::string text = v.bytes.substr(0, width);
    text.resize(width, ' ');
    return text;
}

// A number stored under another type, for instance as TEXT, becomes a question mark and so fails
// the comparison even if its digits are right.
std::string number_text(const Value& v) {
    return v.type == SQLITE_INTEGER ? std::to_string(v.number)
           : v.type == SQLITE_NULL  ? "NULL"
                                    : "?";
}

// The 32-bit fields must be stored as unsigned values. A stored -1 would become sixteen F digits
// here and differ from the report's eight.
std::string hex_text(const Value& v, int digits) {
    return v.type == SQLITE_INTEGER ? hex(static_cast<uint64_t>(v.number), digits)
           : v.type == SQLITE_NULL  ? "NULL"
                                    : "?";
}

// Owns one read-only connection, closed by the destructor; copying is disabled because two owners
// would close the same handle twice.
class Database {
public:
    explicit Database(const fs::path& path) {
        // SQLite normally hands back a handle even when opening fails, so the message can be read
        // from it and the destructor can close it. A fatal assertion is not possible in a
        // constructor, hence ADD_FAILURE.
        if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << "cannot open " << path << ": " << sqlite3_errmsg(db_);
        }
    }
    ~Database() { sqlite3_close(db_); }
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // The rows of `sql` with ?1 = `key`.
    std::vector<std::vector<Value>> rows(const char* sql, const std::string& key = "") {
        std::vector<std::vector<Value>> out;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql, -1, &s, nullptr) != SQLITE_OK) {
            ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
            return out;
        }
        // Statements such as the integrity check and the row counts take no parameter, and binding
        // to them would be an error.
        if (sqlite3_bind_parameter_count(s) > 0) {
            // SQLITE_TRANSIENT makes SQLite take its own copy of the key.
            sqlite3_bind_text(s, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<Value> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) row.push_back(column(s, i));
            out.push_back(std::move(row));
        }
        // A statement left open would keep sqlite3_close from closing the connection.
        sqlite3_finalize(s);
        return out;
    }
    // The first column of the first row, or a NULL Value when there is none.
    Value one(const char* sql, const std::string& key = "") {
        const auto all = rows(sql, key);
        return all.empty() || all[0].empty() ? Value{} : all[0][0];
    }

private:
    sqlite3* db_ = nullptr;
};

// The rows of `path`, in the form parse_report gives; `names` collects every name value.
Shown shown_rows(Database& db, const std::string& path, std::vector<Value>& names) {
    Shown r;
    const auto image = db.rows(
        "SELECT machine, number_of_sections, time_stamp, characteristics, magic, entry_point, "
        "image_base, subsystem, dll_characteristics, size_of_image, checksum, export_name "
        "FROM images WHERE path = ?1",
        path);
    // Without a row, the result looks like that of a report without headers. The test therefore
    // asserts that the row exists before it compares.
    if (image.empty()) return r;
    const std::vector<Value>& h = image[0];
    // Eleven NULL columns together mean that no headers were recorded, which matches the NULL of
    // parse_report. If only some are NULL, the text lists them as such and differs from the
    // report.
    bool any = false;
    std::string headers;
    for (std::size_t i = 0; i < std::size(kHeaderFields); ++i) {
        any = any || h[i].type != SQLITE_NULL;
        headers += std::string(i == 0 ? "" : " ") + kHeaderFields[i].name + " " +
                   hex_text(h[i], kHeaderFields[i].digits);
    }
    if (any) r.headers = headers;
    if (h[11].type != SQLITE_NULL) {
        // Neither cut nor padded, because the report prints this name at its own length.
        r.export_name = "[" + shown(h[11].bytes) + "]";
        names.push_back(h[11]);
    }

    // Rows are compared by position, so the ordering by number is part of the check; the number
    // itself is also in the text, where a gap shows.
    for (const auto& s : db.rows("SELECT number, name, virtual_size, virtual_address, raw_size, "
                                 "raw_pointer, characteristics FROM sections WHERE image = "
                                 "(SELECT id FROM images WHERE path = ?1) ORDER BY number",
                                 path)) {
        names.push_back(s[1]);
        r.sections.push_back(std::to_string(s[0].number) + " [" + shown(as_column(s[1], 8)) +
                             "] VSize " + hex_text(s[2], 8) + " VAddr " + hex_text(s[3], 8) +
                             " RawSize " + hex_text(s[4], 8) + " RawOff " + hex_text(s[5], 8) +
                             " Charact " + hex_text(s[6], 8));
    }
    for (const auto& i : db.rows("SELECT number, module, function, hint, ordinal, rva FROM imports "
                                 "WHERE image = (SELECT id FROM images WHERE path = ?1) "
                                 "ORDER BY number",
                                 path)) {
        names.push_back(i[1]);
        // An import by ordinal has no function name, so there is nothing to add to the names whose
        // type is checked.
        if (i[2].type != SQLITE_NULL) names.push_back(i[2]);
        r.imports.push_back(
            std::to_string(i[0].number) + " [" + shown(as_column(i[1], 16)) + "] [" +
            (i[2].type == SQLITE_NULL ? kByOrdinal : shown(as_column(i[2], 36))) + "] hint " +
            number_text(i[3]) + " ordinal " + number_text(i[4]) + " rva " + hex_text(i[5], 8));
    }
    for (const auto& e : db.rows("SELECT number, name, ordinal, rva FROM exports WHERE image = "
                                 "(SELECT id FROM images WHERE path = ?1) ORDER BY number",
                                 path)) {
        // Added as stored, before any cut to a column, so the type check sees the complete name.
        names.push_back(e[1]);
        r.exports.push_back(std::to_string(e[0].number) + " [" + shown(as_column(e[1], 36)) +
                            "] ordinal " + number_text(e[2]) + " rva " + hex_text(e[3], 8));
    }
    return r;
}

// One failure per table that differs, at its first differing row.
void expect_same_rows(const std::string& path, const char* table,
                      const std::vector<std::string>& report,
                      const std::vector<std::string>& rows) {
    // Equal vectors need no message; the rest serves to make a difference readable.
    if (report == rows) return;
    // Stops at the first unequal row or at the end of the shorter list. With five rows against
    // three and the first three equal, it reports row 4 and shows "(none)" for the shorter side.
    std::size_t i = 0;
    while (i < report.size() && i < rows.size() && report[i] == rows[i]) ++i;
    ADD_FAILURE() << path << ": " << table << ": the report shows " << report.size()
                  << " rows, the database holds " << rows.size() << "; first difference at row "
                  << i + 1 << ":\n  report:   " << (i < report.size() ? report[i] : "(none)")
                  << "\n  database: " << (i < rows.size() ? rows[i] : "(none)");
}

// ---- Edge images ----

// .text at 1000 (one retn), and at 2000 the data laid out by the caller.
Bytes image_with(const test::SectionData& data, uint32_t import_rva, uint32_t export_rva) {
    test::ImageBuilder b;
    // These header values are nonzero and differ from one another, so a value stored in another's
    // column shows up in the comparison.
    b.nt.FileHeader.TimeDateStamp = 0x5F3E2A10;
    b.optional().AddressOfEntryPoint = 0x1000;
    b.optional().SizeOfImage = 0x3000;
    b.optional().CheckSum = 0xC0DE;
    b.optional().DllCharacteristics = 0x0140;
    b.add_section(".text", 0x1000, 0x200, {0xC3});
    // The section's address must be the base its data was laid out for, 0x2000, or the RVAs inside
    // the tables would point elsewhere.
    b.add_section(".rdata", 0x2000, 0x400, data.bytes()).Characteristics = 0x40000040;
    // In the PE format, directory 0 is the export table and directory 1 the import table; an RVA
    // of 0 means that there is none.
    b.optional().DataDirectory[0].VirtualAddress = export_rva;
    b.optional().DataDirectory[1].VirtualAddress = import_rva;
    return b.build();
}

// These three names are longer than their report columns, 36 for functions and exports and 16 for
// modules, but below the 79 bytes to which a name is read. The report cuts them and the database
// must not.
const std::string kLongFunction = "AFunctionNameOfMoreThanThirtySixCharactersInAll";  // 47
const std::string kLongModule = "a_module_name_longer_than_its_sixteen_columns.dll";
const std::string kLongExport = "AnExportNameLongerThanThirtySixCharacters";  // 41

test::ExportTable exports_of(const std::string& module) {
    test::ExportTable t;
    t.module_name = module;
    t.functions = {0x1000, 0x1010, 0x1020};
    // The number beside a name is its index into `functions`. "Alpha" has index 2 and so function
    // 0x1020 and, with Base 0x10, ordinal 18. Indexes 0 and 2 are used twice, so two names share
    // one function. kNameChecks counts on this order: the long name is row 2 and the N's are row
    // 5.
    t.names = {{"Alpha", 2},
               {kLongExport, 0},
               {"na\xEFve", 1},            // Latin-1: not UTF-8
               {"na\xC3\xAFve", 1},        // UTF-8
               {std::string(90, 'N'), 0},  // read as 79 bytes, as the report reads it
               {"Line\nFeed", 2}};         // read up to and with its line feed
    t.Base = 0x10;
    return t;
}

// An image with imports laid out from `modules` and, unless `exports` is empty, an export
// table; `adjust` may change its directory.
template <typename Adjust>
Bytes tables_image(const std::vector<test::ImportModule>& modules, const std::string& exports,
                   Adjust adjust) {
    // The same base as the .rdata section in image_with; the two must be changed together.
    test::SectionData data(0x2000);
    // No modules gives an RVA of 0, which print_imports takes as an image without an import table.
    const uint32_t imports = modules.empty() ? 0 : test::lay_out_imports(data, modules);
    uint32_t directory = 0;
    if (!exports.empty()) {
        IMAGE_EXPORT_DIRECTORY d = test::lay_out_exports(data, exports_of(exports));
        // Runs after the tables are laid out and before the directory is written, so it can make
        // the directory claim counts that the tables do not have.
        adjust(d);
        directory = data.append_record(d);
    }
    return image_with(data, imports, directory);
}
// For images whose directory stays as it was laid out.
Bytes tables_image(const std::vector<test::ImportModule>& modules, const std::string& exports) {
    return tables_image(modules, exports, [](IMAGE_EXPORT_DIRECTORY&) {});
}

const std::vector<test::ImportModule> kOneImport = {{"KERNEL32.dll", {{0x11, "ExitProcess"}}}};

// The file cut, or padded with zeros, to `size` bytes.
Bytes resized(Bytes file, std::size_t size) {
    // `file` is a copy, so one image can be cut to several sizes; edge_images does this with
    // `plain`.
    file.resize(size);
    return file;
}

// `path` is relative to the batch's input folder and is also the name under which index.tsv lists
// the image, so it links the file, its index line and its expected outline.
struct Edge {
    const char* path;
    const char* outline;  // what its report comes to (see outline())
    Bytes file;
};

std::vector<Edge> edge_images() {
    const Bytes plain = tables_image(kOneImport, "");
    // Lists that together ask for one entry more than the file holds: the 64th module's line,
    // then "Memory Error!".
    test::OverlappingImports overlap = test::overlapping_imports(64, 64, true);
    test::SectionData unmapped(0x2000);
    // The returned RVA is dropped: the tables are in the file, but the directory is pointed at
    // 0x800, which no section maps.
    test::lay_out_imports(unmapped, kOneImport);
    // Two outlines need explaining. An image without an import table shows no exports although it
    // has some, because print_imports ends the run before they are reached. For the overlapping
    // lists, 2079 entries are printed and one more is asked for: 2080 entries of 4 bytes take 8320
    // bytes, and the file is cut to 8319.
    return {
        {"edge/by_ordinal.exe",
         "exit 0, headers, 2 sections, 3 imports, no export directory, 0 exports",
         tables_image(
             {{"KERNEL32.dll", {{0x11, "ExitProcess"}, {0, "", 0x80010010}, {0, "", 0x8000FFFF}}}},
             "")},
        {"edge/modules.exe",
         "exit 0, headers, 2 sections, 5 imports, no export directory, 0 exports",
         tables_image({{"KERNEL32.dll", {{0x11, "ExitProcess"}, {7, kLongFunction}}},
                       {kLongModule, {{1, "f"}}},
                       {"mod\xE9.dll", {{2, "caf\xE9"}, {3, "caf\xC3\xA9"}}}},
                      "")},
        {"edge/exports.dll",
         "exit 0, headers, 2 sections, 1 imports, export directory, 6 exports",
         tables_image(kOneImport, "exp\xF6rt.dll")},
        {"edge/no_import_table.dll",
         "exit 0, headers, 2 sections, 0 imports, no export directory, 0 exports",
         tables_image({}, "NOIMPORTS.dll")},
        {"edge/import_table_unmapped.exe",
         "exit 1, headers, 2 sections, 0 imports, no export directory, 0 exports",
         image_with(unmapped, 0x800, 0)},  // below the first section
        {"edge/lookup_lists_too_long.exe",
         "exit 1, headers, 2 sections, 2079 imports, no export directory, 0 exports",
         resized(overlap.file, 8319)},
        {"edge/export_counts_too_large.dll",
         "exit 1, headers, 2 sections, 1 imports, export directory, 0 exports",
         tables_image(kOneImport,
                      "HUGE.dll",
                      [](IMAGE_EXPORT_DIRECTORY& d) { d.NumberOfNames = 0x7FFFFFFF; })},
        // The headers read past the end as zeros, and so does the table of two sections.
        {"edge/cut_after_signature.exe",
         "exit 0, headers, 2 sections, 0 imports, no export directory, 0 exports",
         resized(plain, 0x88)},
        {"edge/cut_in_signature.exe",
         "exit 1, no headers, 0 sections, 0 imports, no export directory, 0 exports",
         resized(plain, 0x81)},
        {"edge/dos_header_cut.exe",
         "exit 1, no headers, 0 sections, 0 imports, no export directory, 0 exports",
         resized(plain, 40)},
    };
}

// What a report comes to, in brief.
std::string outline(const std::string& code, const Shown& s) {
    // Compared as a whole string with Edge::outline, so the wording is fixed, and a count of one
    // still reads "1 imports".
    return "exit " + code + ", " + (s.headers == "NULL" ? "no headers" : "headers") + ", " +
           std::to_string(s.sections.size()) + " sections, " + std::to_string(s.imports.size()) +
           " imports, " + (s.export_name == "NULL" ? "no export directory" : "export directory") +
           ", " + std::to_string(s.exports.size()) + " exports";
}

// Names that the database must hold whole where the report cuts them, TEXT or BLOB as their
// bytes are UTF-8 or not.
struct NameCheck {
    // Also the value bound to ?1 in the query.
    const char* path;
    const char* sql;  // ?1 the path
    std::string bytes;
    int type;
};

// Row numbers count through the image, so the long module name is at 3, after the two functions of
// the first module. E9 before a dot or at the end of a name is not valid UTF-8 and calls for BLOB;
// C3 A9 is valid and calls for TEXT. The 90 N's are expected as 79, and "Line\nFeed" up to its
// line feed.
const NameCheck kNameChecks[] = {
    {"edge/modules.exe",
     "SELECT function FROM imports WHERE number = 2 AND path = ?1",
     kLongFunction,
     SQLITE_TEXT},
    {"edge/modules.exe",
     "SELECT module FROM imports WHERE number = 3 AND path = ?1",
     kLongModule,
     SQLITE_TEXT},
    {"edge/modules.exe",
     "SELECT module FROM imports WHERE number = 4 AND path = ?1",
     "mod\xE9.dll",
     SQLITE_BLOB},
    {"edge/modules.exe",
     "SELECT function FROM imports WHERE number = 4 AND path = ?1",
     "caf\xE9",
     SQLITE_BLOB},
    {"edge/modules.exe",
     "SELECT function FROM imports WHERE number = 5 AND path = ?1",
     "caf\xC3\xA9",
     SQLITE_TEXT},
    {"edge/exports.dll",
     "SELECT export_name FROM images WHERE path = ?1",
     "exp\xF6rt.dll",
     SQLITE_BLOB},
    {"edge/exports.dll",
     "SELECT name FROM exports WHERE number = 2 AND path = ?1",
     kLongExport,
     SQLITE_TEXT},
    {"edge/exports.dll",
     "SELECT name FROM exports WHERE number = 3 AND path = ?1",
     "na\xEFve",
     SQLITE_BLOB},
    {"edge/exports.dll",
     "SELECT name FROM exports WHERE number = 4 AND path = ?1",
     "na\xC3\xAFve",
     SQLITE_TEXT},
    {"edge/exports.dll",
     "SELECT name FROM exports WHERE number = 5 AND path = ?1",
     std::string(79, 'N'),
     SQLITE_TEXT},
    {"edge/exports.dll",
     "SELECT name FROM exports WHERE number = 6 AND path = ?1",
     "Line\n",
     SQLITE_TEXT},
    {"edge/export_counts_too_large.dll",
     "SELECT export_name FROM images WHERE path = ?1",
     "HUGE.dll",
     SQLITE_TEXT},
};

// ---- The test ----

class DatabaseRows : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = ::testing::TempDir() + "vorn-database-test.XXXXXX";
        // mkdtemp replaces the X's in place, so it needs the string's own writable buffer, and
        // `pattern` holds the real folder name afterwards.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        work_ = pattern;
        fs::create_directories(work_ / "in");
    }
    void TearDown() override { fs::remove_all(work_); }

    // Copies the compiled images of the tree into `in`; returns their count.
    int copy_tree_images() {
        const fs::path source = VORN_SOURCE_DIR;
        int count = 0;
        const auto copy = [&](const fs::path& from, const std::string& folder) {
            fs::create_directories(work_ / "in" / folder);
            // copy_file throws if the target exists, so two files with one name cannot silently
            // become one image while being counted twice. The regression files come from nested
            // folders into a single one, so their names must be unique across those folders.
            fs::copy_file(from, work_ / "in" / folder / from.filename());
            ++count;
        };
        for (const auto& entry : fs::directory_iterator(source / "tests" / "images")) {
            const std::string ext = entry.path().extension().string();
            if (entry.is_regular_file() && (ext == ".exe" || ext == ".dll")) {
                copy(entry.path(), "images");
            }
        }
        for (const auto& entry :
             fs::directory_iterator(source / "tests" / "images" / "exports_dll")) {
            if (entry.path().extension() == ".dll") copy(entry.path(), "exports_dll");
        }
        copy(source / "examples" / "hello.exe", "examples");
        for (const auto& entry :
             fs::recursive_directory_iterator(source / "tests" / "fuzz_regressions")) {
            // The count returned here is later held against the number of index lines, so a file
            // left out for lacking the MZ magic must not be counted either.
            if (entry.is_regular_file() && read_file(entry.path()).starts_with("MZ")) {
                copy(entry.path(), "fuzz");
            }
        }
        return count;
    }

    fs::path work_;
};

std::string sha256sum(const fs::path& path) {
    // Reading from standard input keeps the file's name out of the result, whose first 64
    // characters are the digest. If the command yields nothing, the empty string fails the
    // comparison.
    return test::output_of("sha256sum < '" + path.string() + "'").substr(0, 64);
}

TEST_F(DatabaseRows, EveryImageHoldsWhatItsReportShows) {
    const int tree_images = copy_tree_images();
    // Guards against a source tree whose images were not found, where the comparisons would pass
    // with little to compare.
    ASSERT_GE(tree_images, 10);
    // Points into edge_list, which must stay unchanged while the map is in use. Entries are
    // removed as their index lines turn up.
    std::map<std::string, const Edge*> edges;
    const std::vector<Edge> edge_list = edge_images();
    fs::create_directories(work_ / "in" / "edge");
    for (const Edge& edge : edge_list) {
        write_file(work_ / "in" / edge.path, edge.file);
        edges[edge.path] = &edge;
    }

    Options options;
    options.jobs = 2;
    options.folder = (work_ / "in").string();
    options.reports = (work_ / "reports").string();
    const int summary = open((work_ / "summary").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int messages = open((work_ / "messages").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    options.summary_fd = summary;
    options.message_fd = messages;
    const int status = run_local(options);
    close(summary);
    close(messages);
    // The status is 0 although several edge images end with exit 1: those are results of single
    // reports and not a failure of the batch.
    ASSERT_EQ(status, 0) << read_file(work_ / "messages");

    const fs::path reports = work_ / "reports";
    // Opened after the batch has returned, so the queries see its finished work.
    Database db(reports / "index.sqlite");
    EXPECT_EQ(db.one("PRAGMA integrity_check").bytes, "ok");

    std::istringstream index(read_file(reports / "index.tsv"));
    std::size_t images = 0;
    std::size_t sections = 0;
    std::size_t imports = 0;
    std::size_t exports = 0;
    for (std::string line; std::getline(index, line);) {
        std::vector<std::string> f;
        for (std::size_t at = 0;;) {
            const std::size_t tab = line.find('\t', at);
            // On the last field `tab` is npos and the count becomes very large, which substr
            // clamps to the end of the line. Empty fields are kept, so "a", two tabs and "b" give
            // three fields, the middle one empty.
            f.push_back(line.substr(at, tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        // The fields used below are 0 for the path, 1 for the exit code, 2 for the report size, 3
        // for the message and 9 for the SHA-256 digest.
        ASSERT_EQ(f.size(), 10u) << line;
        const std::string& path = f[0];
        ++images;
        SCOPED_TRACE(path);
        const fs::path image = work_ / "in" / path;
        const std::string report = read_file(reports / (path + ".txt"));

        const auto row = db.rows(
            "SELECT exit_code, sha256, size, report_size, message, complete FROM images "
            "WHERE path = ?1",
            path);
        // Fatal, because row[0] is read next.
        ASSERT_EQ(row.size(), 1u) << path << ": no row in images";
        const std::vector<Value>& r = row[0];
        // Compared as text so that a NULL column shows as NULL and does not pass for exit code 0.
        EXPECT_EQ(number_text(r[0]), f[1]) << path << ": exit_code";
        // Checked against an independent tool first and against the index next, since the batch
        // writes both the index and the database and could get both wrong alike.
        EXPECT_EQ(r[1].bytes, sha256sum(image)) << path << ": sha256";
        EXPECT_EQ(r[1].bytes, f[9]) << path << ": sha256 against index.tsv";
        EXPECT_EQ(r[2].number, static_cast<int64_t>(fs::file_size(image))) << path << ": size";
        EXPECT_EQ(number_text(r[3]), f[2]) << path << ": report_size";
        EXPECT_EQ(number_text(r[3]), std::to_string(report.size())) << path << ": report_size";
        // An empty message field in the index must correspond to NULL in the database, not to an
        // empty string.
        EXPECT_EQ(r[4].type == SQLITE_NULL, f[3].empty()) << path << ": message";
        EXPECT_EQ(number_text(r[5]), "1") << path << ": complete";

        const Shown shown_report = parse_report(report);
        std::vector<Value> names;
        const Shown rows = shown_rows(db, path, names);
        EXPECT_EQ(rows.headers, shown_report.headers) << path << ": header fields";
        expect_same_rows(path, "sections", shown_report.sections, rows.sections);
        expect_same_rows(path, "imports", shown_report.imports, rows.imports);
        EXPECT_EQ(rows.export_name, shown_report.export_name) << path << ": export_name";
        expect_same_rows(path, "exports", shown_report.exports, rows.exports);
        for (const Value& name : names) {
            // ASCII bytes are also valid UTF-8, so such a name must be TEXT in any image. Names
            // with other bytes are left to kNameChecks, where the expected type is given.
            const bool ascii = std::all_of(name.bytes.begin(), name.bytes.end(), [](char c) {
                return static_cast<unsigned char>(c) < 0x80;
            });
            if (ascii) {
                EXPECT_STREQ(type_name(name.type), "TEXT")
                    << path << ": [" << shown(name.bytes) << "]";
            }
        }
        // Summed over the images for the totals at the end.
        sections += rows.sections.size();
        imports += rows.imports.size();
        exports += rows.exports.size();

        // The edge images must be the cases they stand for, or they test nothing.
        if (const auto edge = edges.find(path); edge != edges.end()) {
            EXPECT_EQ(outline(f[1], shown_report), edge->second->outline) << path;
            // What is left in the map after the loop had no index line and is reported as a
            // failure.
            edges.erase(edge);
        }
    }
    EXPECT_EQ(images, static_cast<std::size_t>(tree_images) + edge_list.size());
    for (const auto& [path, edge] : edges) ADD_FAILURE() << path << " has no index line";
    // No rows beyond those of the images of index.tsv.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM images").number, static_cast<int64_t>(images));
    // The queries above go by path, so a row that belongs to no listed image stays unseen there
    // and shows up only as a surplus in these totals.
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM sections").number, static_cast<int64_t>(sections));
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM imports").number, static_cast<int64_t>(imports));
    EXPECT_EQ(db.one("SELECT COUNT(*) FROM exports").number, static_cast<int64_t>(exports));

    // Names in full where the report cuts them, and BLOB where their bytes are not UTF-8.
    for (const NameCheck& check : kNameChecks) {
        // A missing row gives a NULL Value, which the type comparison below rejects, since the
        // expected types are TEXT or BLOB.
        const Value v = db.one(check.sql, check.path);
        EXPECT_EQ(shown(v.bytes), shown(check.bytes)) << check.path << ": " << check.sql;
        // EXPECT_STREQ compares the characters, where EXPECT_EQ on two char pointers would compare
        // addresses.
        EXPECT_STREQ(type_name(v.type), type_name(check.type)) << check.path << ": " << check.sql;
    }
}

}  // namespace
}  // namespace vorn::batch
