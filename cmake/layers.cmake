# The folders of src/ are layers, and the build holds them to their order. Every include names
# its folder from src/ (#include "image/rva.hpp"), but src/ itself is on no include path: each
# layer's headers are seen through a folder of its own in the build tree, which holds one link,
# named after the layer, to src/<layer>. A target sees a layer only when it links that layer's
# library, so an include across the rule fails to compile ("No such file or directory").
set(VORN_LAYER_ROOTS ${PROJECT_BINARY_DIR}/layers)

# vorn_layer_headers(TARGET LAYER [PRIVATE]): TARGET's sources, and (unless PRIVATE) those of
# every target that links it, see src/LAYER/ as LAYER/.
function(vorn_layer_headers target layer)
  set(root ${VORN_LAYER_ROOTS}/${layer})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer} ${root}/${layer} SYMBOLIC)
  if(ARGV2 STREQUAL "PRIVATE")
    target_include_directories(${target} PRIVATE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# vorn_layer_public_headers(TARGET LAYER HEADER...): only the HEADERs of src/LAYER/ are seen by
# the targets that link TARGET; the rest of the folder stays TARGET's own.
function(vorn_layer_public_headers target layer)
  set(root ${VORN_LAYER_ROOTS}/${layer}-public)
  file(MAKE_DIRECTORY ${root}/${layer})
  foreach(header ${ARGN})
    file(CREATE_LINK ${PROJECT_SOURCE_DIR}/src/${layer}/${header} ${root}/${layer}/${header} SYMBOLIC)
  endforeach()
  target_include_directories(${target} INTERFACE ${root})
endfunction()
