/*
 * Answers the interface version as a constant, with no handle needed.
 */
#include "parv_lsp.h"

extern "C" int parv_lsp_api_version(void) { return 1; }
