// The import hash of an image, from the facts of its report: the MD5 that pefile's
// get_imphash() gives, so that the database can be searched with hashes other tools print.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorn::batch {

// Lower-case hexadecimal MD5 of "module.function" for every import, joined by commas: the module
// name in lower case less a final .dll, .ocx or .sys, the function name in lower case, an import
// by ordinal named as pefile names it. "" where pefile gives no hash, and wherever the facts
// cannot tell what pefile reads (the import report stopped or was cut, a name vorn may have cut
// or that pefile replaces or drops, a list vorn read elsewhere than pefile does): no hash rather
// than one that matches the wrong images.
std::string import_hash(std::string_view facts);

// The name pefile gives to import `ordinal` of the module named `module_lower` (its whole name,
// in lower case: "ws2_32.dll"); "" when it knows none and makes one up ("ord%d").
std::string_view ordinal_name(std::string_view module_lower, uint16_t ordinal);

}  // namespace vorn::batch
