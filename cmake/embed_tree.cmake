# Placeholder until the tree generator lands.
function(quorrel_embed_tree name dir root)
  add_library(${name} INTERFACE)
endfunction()
