# quelta_embed(<target> <name> <dir>)
#
# Placeholder until the embedded-file generator lands: see pkg/utils.
function(quelta_embed target name dir)
  message(FATAL_ERROR "quelta_embed is not available yet")
endfunction()
