// Import table report: one line per module descriptor, then its lookup list by name and hint.
#include <optional>
#include <vector>

#include "image/import_directory.hpp"
#include "report/calendar.hpp"
#include "report/report.hpp"

namespace vorn {
namespace {

// Writes the import table section of a report and, in the same walk, records what it writes.
// Control runs from the directory lookup to the descriptor list, then through the modules in
// order, with one lookup list read and printed per module. A step that cannot be completed ends
// the run through fatal, so the text and the records both stop at that point.
constexpr const char* kEquals =
    "=============================================================================\n";

// With the 16-character name before it and tab stops of eight, both forms end at column 40: 16 + 8
// and two tabs, or 16 + 20 and one tab.
void print_time_column(Output& out, uint32_t stamp) {
    // 0 and FFFFFFFF are "not bound" and "bound, new style" markers rather than dates.
    if (stamp == 0 || stamp == 0xFFFFFFFF) {
        out.printf("%08X\t\t", stamp);
        return;
    }
    // Without the day name and its space: Mmm DD hh:mm:ss YYYY.
    out.printf("%-20.20s\t", calendar_text(stamp).data() + 4);
}

void print_functions(Output& out, ImportDirectory& imports, const IMAGE_IMPORT_DESCRIPTOR& module,
                     ReportFacts* facts) {
    const std::optional<std::vector<IMAGE_THUNK_DATA32>> entries = imports.lookup_list(module);
    // The list is fetched after the module's own line was written, so a failure here leaves that
    // line as the last one before the message.
    if (!entries) fatal(out, "Memory Error!\n", 1);
    out.write_text(
        "\n-----------------------------------------------------------------------------\n");
    out.write_text("\t\tName                \t\t    Ordinal\tRVA\n");
    out.write_text("\t\t-------------------------------------------------------------\n");
    unsigned long long number = 0;
    for (const IMAGE_THUNK_DATA32& entry : *entries) {
        const HintName record = imports.hint_name(entry);
        // The record gets the name as read, while the line below cuts it to 36 characters.
        if (facts != nullptr) facts->import(record.hint, entry.AddressOfData, record.name.text);
        out.printf("\t- %02llu\t%-36.36s%-8d\t%08X\n",
                   ++number,
                   record.name.text,
                   record.hint,
                   entry.AddressOfData);
    }
    out.write_text("\n");
}

}  // namespace

void print_imports(Output& out, const ImageFile& image, uint32_t import_rva,
                   const SectionTable& table, ReportFacts* facts) {
    if (import_rva == 0) fatal(out, "No Import Table Found !\n", 0);
    std::optional<ImportDirectory> located = ImportDirectory::at_rva(image, table, import_rva);
    if (!located) fatal(out, "Can't Find ImportTable!\n", 1);
    ImportDirectory& imports = *located;
    const std::optional<std::vector<IMAGE_IMPORT_DESCRIPTOR>> modules = imports.descriptors();
    if (!modules) fatal(out, "Memory Error!\n", 1);

    out.write_text("\nImported Moudles & Functions :\n");
    out.write_text(kEquals);
    out.write_text("Name\t\tBinded Time\t\tOrig1stTk   ForwdChain  FirstThunk\n");
    out.write_text(kEquals);
    for (const IMAGE_IMPORT_DESCRIPTOR& module : *modules) {
        const NameLine name = imports.module_name(module);
        if (facts != nullptr) facts->module(module, name.text);
        out.printf("%-16.16s", name.text);
        print_time_column(out, module.TimeDateStamp);
        // FirstThunk is printed but never followed.
        out.printf("%08X    %08X    %08X",
                   module.OriginalFirstThunk,
                   module.ForwarderChain,
                   module.FirstThunk);
        print_functions(out, imports, module, facts);
    }
    // Reached only when no fatal call ended the run, so the closing record vouches for a complete
    // import list.
    if (facts != nullptr) facts->imports_done();
}

}  // namespace vorn
