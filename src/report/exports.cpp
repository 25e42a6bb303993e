// Export table report: the directory's summary, then one line per exported name.
#include <optional>

#include "image/export_directory.hpp"
#include "report/calendar.hpp"
#include "report/report.hpp"

namespace vorn {
namespace {

constexpr const char* kEquals =
    "=============================================================================\n";
constexpr const char* kHyphens =
    "-----------------------------------------------------------------------------\n";

// Both paths of print_exports start with this block, so a report without exports opens like a full
// one.
void print_heading(Output& out) {
    out.write_text("\nExported Functions:\n");
    out.write_text(kEquals);
    out.write_text("Summation : \n");
    out.write_text(kHyphens);
}

}  // namespace

void print_exports(Output& out, const ImageFile& image, uint32_t export_rva,
                   const SectionTable& table, ReportFacts* facts) {
    // With an RVA of 0 nothing is read from the image, and `facts` gets no export record at all.
    if (export_rva == 0) {
        print_heading(out);
        out.write_text("\n\t\tNo Exported Functions!\n");
        return;
    }
    const IMAGE_EXPORT_DIRECTORY d = read_export_directory(image, export_rva, table);

    print_heading(out);
    const NameLine module = export_module_name(image, d, table);
    if (facts != nullptr) facts->export_directory(d, module.text);
    out.printf("\t\tName: %s\n", module.text);
    // The counts are unsigned in the directory but print as signed: 0xFFFFFFFF shows as -1, while
    // the facts and the loop below keep the unsigned value.
    out.printf("\t\tNumber Of Functions: %d\n", static_cast<int32_t>(d.NumberOfFunctions));
    out.printf("\t\tNumber Of Names: %d\n", static_cast<int32_t>(d.NumberOfNames));
    out.printf("\t\tIndex Base: %d\n", static_cast<int32_t>(d.Base));
    out.printf("\t\tCharacteristics: %08X\n", d.Characteristics);
    out.printf("\t\tExport Table Version: %d.%02d\n", d.MajorVersion, d.MinorVersion);
    out.printf("\t\tExport Table Create Time: (%08X) %s",
               d.TimeDateStamp,
               calendar_text(d.TimeDateStamp).data());

    out.write_text(kHyphens);
    out.write_text("Function List: \n");
    out.write_text(kHyphens);
    out.write_text("\t\tName                \t\t    Ordinal\tFuncRVA\n");
    out.write_text("\t\t-------------------------------------------------------------\n");

    const std::optional<ExportArrays> arrays = ExportArrays::read(image, d, table);
    // The summary is already in `out` here, so a failure ends the run after a partial report.
    // fatal() does not return, which keeps the dereferences below valid.
    if (!arrays) fatal(out, "Memory Error!\n", 1);
    // Walks the names, so a function exported by ordinal alone gets no line. The ordinal shown is
    // the name's index plus Base: index 4 with Base 1 prints 5, beside function(4).
    for (uint32_t i = 0; i < d.NumberOfNames; ++i) {
        const NameLine name = arrays->name(i);
        const uint16_t index = arrays->name_ordinal(i);
        if (facts != nullptr) {
            facts->export_name(index + d.Base, arrays->function(index), name.text);
        }
        // The name column pads and cuts to 36 characters; the facts above take the name before
        // that cut.
        out.printf("\t- %02u\t%-36.36s%-8d\t%08X\n",
                   i + 1,
                   name.text,
                   static_cast<int32_t>(index + d.Base),
                   arrays->function(index));
    }
}

}  // namespace vorn
